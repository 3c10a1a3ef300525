// Graph flush, piggyback flush, manual flush and truncation of graph families.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "db/db_types.h"
#include "db/flush/buffered_writer.h"
#include "db/flush/flusher.h"
#include "db/flush/graph_rows.h"
#include "engine/format/internal_key.h"
#include "engine/sst/file_io.h"
#include "engine/sst/table_builder.h"
#include "util/log.h"

namespace quorvane::db::flush {
namespace {

constexpr const char* kTarget = "quorvane::db::db_impl::flush";
constexpr uint64_t kGraphKvBlockSize = 4096;
constexpr uint32_t kGraphKvRestartInterval = 16;

using engine::ColumnFamilyType;
using engine::version::VersionEdit;

std::string optional_text(std::optional<uint32_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

DbError as_io(const DbError& err) {
  return err.kind == engine::DbErrorKind::Io ? err : DbError::io(err.to_string());
}

struct GraphTable {
  std::string path;
  IndexGroup group;
  uint64_t file_number = 0;
  uint64_t entries = 0;
};

// Writes one table through `write` into path's temporary file and completes
// it; the temporary file is removed on any failure.
template <typename WriteFn>
DbResult<void> write_table_file(util::FileSystem& fs, const std::string& path, WriteFn&& write) {
  auto tmp = engine::sst::atomic_write_tmp_path(fs, path);
  if (!tmp) return std::unexpected(tmp.error());
  auto discard = [&](DbError err) -> DbResult<void> {
    (void)fs.remove_file(tmp->tmp_path);
    return std::unexpected(std::move(err));
  };
  DbResult<std::unique_ptr<util::WritableFile>> out = write(std::make_unique<BufferedWriter>(std::move(tmp->file)));
  if (!out) return discard(out.error());
  if (auto st = (*out)->flush(); !st) return discard(DbError::io(st.error()));
  if (auto st = engine::sst::atomic_write(fs, std::move(*out), tmp->tmp_path, path); !st) {
    return discard(as_io(st.error()));
  }
  return {};
}

}  // namespace

DbResult<void> Flusher::flush_graph(std::span<const MemTablePtr> memtables) {
  if (memtables.empty()) return {};
  auto& fs = *e.fs;
  auto& versions = *e.versions;
  const ColumnFamilyId cf = memtables.front()->cf_id();
  auto found = versions.column_family(cf);
  if (!found) return std::unexpected(found.error());
  const engine::version::ColumnFamilyPtr record = *found;
  if (!record->graph_name) return std::unexpected(DbError::invalid_argument(fmt::format("CF {} is not a graph CF", cf)));
  const std::string& graph = *record->graph_name;
  auto lookup = [&](const std::string& name) {
    return e.graph_registry ? e.graph_registry->config_by_name(name) : std::nullopt;
  };
  const std::optional<GraphFlushConfig> main_config = lookup(graph);
  QV_LOG_INFO(kTarget, "[DB] graph flush: group='{}' memtables={} dim={} m_max0={}", graph, memtables.size(),
              main_config ? fmt::format("Some({})", main_config->dim) : std::string("None"),
              main_config ? fmt::format("Some({})", main_config->m_max0) : std::string("None"));

  // Newest memtable first, so that the first occurrence of a key is its
  // newest version whatever order the caller queued them in.
  std::vector<MemTablePtr> newest_first(memtables.rbegin(), memtables.rend());
  std::stable_sort(newest_first.begin(), newest_first.end(), [](const MemTablePtr& a, const MemTablePtr& b) {
    return a->creation_sequence() > b->creation_sequence();
  });
  GraphRows rows = collect_graph_rows(newest_first, record->merge_operator.get());

  if (rows.empty()) {
    QV_LOG_DEBUG(kTarget, "[DB] graph flush: all memtables empty, skipping");
    for (const auto& m : memtables) {
      if (auto st = e.memtables->finish_flush(cf, m); !st) return st;
    }
    return {};
  }

  // Every group with rows needs its writer settings; checked before any file
  // is written so that a missing registration leaves nothing behind.
  std::map<IndexGroup, GraphFlushConfig> configs;
  for (const auto& [group, buckets] : rows.buckets) {
    if (!group.is_sub) {
      if (!main_config) {
        return std::unexpected(
            DbError::invalid_argument(fmt::format("no graph flush config registered for group '{}'", graph)));
      }
      configs.emplace(group, *main_config);
      continue;
    }
    auto sub_config = lookup(sub_index_config_name(graph, group.sub));
    if (!sub_config) {
      return std::unexpected(DbError::invalid_argument(fmt::format(
          "no graph flush config registered for shared sub-index {} of group '{}'", group.sub, graph)));
    }
    configs.emplace(group, *sub_config);
  }
  const GraphTableWriterPtr writer = graph_writer.load();
  if (!writer && !rows.buckets.empty()) {
    return std::unexpected(DbError::unavailable("no graph table writer is installed"));
  }

  uint64_t covered = 0;
  for (const auto& m : memtables) covered = std::max(covered, covered_raft_index(*m));

  if (e.sync_cf_value_logs) {
    if (auto st = e.sync_cf_value_logs(cf); !st) return std::unexpected(as_io(st.error()));
  }
  const auto& paths = versions.paths();
  const std::optional<std::string>& dir = record->directory();
  if (dir) {
    if (auto st = fs.create_dirs(paths.sst_dir + "/" + *dir); !st) {
      return std::unexpected(DbError::io(fmt::format("create {}/{}: {}", paths.sst_dir, *dir, st.error().message()),
                                         st.error()));
    }
  }
  const uint64_t kv_number = versions.new_file_number();
  std::vector<std::pair<IndexGroup, uint64_t>> group_numbers;
  for (const auto& [group, buckets] : rows.buckets) group_numbers.emplace_back(group, versions.new_file_number());
  const uint64_t seq = fresh_sequence();

  // Key-value rows.
  std::optional<engine::sst::FileMetaData> kv_meta;
  std::string kv_path;
  if (!rows.kv_rows.empty()) {
    kv_path = engine::version::table_file_path(paths, kv_number, engine::sst::FileType::Sst, dir);
    QV_LOG_INFO(kTarget, "[DB] graph flush: writing KV {} ({} role-keyed entries)", kv_path, rows.kv_rows.size());
    const FlushTableOptions& opts =
        record->cf_type == ColumnFamilyType::System ? e.system_table_options : e.table_options;
    auto st = write_table_file(fs, kv_path, [&](std::unique_ptr<util::WritableFile> out)
                                                -> DbResult<std::unique_ptr<util::WritableFile>> {
      engine::sst::TableBuilder builder(kv_number, std::move(out), kGraphKvBlockSize, kGraphKvRestartInterval,
                                        opts.filter_policy, engine::sst::CompressionType::Lz4Compression);
      std::string key;
      for (const auto& [user_key, row] : rows.kv_rows) {
        key.clear();
        engine::append_internal_key(&key, user_key, seq, row.type);
        if (auto added = builder.add_unchecked(key, row.value); !added) return std::unexpected(added.error());
      }
      auto done = builder.finish();
      if (!done) return std::unexpected(done.error());
      kv_meta = std::move(done->meta);
      return std::move(done->writer);
    });
    if (!st) return st;
  }

  // One graph table per index group.
  std::vector<GraphTable> graph_tables;
  for (const auto& [group, number] : group_numbers) {
    const RoleBuckets& buckets = rows.buckets.at(group);
    uint64_t entries = 0;
    for (const auto& [bucket, list] : buckets) entries += list.size();
    if (entries == 0) continue;
    const GraphFlushConfig& config = configs.at(group);
    GraphTable t{engine::version::table_file_path(paths, number, engine::sst::FileType::GraphSst, dir), group,
                 number, entries};
    QV_LOG_INFO(kTarget, "[DB] graph flush: writing ANN {} ({} entries across {} roles, sub={})", t.path, entries,
                buckets.size(), optional_text(group.sub_index()));
    std::vector<uint64_t> deleted_ids;
    for (const auto& d : rows.deleted) {
      if (d.group == group) deleted_ids.push_back(d.node_id);
    }
    auto st = write_table_file(fs, t.path, [&](std::unique_ptr<util::WritableFile> out) {
      return config.version == GraphTableVersion::V2
                 ? writer->write_v2(std::move(out), config, buckets, deleted_ids, covered)
                 : writer->write_v1(std::move(out), config, buckets, deleted_ids, covered);
    });
    if (!st) return st;
    graph_tables.push_back(std::move(t));
  }

  if (e.charge_rate_limiter) {
    uint64_t total = kv_meta ? fs.file_size(kv_path).value_or(0) : 0;
    for (const auto& t : graph_tables) total += fs.file_size(t.path).value_or(0);
    e.charge_rate_limiter(total);
  }

  const uint64_t min_log = min_log_after(memtables);
  auto again = versions.column_family(cf);
  if (!again) return std::unexpected(again.error());
  VersionEdit edit;
  edit.cf_id = cf;
  edit.cf_type = (*again)->cf_type;
  if (min_log != 0) edit.min_log = min_log;
  std::map<uint64_t, uint64_t> evidence;
  for (const auto& m : memtables) {
    for (const auto& [shard, index] : m->highest_positions()) evidence[shard] = std::max(evidence[shard], index);
  }
  for (const auto& [shard, index] : evidence) edit.flush_evidence.push_back({shard, index});
  if (kv_meta) {
    edit.last_seq = seq;
    edit.add_file(0, kv_number, kv_meta->file_size, kv_meta->num_entries, kv_meta->smallest_key,
                  kv_meta->largest_key);
    edit.add_files.back().second.covered_raft_index = covered;
  }
  for (const auto& t : graph_tables) {
    auto size = fs.file_size(t.path);
    if (!size) return std::unexpected(DbError::io(size.error()));
    edit.add_file(0, t.file_number, *size, t.entries, std::string(9, '\x00'), std::string(9, '\xff'));
    auto& meta = edit.add_files.back().second;
    meta.file_type = engine::sst::FileType::GraphSst;
    meta.covered_raft_index = covered;
    meta.graph_sub = t.group.sub_index();
  }

  uint64_t superseded = 0;
  {
    std::lock_guard guard(record->delete_source_mutex);
    auto& source = record->delete_source;
    for (const auto& d : rows.deleted) source.insert(d.group.sub_index(), d.node_id);
    if (!source.entries.empty()) {
      const uint64_t generation = versions.new_file_number();
      const std::string path = engine::version::delete_source_path(fs, paths.sst_dir, generation, dir);
      if (auto st = engine::sst::write_file_atomically(fs, path, source.encode()); !st) {
        return std::unexpected(as_io(st.error()));
      }
      QV_LOG_INFO(kTarget, "[DB] graph flush: wrote delete source {} ({} deleted ids, +{} this flush)", path,
                  source.entries.size(), rows.deleted.size());
      edit.extra_u64 = generation;
      edit.next_file = versions.current_next_file();
      if (auto st = versions.log_and_apply({edit}, true); !st) return st;
      const uint64_t previous = record->delete_source_gen.load();
      engine::version::raise_to(record->delete_source_gen, generation);
      if (previous != 0 && previous < generation) superseded = previous;
    } else {
      edit.next_file = versions.current_next_file();
      if (auto st = versions.log_and_apply({edit}, true); !st) return st;
    }
  }
  if (superseded != 0) {
    const std::string path = engine::version::delete_source_path(fs, paths.sst_dir, superseded, dir);
    if (auto st = fs.remove_file(path); st) {
      QV_LOG_INFO(kTarget, "[DB] graph flush: reclaimed superseded delete source {}", path);
    } else if (!util::is_not_found(st.error())) {
      QV_LOG_WARN(kTarget,
                  "[DB] graph flush: failed to reclaim superseded delete source {}: {} — will be reconciled by "
                  "orphan sweep",
                  path, st.error().message());
    }
  }

  for (const auto& m : memtables) {
    if (auto st = e.memtables->finish_flush(cf, m); !st) return st;
  }
  delete_obsolete_logs();

  std::string gsst_list;
  for (const auto& t : graph_tables) {
    if (!gsst_list.empty()) gsst_list += ", ";
    gsst_list += fmt::format("{:06}.gsst(sub={},{})", t.file_number, optional_text(t.group.sub_index()), t.entries);
  }
  QV_LOG_INFO(kTarget,
              "[DB] graph flush complete: group='{}' kv_file={} ({} entries) gsst_files=[{}] covered_raft_index={}",
              graph, kv_meta ? fmt::format("{:06}.sst", kv_number) : std::string("<none>"), rows.kv_rows.size(),
              gsst_list, covered);
  return {};
}

void Flusher::piggyback_graph_flush(ColumnFamilyId cf) {
  std::optional<std::string> graph;
  std::optional<uint64_t> token;
  if (auto record = e.versions->find_column_family(cf); record && record->graph_name) {
    graph = record->graph_name;
    if (e.graph_registry) token = e.graph_registry->call_before(*graph, cf);
  }
  const uint64_t seq = fresh_sequence();
  auto frozen = e.memtables->freeze_active(cf, seq, freeze_log_number());
  if (!frozen) return;
  e.memtables->forget_graph_timer(cf);
  if ((*frozen)->entry_count() == 0) {
    (void)e.memtables->finish_flush(cf, *frozen);
    return;
  }
  const MemTablePtr one[] = {*frozen};
  if (auto st = flush_graph(one); !st) {
    QV_LOG_WARN(kTarget, "[DB] piggyback graph flush cf={} failed: {}", cf, st.error().to_string());
    return;
  }
  if (token && graph && e.graph_registry) e.graph_registry->call_after(*graph, cf, *token);
  if (e.request_compaction) e.request_compaction(cf);
}

DbResult<void> Flusher::manual_flush(ColumnFamilyId cf) {
  QV_LOG_INFO(kTarget, "[DB] manual flush requested for cf={}", cf);
  const uint64_t seq = fresh_sequence();
  auto frozen = e.memtables->freeze_active(cf, seq, freeze_log_number());
  if (!frozen) return std::unexpected(frozen.error());
  if (e.versions->is_graph_cf(cf)) {
    const MemTablePtr one[] = {*frozen};
    return flush_graph(one);
  }
  MemTablePtr next = e.memtables->pick_flush_candidate(cf);
  if (!next) return {};
  return flush_memtable(next);
}

DbResult<void> Flusher::truncate_graph_cf(ColumnFamilyId cf) {
  if (auto st = manual_flush(cf); !st) return st;
  auto removed = truncate_graph_files(cf);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

DbResult<std::vector<engine::sst::FileMetaDataPtr>> Flusher::truncate_graph_files(ColumnFamilyId cf) {
  auto record = e.versions->find_column_family(cf);
  if (!record) {
    return std::unexpected(DbError::unknown_column_family(fmt::format("Unknown column family id: {}", cf)));
  }
  auto& fs = *e.fs;
  const auto& paths = e.versions->paths();
  std::vector<engine::sst::FileMetaDataPtr> removed;
  {
    std::lock_guard guard(record->delete_source_mutex);
    // Collected under the lock: a graph flush of the family installs under
    // it too, so no table it adds meanwhile escapes the truncation.
    std::vector<std::pair<uint8_t, uint64_t>> files;
    if (auto version = record->current()) {
      for (int level = 0; level < engine::version::kNumLevels; ++level) {
        for (const auto& f : version->files(level)) {
          files.emplace_back(static_cast<uint8_t>(level), f->file_number);
          removed.push_back(f);
        }
      }
    }
    const uint64_t generation = e.versions->new_file_number();
    const std::string path = engine::version::delete_source_path(fs, paths.sst_dir, generation, record->directory());
    if (auto st = fs.create_dirs(util::parent_dir(path)); !st) return std::unexpected(DbError::io(st.error()));
    engine::version::DeleteSource empty;
    if (auto st = engine::sst::write_file_atomically(fs, path, empty.encode()); !st) {
      return std::unexpected(as_io(st.error()));
    }
    VersionEdit edit;
    edit.cf_id = cf;
    edit.cf_type = record->cf_type;
    edit.extra_u64 = generation;
    edit.del_files = std::move(files);
    edit.next_file = e.versions->current_next_file();
    if (auto st = e.versions->log_and_apply({edit}, false); !st) return std::unexpected(st.error());
    record->delete_source.entries.clear();
  }
  QV_LOG_INFO(kTarget, "[DB] truncate_graph_cf cf={}: removed {} file(s), delete source reset", cf, removed.size());
  return removed;
}

}  // namespace quorvane::db::flush
