// CompactionExecutor: runs one level compaction of a key-value column family.
//
// run_level_compaction() takes a registered CompactionPlan and returns what
// its installation needs (CompactionResult); it never touches the version
// set's file lists. A plan of one upper file and no lower files is a trivial
// move (no I/O). Larger plans are merged in one pass, or split into up to
// max_subcompactions key ranges merged on parallel threads.
//
// merge() is the inner loop: it reads the input tables in internal-key
// order, folds each user key with a CompactionAccumulator, drops rows of
// deleted graph nodes and stale triple versions, and writes the survivors to
// new table files of about target_file_size bytes. A user key never spans
// two output files.
//
// Failure: any error of reading an input (missing file, damaged block,
// undecodable key), of writing or of completing an output ends the merge;
// build_outputs() then removes every output file the merge created, so a
// failed compaction leaves its inputs as they were and no new file behind.
//
// Thread safety: run_level_compaction() may run concurrently with other
// compactions and flushes; the sub-range threads share only the job's
// counters and services.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/format/db_error.h"
#include "engine/sst/block_cache.h"
#include "engine/sst/compression.h"
#include "engine/sst/file_metadata.h"
#include "engine/sst/filter.h"
#include "engine/version/column_family.h"
#include "engine/version/compaction/compaction_accumulator.h"
#include "engine/version/compaction/merge_arena.h"
#include "engine/version/db_paths.h"
#include "engine/version/snapshot_list.h"
#include "engine/version/version_set.h"
#include "util/fs.h"

namespace quorvane::engine::version::compaction {

// Relocates graph vectors (role-2 rows) during compaction; returns a
// replacement value or nothing to keep the value.
class VectorRowHook {
 public:
  virtual ~VectorRowHook() = default;
  virtual std::optional<std::string> relocate(std::optional<uint32_t> family, uint64_t node_id, uint64_t seq,
                                              std::string_view value) = 0;
};

struct OutputTableOptions {
  uint64_t block_size = 4096;
  uint32_t restart_interval = 16;
  sst::CompressionType compression = sst::CompressionType::Lz4Compression;
  sst::FilterPolicyPtr filter_policy;  // null: no filter block
};

// Everything a compaction of one column family needs from the database.
struct CompactionJob {
  ColumnFamilyPtr cf;
  std::shared_ptr<util::FileSystem> fs;
  DbPaths paths;
  // Takes a fresh file number (the version set's counter after an atomic increment).
  std::function<uint64_t()> new_file_number;
  OutputTableOptions kv_table_options;
  OutputTableOptions graph_table_options;
  // For reading the inputs.
  sst::BlockCachePtr block_cache;
  sst::FilterPolicyPtr filter_policy;
  uint64_t target_file_size = 64 << 20;
  uint64_t max_subcompactions = 1;
  uint64_t compaction_readahead_bytes = 2 << 20;
  std::shared_ptr<SnapshotList> snapshots;
  // Called with each finished output's size; may block.
  std::function<void(uint64_t)> rate_limiter;
  std::shared_ptr<VectorRowHook> vector_hook;
  // Wall clock for expiry (Unix ms); the system clock when empty.
  MillisClock clock;
};

// A tombstone id: (partition, node id).
using TombstoneId = std::pair<std::optional<uint32_t>, uint64_t>;
using DeletedNodes = std::set<TombstoneId>;

// User keys start <= k < end; an absent bound is open.
struct KeyRange {
  std::optional<std::string> begin;
  std::optional<std::string> end;
};

struct CompactionResult {
  LevelFiles new_files;  // in key order
  // Files that change level without being rewritten: listed in new_files and
  // removed_files, never deleted from disk.
  std::vector<uint64_t> trivially_moved;
  std::vector<TombstoneId> gsst_purged_tombstones;  // always empty here
  std::vector<TombstoneId> sst_purged_tombstones;
  std::map<uint64_t, LevelFiles> removed_files;
};

// Sub-range boundaries of a plan (user keys, ascending): at most
// max_subcompactions - 1 keys taken at even steps from the distinct user-key
// bounds of the lower files (plus the upper files' when the lower files give
// fewer than two); the first candidate is never a boundary.
std::vector<std::string> subcompaction_boundaries(const CompactionPlan& plan, uint64_t max_subcompactions);

class CompactionExecutor {
 public:
  explicit CompactionExecutor(CompactionJob job);

  [[nodiscard]] DbResult<CompactionResult> run_level_compaction(const CompactionPlan& plan) const;

  // Merges the inputs into new files of output_level, restricted to the
  // range. On error every file it created is removed before returning.
  [[nodiscard]] DbResult<LevelFiles> build_outputs(const LevelFiles& inputs, uint64_t output_level,
                                                   const std::optional<KeyRange>& range) const;

  // The merge loop. created receives the final path of every output it
  // starts, pending_tmp the temporary path of the output being written; the
  // caller removes them after a failure.
  [[nodiscard]] DbResult<LevelFiles> merge(const LevelFiles& inputs, const std::optional<KeyRange>& range,
                                           MergeArena& arena, const SnapshotList& snapshots,
                                           const DeletedNodes* deleted_nodes, std::vector<std::string>& created,
                                           std::optional<std::string>& pending_tmp, uint64_t output_level) const;

  const CompactionJob& job_settings() const { return job; }

 private:
  std::optional<DeletedNodes> deleted_node_set() const;

  CompactionJob job;
};

// For graph row keys: the (family, node id) a row belongs to when its role
// carries a node id that deletion drops (roles 2, 4, 5, 6, 9 and 10).
std::optional<TombstoneId> graph_row_node(std::string_view user_key);

}  // namespace quorvane::engine::version::compaction
