#include "engine/version/compaction/executor.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/log.h"

namespace quorvane::engine::version::compaction {

namespace {
constexpr std::string_view kTarget = "quorvane::engine::version::compaction::executor";

std::string user_key_of(std::string_view key) { return std::string(extract_user_key(key)); }

void remove_quietly(util::FileSystem& fs, const std::string& path) { (void)fs.remove_file(path); }

TombstoneId tombstone_of(const DeleteSourceEntry& e) {
  return {e.stored_partition == 0 ? std::nullopt : std::optional<uint32_t>(e.stored_partition - 1), e.node_id};
}
}  // namespace

CompactionExecutor::CompactionExecutor(CompactionJob job_in) : job(std::move(job_in)) {
  if (!job.snapshots) job.snapshots = std::make_shared<SnapshotList>();
  // Input readers read through a block cache; a small private one when none is shared.
  if (!job.block_cache) job.block_cache = std::make_shared<sst::BlockCache>(8 << 20, 1);
}

std::vector<std::string> subcompaction_boundaries(const CompactionPlan& plan, uint64_t max_subcompactions) {
  std::vector<std::string> keys;
  for (const auto& f : plan.lower_files) {
    keys.push_back(user_key_of(f->smallest_key));
    keys.push_back(user_key_of(f->largest_key));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.size() < 2 && !plan.upper_files.empty()) {
    for (const auto& f : plan.upper_files) {
      keys.push_back(user_key_of(f->smallest_key));
      keys.push_back(user_key_of(f->largest_key));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  const uint64_t v = keys.size();
  std::vector<std::string> out;
  if (v <= 1 || max_subcompactions < 2) return out;
  const uint64_t step = std::max<uint64_t>(1, v / max_subcompactions);
  for (uint64_t pos = step; pos < v && out.size() + 1 < max_subcompactions; pos += step) {
    out.push_back(keys[pos]);
  }
  return out;
}

std::optional<DeletedNodes> CompactionExecutor::deleted_node_set() const {
  if (job.cf->cf_type != ColumnFamilyType::Graph) return std::nullopt;
  std::lock_guard lock(job.cf->delete_source_mutex);
  if (job.cf->delete_source.entries.empty()) return std::nullopt;
  DeletedNodes set;
  for (const auto& e : job.cf->delete_source.entries) set.insert(tombstone_of(e));
  return set;
}

DbResult<LevelFiles> CompactionExecutor::build_outputs(const LevelFiles& inputs, uint64_t output_level,
                                                       const std::optional<KeyRange>& range) const {
  QV_LOG_DEBUG(kTarget, "[Compaction] building SST files for output_level={} target_file_size={}", output_level,
               job.target_file_size);
  const std::optional<DeletedNodes> deleted = deleted_node_set();
  const std::shared_ptr<SnapshotList> snapshots = job.snapshots;
  MergeArena arena;
  std::vector<std::string> created;
  std::optional<std::string> pending_tmp;
  auto result = merge(inputs, range, arena, *snapshots, deleted ? &*deleted : nullptr, created, pending_tmp,
                      output_level);
  if (!result) {
    for (const auto& path : created) remove_quietly(*job.fs, path);
    if (pending_tmp) remove_quietly(*job.fs, *pending_tmp);
    return std::unexpected(result.error());
  }
  return result;
}

DbResult<CompactionResult> CompactionExecutor::run_level_compaction(const CompactionPlan& plan) const {
  const ColumnFamily& cf = *job.cf;
  QV_LOG_INFO(kTarget,
              "[Compaction] executing level compaction cf={} L{}->L{} upper_files={} lower_files={} subcompactions={}",
              plan.cf_id, plan.upper_level, plan.lower_level, plan.upper_files.size(), plan.lower_files.size(),
              job.max_subcompactions);

  if (plan.upper_files.size() == 1 && plan.lower_files.empty()) {
    const auto& file = plan.upper_files.front();
    QV_LOG_INFO(kTarget, "[Compaction] trivial move: file_number={} L{}->L{} (no I/O)", file->file_number,
                plan.upper_level, plan.output_level);
    CompactionResult result;
    result.new_files = {file};
    result.trivially_moved = {file->file_number};
    result.removed_files[plan.upper_level] = {file};
    QV_LOG_INFO(kTarget, "[Compaction] trivial move complete cf={}", plan.cf_id);
    return result;
  }

  LevelFiles inputs = plan.upper_files;
  inputs.insert(inputs.end(), plan.lower_files.begin(), plan.lower_files.end());
  uint64_t total_bytes = 0;
  for (const auto& f : inputs) total_bytes += f->file_size;

  std::vector<std::string> boundaries;
  if (job.max_subcompactions > 1 && !cf.name.starts_with("t:") && total_bytes > job.target_file_size &&
      (plan.lower_files.size() >= 2 || plan.upper_files.size() >= 2)) {
    boundaries = subcompaction_boundaries(plan, job.max_subcompactions);
  }

  LevelFiles outputs;
  if (!boundaries.empty()) {
    QV_LOG_INFO(kTarget, "[Compaction] subcompaction: splitting into {} sub-ranges (boundaries: {})",
                boundaries.size() + 1, boundaries.size());
    std::vector<KeyRange> ranges;
    for (size_t i = 0; i <= boundaries.size(); ++i) {
      KeyRange r;
      if (i > 0) r.begin = boundaries[i - 1];
      if (i < boundaries.size()) r.end = boundaries[i];
      ranges.push_back(std::move(r));
    }
    std::vector<std::optional<DbResult<LevelFiles>>> results(ranges.size());
    {
      std::vector<std::jthread> threads;
      threads.reserve(ranges.size());
      for (size_t i = 0; i < ranges.size(); ++i) {
        threads.emplace_back([&, i] {
          try {
            results[i] = build_outputs(inputs, plan.output_level, ranges[i]);
          } catch (...) {
            results[i] = std::unexpected(DbError::other("subcompaction worker panicked: Any { .. }"));
          }
        });
      }
    }  // joined in range order
    std::optional<DbError> first_error;
    for (auto& r : results) {
      if (!r || !*r) {
        if (!first_error) first_error = r ? r->error() : DbError::other("subcompaction worker panicked: Any { .. }");
        continue;
      }
      outputs.insert(outputs.end(), (*r)->begin(), (*r)->end());
    }
    if (first_error) {
      for (const auto& f : outputs) {
        remove_quietly(*job.fs, table_file_path(job.paths, f->file_number, sst::FileType::Sst, cf.directory()));
      }
      return std::unexpected(*first_error);
    }
  } else {
    auto single = build_outputs(inputs, plan.output_level, std::nullopt);
    if (!single) return std::unexpected(single.error());
    outputs = std::move(*single);
  }
  QV_LOG_INFO(kTarget, "[Compaction] generated {} new SST file(s) at output_level={}", outputs.size(),
              plan.output_level);

  CompactionResult result;
  result.new_files = std::move(outputs);
  if (cf.cf_type == ColumnFamilyType::Graph) {
    std::vector<uint64_t> sst_inputs;
    for (const auto& f : inputs) {
      if (f->file_type == sst::FileType::Sst) sst_inputs.push_back(f->file_number);
    }
    if (!sst_inputs.empty()) {
      const VersionPtr version = cf.current();
      bool all_covered = true;
      size_t sst_files = 0;
      for (int level = 0; level < kNumLevels && all_covered; ++level) {
        for (const auto& f : version->files(level)) {
          if (f->file_type != sst::FileType::Sst) continue;
          ++sst_files;
          if (std::find(sst_inputs.begin(), sst_inputs.end(), f->file_number) == sst_inputs.end()) {
            all_covered = false;
            break;
          }
        }
      }
      if (all_covered && sst_files > 0) {
        std::lock_guard lock(job.cf->delete_source_mutex);
        for (const auto& e : job.cf->delete_source.entries) result.sst_purged_tombstones.push_back(tombstone_of(e));
      }
    }
  }
  auto& upper = result.removed_files[plan.upper_level];
  upper.insert(upper.end(), plan.upper_files.begin(), plan.upper_files.end());
  auto& lower = result.removed_files[plan.lower_level];
  lower.insert(lower.end(), plan.lower_files.begin(), plan.lower_files.end());
  size_t removed = 0;
  for (const auto& [level, files] : result.removed_files) removed += files.size();
  QV_LOG_INFO(kTarget, "[Compaction] compaction complete cf={} new={} removed={}", plan.cf_id,
              result.new_files.size(), removed);
  return result;
}

}  // namespace quorvane::engine::version::compaction
