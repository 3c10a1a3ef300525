// VersionSet: the owner of a database's column families and their versions.
//
// recover() brings it up at open (fresh directory, lost CURRENT, MANIFEST
// replay and torn-tail repair, reconciliation with the table files on disk,
// the two built-in families, delete-source files); log_and_apply() makes
// every later change durable in the MANIFEST and then visible.
//
// Locking: one version-set lock guards the MANIFEST writer, the column-family
// map and its id counters, and the compaction registry; it is held across a
// MANIFEST append and the in-memory change it records. A family's evidence,
// compaction-state and delete-source locks are taken inside it (runtime
// writers of delete sources take their family's delete-source lock before
// calling log_and_apply, which never takes it). Current versions and the
// published column-family table are read without locks. Counters are atomics
// raised by compare-and-swap.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/format/db_error.h"
#include "engine/sst/table_cache.h"
#include "engine/version/column_family.h"
#include "engine/version/db_paths.h"
#include "engine/version/manifest.h"
#include "engine/version/manifest_replay.h"
#include "engine/version/snapshot_list.h"
#include "engine/version/version.h"
#include "engine/version/version_edit.h"

namespace quorvane::engine::version {

constexpr ColumnFamilyId kNodeLocalCfIdLimit = 256;
constexpr ColumnFamilyId kSystemCfId = 0;
constexpr ColumnFamilyId kUserCfId = 1;
constexpr std::string_view kSystemCfName = "cf_system";
constexpr std::string_view kUserCfName = "cf_user";


// What a compaction picker proposes: inputs are upper_files then lower_files.
struct CompactionPlan {
  LevelFiles upper_files;
  uint64_t upper_level = 0;
  LevelFiles lower_files;
  uint64_t lower_level = 0;
  uint64_t output_level = 0;
  ColumnFamilyId cf_id = 0;
};

struct CompactionRegistration {
  std::vector<uint64_t> file_numbers;
  std::string smallest;
  std::string largest;
  std::chrono::steady_clock::time_point registered_at;
  uint64_t upper_level = 0;
  uint64_t lower_level = 0;
  ColumnFamilyId cf_id = 0;
  bool all_graph = false;
};

struct StaleCompaction {
  std::chrono::steady_clock::duration age;
  ColumnFamilyId cf_id;
  std::vector<uint64_t> file_numbers;
};

class VersionSet {
 public:
  // Recovers (or creates) the version set of a database directory. Errors of
  // CURRENT, MANIFEST creation, reading, replay, tail repair and reopening
  // are returned. A file-existence probe that fails for any reason other than
  // "does not exist" fails the open (Io naming the path): it must never take
  // the fresh-database path over a live MANIFEST or drop a live table.
  // Table files the MANIFEST lists that are missing on disk refuse the open
  // (Corruption naming them) unless repair_missing_tables is set: then they
  // leave the versions and the correction is persisted.
  [[nodiscard]] static DbResult<std::shared_ptr<VersionSet>> recover(std::shared_ptr<util::FileSystem> fs,
                                                                     const DbPaths& paths,
                                                                     sst::TableCachePtr table_cache,
                                                                     const MergeOperatorsByName& merge_operators = {},
                                                                     bool repair_missing_tables = false);

  // Appends every edit as one MANIFEST record, flushes (and syncs), then
  // applies them in order: new versions for known families, counters raised,
  // flush evidence and op-digest checkpoints recorded. Io on failure, with
  // nothing applied and no partial record left in the MANIFEST. Does not act
  // on add/drop flags or delete-source generations. An edit that adds or
  // deletes files of a family no longer registered refuses the whole call
  // (UnknownColumnFamily, nothing written): the caller deletes its outputs.
  [[nodiscard]] DbResult<void> log_and_apply(const std::vector<VersionEdit>& edits, bool sync);

  bool recovery_inconsistent() const { return inconsistent.load(); }

  // ---- column-family registry ----
  // Durable (synced add record) before visible. ColumnFamilyExists("ColumnFamilyId {} already exists").
  [[nodiscard]] DbResult<void> insert_cf(ColumnFamilyPtr record);
  // UnknownColumnFamily("ColumnFamilyId {} not found").
  [[nodiscard]] DbResult<ColumnFamilyPtr> remove_cf(ColumnFamilyId id);
  // An id of the node-local band (2..255), else of the global counter (logged).
  ColumnFamilyId allocate_node_local_cf_id();
  // InvalidColumnFamily("CF id {} not found").
  [[nodiscard]] DbResult<ColumnFamilyPtr> column_family(ColumnFamilyId id) const;
  ColumnFamilyPtr find_column_family(ColumnFamilyId id) const;
  bool is_graph_cf(ColumnFamilyId id) const;
  std::vector<ColumnFamilyPtr> column_families() const;
  std::vector<ColumnFamilyId> column_family_ids() const;
  // The immutable copy of the map stored after every registry change.
  std::shared_ptr<const CfMap> published_cf_table() const { return published.load(); }
  // The family's current version, or null for an unknown id (lock free).
  VersionPtr cf_handle(ColumnFamilyId id) const;
  ColumnFamilyId next_cf_id_for_test() const;
  ColumnFamilyId next_local_cf_id_for_test() const;

