// CompactionExecutor::merge: the heap merge of the input tables.
#include <algorithm>
#include <queue>
#include <system_error>

#include <fmt/format.h>

#include "engine/sst/file_io.h"
#include "engine/sst/iterator/table_iterator.h"
#include "engine/sst/table_builder.h"
#include "engine/sst/table_reader.h"
#include "engine/version/compaction/executor.h"
#include "engine/version/compaction/triple_retention.h"
#include "util/coding.h"
#include "util/error.h"
#include "util/log.h"

namespace quorvane::engine::version::compaction {

namespace {
constexpr std::string_view kTarget = "quorvane::engine::version::compaction::merge";
constexpr size_t kOutputBufferBytes = 4 * 1024 * 1024;
constexpr uint64_t kNoSnapshot = std::numeric_limits<uint64_t>::max();

// Collects appends into a 4 MiB buffer in front of the file.
class BufferedWritableFile final : public util::WritableFile {
 public:
  explicit BufferedWritableFile(std::unique_ptr<util::WritableFile> inner) : inner(std::move(inner)) {
    buffer.reserve(kOutputBufferBytes);
  }
  util::IoStatus append(std::string_view data) override {
    if (buffer.size() + data.size() > kOutputBufferBytes) {
      if (auto st = drain(); !st) return st;
      if (data.size() >= kOutputBufferBytes) return inner->append(data);
    }
    buffer.append(data);
    return {};
  }
  util::IoStatus flush() override {
    if (auto st = drain(); !st) return st;
    return inner->flush();
  }
  util::IoStatus sync() override {
    if (auto st = drain(); !st) return st;
    return inner->sync();
  }
  util::IoStatus close() override {
    if (auto st = drain(); !st) {
      (void)inner->close();
      return st;
    }
    return inner->close();
  }
  uint64_t size() const override { return inner->size() + buffer.size(); }

 private:
  util::IoStatus drain() {
    if (buffer.empty()) return {};
    auto st = inner->append(buffer);
    buffer.clear();
    return st;
  }
  std::unique_ptr<util::WritableFile> inner;
  std::string buffer;
};

struct HeapEntry {
  std::string user_key;
  uint64_t seq;
  size_t source;
  ValueType type;
};

// priority_queue pops the largest: invert to pop the smallest in merge order.
struct HeapAfter {
  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    if (int c = a.user_key.compare(b.user_key); c != 0) return c > 0;
    if (a.seq != b.seq) return a.seq < b.seq;
    return static_cast<uint8_t>(a.type) > static_cast<uint8_t>(b.type);
  }
};

struct OpenOutput {
  std::unique_ptr<sst::TableBuilder> builder;
  std::string final_path;
  uint64_t file_number = 0;
};

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

bool in_deeper_level(const Version& version, uint64_t output_level, std::string_view user_key) {
  for (uint64_t level = output_level + 1; level < static_cast<uint64_t>(kNumLevels); ++level) {
    const auto& files = version.files(static_cast<int>(level));
    auto it = std::lower_bound(files.begin(), files.end(), user_key, [](const FileMetaDataPtr& f, std::string_view k) {
      return f->largest_user_key() < k;
    });
    if (it != files.end() && (*it)->smallest_user_key() <= user_key) return true;
  }
  return false;
}
}  // namespace

std::optional<TombstoneId> graph_row_node(std::string_view key) {
  std::optional<uint32_t> family;
  size_t role_at = 0;
  if (!key.empty() && static_cast<uint8_t>(key[0]) == 0xFE) {
    if (key.size() < 6) return std::nullopt;
    family = util::decode_fixed32_be(key.data() + 1);
    role_at = 5;
  }
  if (key.size() <= role_at) return std::nullopt;
  const auto role = static_cast<uint8_t>(key[role_at]);
  const size_t after = key.size() - role_at - 1;
  switch (role) {
    case 2:
    case 4:
    case 5:
    case 6:
    case 9:
      if (after < 8) return std::nullopt;
      return TombstoneId{family, util::decode_fixed64_be(key.data() + role_at + 1)};
    case 10:
      if (after < 12) return std::nullopt;
      return TombstoneId{family, util::decode_fixed64_be(key.data() + role_at + 6)};
    default:
      return std::nullopt;
  }
}

