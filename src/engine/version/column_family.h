// ColumnFamily: the version set's record of one column family, shared by
// handle between the registry, the published table and every reader; never
// copied or replaced while registered.
//
// Thread safety:
//   - name, graph_name, id, cf_type, merge_operator: fixed after publication.
//   - the current version is an atomically replaceable handle read without
//     locks; it is replaced only under the version-set lock.
//   - flush evidence, delete source and derived compaction state each have
//     their own mutex, always taken after the version-set lock when both are
//     needed (runtime writers of delete sources take the delete-source lock
//     before calling into the version set).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/format/column_family.h"
#include "engine/mem/read_mostly_ptr.h"
#include "engine/sst/file_metadata.h"
#include "engine/sst/table_cache.h"
#include "engine/version/db_paths.h"
#include "engine/version/delete_source.h"
#include "engine/version/version.h"

namespace quorvane::db {
// The optional per-family merge operator (db/db_types.h). The version set
// only keeps the handle.
class MergeOperator;
}  // namespace quorvane::db

namespace quorvane::engine::version {

using MergeOperatorPtr = std::shared_ptr<const db::MergeOperator>;

// "System", "User", "Graph".
std::string_view column_family_type_name(ColumnFamilyType type);

// A copy of the current version's levels kept for compaction bookkeeping.
struct DerivedCompactionState {
  std::array<LevelFiles, kNumLevels> levels;
  LevelFiles pending_inputs;
  LevelFiles pending_outputs;
  sst::TableCachePtr table_cache;
};

class ColumnFamily {
 public:
  ColumnFamily(ColumnFamilyId id, ColumnFamilyType cf_type, std::string name, sst::TableCachePtr table_cache,
               MergeOperatorPtr merge_operator);

  const std::string name;
  // Present for a Graph family named "g:<name>" (no further ':').
  const std::optional<std::string> graph_name;
  const MergeOperatorPtr merge_operator;
  const ColumnFamilyId id;
  const ColumnFamilyType cf_type;

  // "cf-<id, six digits>" for Graph families; replay may replace it before
  // the record is shared.
  const std::optional<std::string>& directory() const { return dir; }
  void set_directory(std::optional<std::string> d) { dir = std::move(d); }

  VersionPtr current() const { return current_version.load(std::memory_order_acquire); }
  uint64_t version_number() const { return version_counter.load(std::memory_order_acquire); }
  // Publishes v, counts it and rebuilds the derived compaction state.
  void install(VersionPtr v);

  // Flush evidence: shard id -> highest replicated-log index flushed.
  std::optional<uint64_t> evidence(uint64_t shard_id) const;
  void raise_evidence(uint64_t shard_id, uint64_t index);

  std::mutex delete_source_mutex;
  DeleteSource delete_source;  // guarded by delete_source_mutex
  std::atomic<uint64_t> delete_source_gen{0};

  DerivedCompactionState compaction_state() const;

  const sst::TableCachePtr& table_cache() const { return cache; }

 private:
  std::optional<std::string> dir;
  sst::TableCachePtr cache;
  mem::ReadMostlyPtr<const Version> current_version;
  std::atomic<uint64_t> version_counter{0};
  mutable std::mutex evidence_mutex;
  std::map<uint64_t, uint64_t> flush_evidence;
  mutable std::mutex compaction_mutex;
  DerivedCompactionState derived;
};

using ColumnFamilyPtr = std::shared_ptr<ColumnFamily>;

// A fresh record: empty version, counter 0, no evidence, empty delete source
// (flag set for Graph families). Touches neither registry nor disk.
ColumnFamilyPtr open_column_family(ColumnFamilyId id, ColumnFamilyType cf_type, std::string name,
                                   sst::TableCachePtr table_cache, MergeOperatorPtr merge_operator);

// The graph name of "g:<name>" for a Graph family, else nothing.
std::optional<std::string> graph_name_of(ColumnFamilyType type, std::string_view name);
// "cf-000042" for a Graph family with id 42, else nothing.
std::optional<std::string> cf_directory_of(ColumnFamilyType type, ColumnFamilyId id);

// sst_dir[/subdir]/<number>.<sst|gsst>
std::string table_file_path(const DbPaths& paths, uint64_t file_number, sst::FileType type,
                            const std::optional<std::string>& subdir);
// Where an existing file of a family lives: in its directory, else directly
// in sst_dir when only that exists (older layouts), else its directory.
std::string cf_table_file_path(util::FileSystem& fs, const DbPaths& paths, uint64_t file_number, sst::FileType type,
                               const std::optional<std::string>& family_dir);

}  // namespace quorvane::engine::version
