// The merged read view of a column family and what is built on it: range
// scans, prefix deletion, split-key proposals and reads with expiry.
#include <algorithm>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "db/memtable_source.h"
#include "engine/sst/iterator/merging_iterator.h"
#include "util/coding.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::db {
namespace {

using engine::sst::FileMetaData;
using engine::sst::iterator::MergingIterator;
using engine::sst::iterator::SourceIteratorPtr;

constexpr std::string_view kScanTarget = "quorvane::db::db_impl::scan";

}  // namespace

void DbImpl::set_table_source(TableSourcePtr source) { table_source.store(std::move(source)); }

engine::version::VersionPtr DbImpl::current_version(ColumnFamilyId cf) const {
  auto source = table_source.load();
  return source ? source->current_version(cf) : nullptr;
}

DbResult<std::unique_ptr<MergedDbIterator>> DbImpl::merged_iterator(ColumnFamilyId cf, uint64_t snapshot,
                                                                    const FileFilter& keep, ClockFn clock) {
  std::vector<SourceIteratorPtr> children;
  // Memtables first, then the version (see read_slow): memtables the version
  // already holds are left out, or their rows would be merged twice.
  const auto m = mem->cf_memtables(cf);
  const auto version = current_version(cf);
  // Child order is the tie-break order: memtables newest first, then tables.
  if (m) {
    engine::mem::for_each_memtable_newest_first(
        *m, version ? version->flushed_memtables_below() : 0, [&](const engine::mem::MemTablePtr& t) {
          if (t && t->entry_count() > 0) children.push_back(std::make_unique<MemTableSource>(t));
          return true;
        });
  }
  MergeOperatorPtr merge;
  if (auto rec = versions.cf_by_id(cf)) {
    merge = rec->merge_operator;
    if (version) {
      if (auto st = add_table_sources(*version, keep, &children); !st) {
        QV_LOG_ERROR(kScanTarget, "[DB] {}", st.error().to_string());
        return std::unexpected(st.error());
      }
    }
  }
  if (children.empty()) return std::unique_ptr<MergedDbIterator>();
  return std::make_unique<MergedDbIterator>(std::make_unique<MergingIterator>(std::move(children)), snapshot,
                                            std::move(merge), std::move(clock));
}

DbResult<ScanPage> DbImpl::scan(ColumnFamilyId cf, std::string_view prefix, std::string_view start_after,
                                uint64_t limit, uint64_t snapshot, std::string_view lower, std::string_view upper) {
  ScanPage page;
  if (!mem->cf_memtables(cf)) return page;
  const uint64_t effective = limit == 0 ? kDefaultScanLimit : std::min(limit, kMaxScanLimit);
  std::string_view start = start_after.empty() ? prefix : start_after;
  if (!lower.empty() && lower > start) start = lower;

  // Tables whose range cannot hold a wanted key are not opened.
  auto keep = [&](const FileMetaData& f) {
    const std::string_view smallest = f.smallest_user_key();
    const std::string_view largest = f.largest_user_key();
    if (!prefix.empty() && (largest < prefix || (smallest > prefix && !smallest.starts_with(prefix)))) return false;
    if (!lower.empty() && largest < lower) return false;
    if (!upper.empty() && smallest >= upper) return false;
    return true;
  };
  auto it = merged_iterator(cf, snapshot, keep);
  if (!it) return std::unexpected(it.error());
  if (!*it) return page;
  MergedDbIterator& rows = **it;
  if (start.empty()) {
    rows.seek_to_first();
  } else {
    rows.seek(start);
  }
  while (rows.valid()) {
    const std::string_view key = rows.key();
    if (!prefix.empty() && !key.starts_with(prefix)) break;
    if (!upper.empty() && key >= upper) break;
    if (!start_after.empty() && key == start_after) {
      rows.next();
      continue;
    }
    page.rows.push_back({std::string(key), std::string(rows.value()), rows.current_seq()});
    if (page.rows.size() >= effective) break;
    rows.next();
  }
  if (auto st = rows.status(); !st) return std::unexpected(st.error());
  if (page.rows.size() == effective) page.resume_key = page.rows.back().key;
  return page;
}

DbResult<PairPage> DbImpl::scan_pairs(ColumnFamilyId cf, std::string_view prefix, std::string_view start_after,
                                      uint64_t limit, uint64_t snapshot) {
  auto page = scan(cf, prefix, start_after, limit, snapshot);
  if (!page) return std::unexpected(page.error());
  PairPage out;
  out.rows.reserve(page->rows.size());
  for (auto& r : page->rows) out.rows.emplace_back(std::move(r.key), std::move(r.value));
  out.resume_key = std::move(page->resume_key);
  return out;
}