  // ---- counters ----
  // Adds 1 to the file-number counter and returns the result.
  uint64_t new_file_number() { return next_file.fetch_add(1) + 1; }
  uint64_t current_next_file() const { return next_file.load(); }
  uint64_t latest_sequence() const { return latest_visible.load(); }
  uint64_t last_allocated_sequence() const { return last_allocated.load(); }
  // Adds 1 to the last allocated sequence and raises the latest visible one
  // to at least the result.
  uint64_t allocate_sequence();
  uint64_t last_sequence() const { return last_seq.load(); }
  uint64_t min_log_number() const { return min_log.load(); }
  const std::shared_ptr<SnapshotList>& snapshots() const { return snapshot_list; }

  // ---- compaction registry ----
  bool try_register_compaction(const CompactionPlan& plan);
  void finish_compaction(const CompactionPlan& plan);
  std::unordered_set<uint64_t> files_being_compacted(ColumnFamilyId cf) const;
  std::vector<StaleCompaction> stale_compactions(std::chrono::steady_clock::duration min_age) const;
  bool force_finish_compaction(ColumnFamilyId cf, const std::vector<uint64_t>& file_numbers);
  size_t clear_orphaned_compaction_flags(ColumnFamilyId cf);

  // ---- bookkeeping ----
  std::unordered_set<uint64_t> live_file_numbers() const;
  [[nodiscard]] DbResult<void> sync_manifest();
  static VersionEdit build_sst_install_edit(ColumnFamilyId cf, ColumnFamilyType type, uint64_t file_number,
                                            const std::string& path, uint64_t num_entries, uint64_t file_size,
                                            std::string_view smallest, std::string_view largest,
                                            std::optional<uint64_t> min_log);
  std::optional<uint64_t> flush_evidence(ColumnFamilyId cf, uint64_t shard_id) const;
  [[nodiscard]] DbResult<void> record_flush_evidence(ColumnFamilyId cf, ColumnFamilyType type, uint64_t shard_id,
                                                     uint64_t index);
  uint64_t graph_covered_raft_index(ColumnFamilyId cf) const;
  std::optional<OpDigestCheckpoint> op_digest_checkpoint(uint64_t shard_id) const;

  const DbPaths& paths() const { return db_paths; }
  util::FileSystem& file_system() const { return *fs; }
  const sst::TableCachePtr& table_cache() const { return cache; }
  std::string manifest_path() const { return db_paths.manifest_dir + "/" + std::string(kManifestFileName); }

  VersionSet(std::shared_ptr<util::FileSystem> fs, DbPaths paths, sst::TableCachePtr cache);

 private:
  [[nodiscard]] static DbResult<std::shared_ptr<VersionSet>> recover_attempt(
      std::shared_ptr<util::FileSystem> fs, const DbPaths& paths, sst::TableCachePtr table_cache,
      const MergeOperatorsByName& merge_operators, bool current_rewritten, bool repair_missing_tables);
  void publish_locked();
  void apply_edit_locked(const VersionEdit& edit);

  std::shared_ptr<util::FileSystem> fs;
  DbPaths db_paths;
  mutable std::mutex mu;  // the version-set lock
  std::unique_ptr<ManifestWriter> manifest;
  sst::TableCachePtr cache;
  std::shared_ptr<SnapshotList> snapshot_list = std::make_shared<SnapshotList>();
  std::atomic<uint64_t> next_file{1};
  std::atomic<uint64_t> latest_visible{0};
  std::atomic<uint64_t> last_allocated{0};
  std::atomic<uint64_t> last_seq{0};
  std::atomic<uint64_t> min_log{0};
  mutable std::mutex checkpoint_mu;
  std::map<uint64_t, OpDigestCheckpoint> checkpoints;
  CfMap cfs;
  ColumnFamilyId next_cf_id = 0;
  ColumnFamilyId next_local_cf_id = 2;
  std::vector<CompactionRegistration> registry;
  std::atomic<bool> inconsistent{false};
  mem::ReadMostlyPtr<const CfMap> published;
};

// Raises an atomic to at least v.
inline void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace quorvane::engine::version