DbResult<LevelFiles> CompactionExecutor::merge(const LevelFiles& inputs, const std::optional<KeyRange>& range,
                                               MergeArena& arena, const SnapshotList& snapshot_list,
                                               const DeletedNodes* deleted_nodes, std::vector<std::string>& created,
                                               std::optional<std::string>& pending_tmp,
                                               uint64_t output_level) const {
  const ColumnFamily& cf = *job.cf;
  util::FileSystem& fs = *job.fs;
  const bool graph_cf = cf.cf_type == ColumnFamilyType::Graph;
  const MergeOperator* merge_op = cf.merge_operator.get();

  // Inputs, positioned at the range's start.
  std::vector<std::unique_ptr<sst::iterator::TableIterator>> sources;
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, HeapAfter> heap;
  auto enter = [&](size_t source) -> DbResult<void> {
    auto& it = *sources[source];
    if (!it.valid()) return it.status();
    auto parsed = parse_internal_key(it.key());
    if (!parsed) return std::unexpected(parsed.error());
    heap.push(HeapEntry{std::string(parsed->user_key), parsed->sequence, source, parsed->type});
    return {};
  };
  for (const auto& file : inputs) {
    const std::string path = cf_table_file_path(fs, job.paths, file->file_number, sst::FileType::Sst, cf.directory());
    auto exists = fs.exists(path);
    if (!exists || !*exists) {
      return std::unexpected(DbError::io(
          fmt::format("compaction input SST {:06}.sst missing from disk (path={}), likely removed by a concurrent "
                      "compaction on a stale version snapshot",
                      file->file_number, path),
          std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    auto reader = sst::SstReader::open(fs, file->file_number, path, job.block_cache, job.filter_policy);
    if (!reader) return std::unexpected(reader.error());
    sources.push_back(std::make_unique<sst::iterator::TableIterator>(
        *reader, job.compaction_readahead_bytes == 0 ? std::nullopt
                                                     : std::optional<uint64_t>(job.compaction_readahead_bytes)));
    auto& it = *sources.back();
    if (range && range->begin) {
      std::string target = *range->begin;
      target.append("\x00\x00\x00\x00\x00\x00\x00\x02", 8);
      it.seek(target);
      while (it.valid() && extract_user_key(it.key()) < *range->begin) it.next();
    } else {
      it.seek_to_first();
    }
    if (auto st = enter(sources.size() - 1); !st) return std::unexpected(st.error());
  }

  const std::vector<uint64_t> pinned = snapshot_list.pinned_sequences();
  const uint64_t snapshot_seq = pinned.empty() ? kNoSnapshot : pinned.front();
  const bool no_snapshot = pinned.empty();
  const VersionPtr version = cf.current();

  std::optional<TripleRetention> retention;
  if (cf.name.size() >= 2 && cf.name.starts_with("t:") && (!range || (!range->begin && !range->end))) {
    retention = TripleRetention::from_env();
  }
  const OutputTableOptions& table_options = graph_cf ? job.graph_table_options : job.kv_table_options;

  std::optional<std::string> last_key;
  bool skip_user_key = false;
  bool base_level = false;
  std::optional<CompactionAccumulator> acc;
  std::optional<OpenOutput> output;
  uint64_t bytes_in_file = 0;
  uint64_t input_entries = 0;
  uint64_t dropped = 0;
  LevelFiles finished;

  auto open_output = [&]() -> DbResult<void> {
    if (output) return {};
    const uint64_t number = job.new_file_number();
    std::string final_path = table_file_path(job.paths, number, sst::FileType::Sst, cf.directory());
    auto tmp = sst::atomic_write_tmp_path(fs, final_path);
    if (!tmp) return std::unexpected(tmp.error());
    created.push_back(final_path);
    pending_tmp = tmp->tmp_path;
    auto writer = std::make_unique<BufferedWritableFile>(std::move(tmp->file));
    output.emplace(OpenOutput{std::make_unique<sst::TableBuilder>(number, std::move(writer), table_options.block_size,
                                                                  table_options.restart_interval,
                                                                  table_options.filter_policy, table_options.compression),
                              std::move(final_path), number});
    bytes_in_file = 0;
    return {};
  };
  auto finish_output = [&]() -> DbResult<void> {
    auto built = output->builder->finish();
    if (!built) return std::unexpected(built.error());
    QV_INVARIANT(pending_tmp.has_value(), "tmp_path set with builder");
    QV_INVARIANT(!output->final_path.empty(), "final_path set with builder");
    const std::string tmp_path = std::move(*pending_tmp);
    pending_tmp.reset();
    if (auto st = sst::atomic_write(fs, std::move(built->writer), tmp_path, output->final_path); !st) {
      (void)fs.remove_file(tmp_path);
      return std::unexpected(st.error());
    }
    auto meta = std::make_shared<sst::FileMetaData>(std::move(built->meta));
    if (job.rate_limiter) job.rate_limiter(meta->file_size);
    finished.push_back(std::move(meta));
    output.reset();
    bytes_in_file = 0;
    return {};
  };
  auto flush_acc = [&](bool key_base_level) -> DbResult<void> {
    if (auto st = open_output(); !st) return st;
    TableBuilderSink sink(*output->builder);
    auto written = acc->flush(arena, merge_op, sink, no_snapshot && key_base_level, key_base_level);
    if (!written) return std::unexpected(written.error());
    bytes_in_file += *written;
    return {};
  };
  auto new_acc = [&](std::string_view key) { acc.emplace(std::string(key), pinned, snapshot_seq, job.clock); };
  // Cut only where the key ends. What the accumulator still holds of this key
  // goes into this file too, so one user key never spans two files. Tested
  // after skipped entries as well, or a run of keys whose older versions are
  // all skipped would never be cut.
  auto maybe_cut = [&](std::string_view key) -> DbResult<void> {
    if (!output || bytes_in_file == 0 || bytes_in_file < job.target_file_size) return {};
    if (!heap.empty() && heap.top().user_key == key) return {};
    if (acc && acc->pending_operands() > 0) {
      if (auto st = flush_acc(base_level); !st) return st;
    }
    acc.reset();
    return finish_output();
  };
  auto advance = [&](size_t source) -> DbResult<void> {
    sources[source]->next();
    return enter(source);
  };

  while (!heap.empty()) {
    const HeapEntry top = heap.top();
    heap.pop();
    ++input_entries;
    const std::string_view key = top.user_key;
    if (range && range->end && key >= *range->end) break;

    if (last_key && key == *last_key) {
      if (skip_user_key) {
        ++dropped;
        QV_LOG_DEBUG(kTarget, "[Compaction] drop key (skip_user_key): user_key={} seq={} type={}", lossy_utf8(key),
                     top.seq, value_type_name(top.type));
        if (auto st = advance(top.source); !st) return std::unexpected(st.error());
        if (auto st = maybe_cut(key); !st) return std::unexpected(st.error());
        continue;
      }
    } else {
      if (acc && acc->key()) {
        if (auto st = flush_acc(base_level); !st) return std::unexpected(st.error());
      }
      acc.reset();
      base_level = !in_deeper_level(*version, output_level, key);
      bool drop_whole_key = false;
      if (deleted_nodes != nullptr && !deleted_nodes->empty()) {
        if (auto node = graph_row_node(key); node && deleted_nodes->contains(*node)) {
          QV_LOG_DEBUG(kTarget,
                       "[Compaction] drop graph KV row for deleted node: cf={} node_id={} user_key={} seq={} type={}",
                       cf.name, node->second, lossy_utf8(key), top.seq, value_type_name(top.type));
          drop_whole_key = true;
        }
      }
      if (!drop_whole_key && retention && retention->should_drop(key, sources[top.source]->value())) {
        QV_LOG_DEBUG(kTarget, "[Compaction] drop stale triple version: cf={} user_key={} seq={} type={}", cf.name,
                     lossy_utf8(key), top.seq, value_type_name(top.type));
        drop_whole_key = true;
      }
      last_key.emplace(key);
      if (drop_whole_key) {
        ++dropped;
        skip_user_key = true;
        if (auto st = advance(top.source); !st) return std::unexpected(st.error());
        if (auto st = maybe_cut(key); !st) return std::unexpected(st.error());
        continue;
      }
      new_acc(key);
    }

    std::string_view value = sources[top.source]->value();
    std::optional<std::string> replaced;
    if (top.type == ValueType::Put && graph_cf && job.vector_hook && !value.empty() && value.size() % 4 == 0) {
      std::optional<uint32_t> family;
      size_t role_at = 0;
      if (!key.empty() && static_cast<uint8_t>(key[0]) == 0xFE && key.size() >= 6) {
        family = util::decode_fixed32_be(key.data() + 1);
        role_at = 5;
      }
      if (key.size() == role_at + 9 && key[role_at] == 2) {
        replaced = job.vector_hook->relocate(family, util::decode_fixed64_be(key.data() + role_at + 1), top.seq,
                                             value);
        if (replaced) value = *replaced;
      }
    }
    if (!acc->push({key, top.seq, top.type}, value, base_level)) {
      skip_user_key = false;
    } else {
      ++dropped;
      QV_LOG_DEBUG(kTarget,
                   "[Compaction] drop key (absorb stop): user_key={} seq={} type={} base_level={} stop_seq={} "
                   "seen_delete={}",
                   lossy_utf8(key), top.seq, value_type_name(top.type), bool_text(base_level), snapshot_seq,
                   bool_text(acc->seen_delete_flag()));
      const bool droppable = acc->rest_of_key_droppable();
      if (auto st = flush_acc(base_level); !st) return std::unexpected(st.error());
      new_acc(key);
      skip_user_key = (no_snapshot && base_level) || droppable;
    }
    if (auto st = advance(top.source); !st) return std::unexpected(st.error());

    if (auto st = maybe_cut(key); !st) return std::unexpected(st.error());
  }

  if (acc && acc->key() && (acc->pending_operands() > 0 || acc->has_base() || acc->seen_delete_flag())) {
    if (auto st = flush_acc(base_level); !st) return std::unexpected(st.error());
  }
  if (output) {
    if (bytes_in_file != 0) {
      if (auto st = finish_output(); !st) return std::unexpected(st.error());
    } else {
      output.reset();
      if (pending_tmp) {
        (void)fs.remove_file(*pending_tmp);
        pending_tmp.reset();
      }
      if (!created.empty()) {
        (void)fs.remove_file(created.back());
        created.pop_back();
      }
    }
  }
  uint64_t output_keys = 0;
  for (const auto& f : finished) output_keys += f->num_entries;
  QV_LOG_INFO(kTarget, "[Compaction] merge stats: input_entries={} output_keys={} dropped={} snapshot_seq={}",
              input_entries, output_keys, dropped, snapshot_seq);
  return finished;
}

}  // namespace quorvane::engine::version::compaction