DbResult<uint32_t> DbImpl::delete_by_prefix(ColumnFamilyId cf, std::string_view prefix) {
  if (prefix.empty()) return std::unexpected(DbError::other("delete_by_prefix: prefix must be non-empty"));
  uint64_t deleted = 0;
  std::string start_after;
  while (true) {
    auto page = scan(cf, prefix, start_after, kMaxScanLimit, latest_sequence());
    if (!page) return std::unexpected(page.error());
    if (page->rows.empty()) break;
    for (size_t i = 0; i < page->rows.size(); i += kDeleteByPrefixBatch) {
      WriteBatch batch;
      const size_t end = std::min(page->rows.size(), i + kDeleteByPrefixBatch);
      for (size_t j = i; j < end; ++j) batch.del(cf, page->rows[j].key);
      if (auto st = write(std::move(batch)); !st) return std::unexpected(st.error());
    }
    deleted += page->rows.size();
    if (page->resume_key.empty()) break;
    start_after = std::move(page->resume_key);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(deleted, UINT32_MAX));
}

std::optional<SplitPoint> DbImpl::split_key(ColumnFamilyId cf, std::string_view start, std::string_view end) {
  if (!versions.cf_by_id(cf)) return std::nullopt;
  auto version = current_version(cf);
  if (!version) return std::nullopt;
  struct Candidate {
    std::string_view smallest;
    std::string_view largest;
    uint64_t size;
  };
  std::vector<Candidate> candidates;
  uint64_t total = 0;
  for (int level = 0; level < engine::version::kNumLevels; ++level) {
    for (const auto& f : version->files(level)) {
      if (!start.empty() && f->largest_user_key() < start) continue;
      if (!end.empty() && f->smallest_user_key() >= end) continue;
      candidates.push_back({f->smallest_user_key(), f->largest_user_key(), f->file_size});
      total += f->file_size;
    }
  }
  if (total == 0) return std::nullopt;
  auto usable = [&](std::string_view key) {
    return !key.empty() && (start.empty() || key > start) && (end.empty() || key < end);
  };
  if (candidates.size() >= 2) {
    for (bool by_smallest : {true, false}) {
      std::vector<std::pair<std::string_view, uint64_t>> bounds;
      for (const auto& c : candidates) bounds.emplace_back(by_smallest ? c.smallest : c.largest, c.size);
      std::stable_sort(bounds.begin(), bounds.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      uint64_t running = 0;
      for (const auto& [key, size] : bounds) {
        running += size;
        if (2 * running >= total && usable(key)) return SplitPoint{std::string(key), total};
      }
    }
  }
  const uint64_t max_samples = util::env_u64("QUORVANE_SPLIT_SAMPLE_MAX", kDefaultSplitSampleMax);
  if (max_samples <= 1) return std::nullopt;
  auto it = merged_iterator(cf, latest_sequence());
  if (!it || !*it) return std::nullopt;  // a table that fails to open: no samples
  MergedDbIterator& rows = **it;
  if (start.empty()) {
    rows.seek_to_first();
  } else {
    rows.seek(start);
  }
  std::vector<std::string> keys;
  for (; rows.valid() && keys.size() < max_samples; rows.next()) {
    if (!end.empty() && rows.key() >= end) break;
    if (start.empty() || rows.key() > start) keys.emplace_back(rows.key());
  }
  if (keys.size() < 2) return std::nullopt;
  return SplitPoint{std::move(keys[keys.size() / 2]), total};
}

DbResult<std::optional<std::pair<std::string, uint64_t>>> DbImpl::get_with_expiry(ColumnFamilyId cf,
                                                                                    std::string_view key) {
  using Result = std::optional<std::pair<std::string, uint64_t>>;
  auto rec = versions.cf_by_id(cf);
  if (!rec) return std::unexpected(DbError::unknown_column_family(fmt::format("{}", cf)));
  if (rec->cf_type != ColumnFamilyType::Graph) {
    auto v = get(cf, key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return Result();
    return Result(std::pair{std::move(**v), uint64_t{0}});
  }
  // Graph families: the newest visible version decides, first in the
  // memtables, then in the tables from the highest file number down.
  const uint64_t now = engine::now_unix_ms();
  auto decide = [&](engine::ValueType type, std::string_view stored) -> Result {
    if (type == engine::ValueType::Delete) return std::nullopt;
    if (type == engine::ValueType::Put || stored.size() < 8) return std::pair{std::string(stored), uint64_t{0}};
    const uint64_t expire_at = util::decode_fixed64(stored.data());
    if (expire_at != 0 && now >= expire_at) return std::nullopt;
    return std::pair{std::string(stored.substr(8)), expire_at};
  };
  const uint64_t seq = latest_sequence();
  if (auto m = mem->cf_memtables(cf)) {
    std::optional<Result> decided;
    engine::mem::collect_versions(*m, key, seq, [&](const engine::mem::SearchKey& k, std::string_view stored) {
      decided = decide(static_cast<engine::ValueType>(k.value_type), stored);
      return true;
    });
    if (decided) return *decided;
  }
  auto version = current_version(cf);
  auto files = version_table_files(version.get());
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    auto reader = version->table_cache()->find_table(*it->meta, version->cf_dir());
    if (!reader) return std::unexpected(reader.error());
    auto entry = (*reader)->get(key);
    if (!entry) return std::unexpected(entry.error());
    if (*entry) return decide((*entry)->type, (*entry)->value);
  }
  return Result();
}

}  // namespace quorvane::db
