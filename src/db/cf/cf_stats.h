// Per-column-family storage statistics, column-family directories and the
// table files pinned by checkpoints.
//
// CfScanStatsCollector is owned by the database (one per database) and keeps
// two caches so that repeated calls stay cheap: table counts per family,
// recomputed only when the family's version counter moved, and the file
// counts of value-log partition directories whose log is not open, listed
// once and served from the cache until the log is seen open.
//
// Thread safety: collect() holds the collector's statistics mutex for its
// whole run (two calls never interleave); the value-log directory cache has
// a mutex of its own, taken only around each lookup and insertion.
// CheckpointPins is safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/mem/memtable_set.h"
#include "engine/shard/vlog_registry.h"
#include "engine/version/column_family.h"

namespace quorvane::db::cf {

struct CfScanStats {
  std::string cf_name;
  uint64_t memtable_memory_bytes = 0;
  uint64_t memtable_entry_count = 0;
  uint64_t sst_file_count = 0;
  uint64_t sst_total_bytes = 0;
  uint64_t sst_entry_count = 0;  // key-value and graph tables alike
  uint64_t gsst_file_count = 0;
  uint64_t gsst_total_bytes = 0;
  uint64_t vlog_file_count = 0;
  uint64_t vlog_total_bytes = 0;
  uint32_t cf_id = 0;
  uint8_t cf_type = 0;  // 2 = graph
  bool operator==(const CfScanStats&) const = default;
};

// The directory name a family keeps its own files in ("cf-<id, six
// digits>" for graph families), or nothing (files in the database root).
std::optional<std::string> cf_dir_name(const engine::version::ColumnFamily* cf);

// db_root joined with the directory name, created with its parents (a
// failure is ignored: the caller's own I/O reports it); db_root itself
// without a directory name.
std::string cf_dir(const std::string& db_root, const std::optional<std::string>& dir_name);

class CfScanStatsCollector {
 public:
  // One record per family of `families`, in that order. `memtables` may be
  // null (every family reports 0 memtable bytes and entries).
  std::vector<CfScanStats> collect(const std::vector<engine::version::ColumnFamilyPtr>& families,
                                   const engine::mem::CfTable* memtables, engine::shard::VlogRegistry& registry,
                                   const std::string& db_root);

  // How many times a version's files were walked (the cache missed).
  uint64_t table_walks() const { return walks; }

 private:
  struct TableCounts {
    uint64_t version_stamp = 0;
    uint64_t sst_files = 0;
    uint64_t sst_bytes = 0;
    uint64_t entries = 0;
    uint64_t gsst_files = 0;
    uint64_t gsst_bytes = 0;
  };
  struct DirCounts {
    uint64_t files = 0;
    uint64_t bytes = 0;
  };

  TableCounts table_counts(const engine::version::ColumnFamily& cf);
  DirCounts vlog_counts(engine::shard::VlogRegistry& registry, const engine::version::ColumnFamily& cf,
                        const std::string& family_dir);

  std::mutex stats_lock;
  std::unordered_map<uint32_t, TableCounts> table_cache;  // guarded by stats_lock
  uint64_t walks = 0;                                     // guarded by stats_lock
  std::mutex dir_cache_lock;
  std::map<std::pair<uint32_t, uint32_t>, DirCounts> dir_cache;  // (cf, partition key); guarded by dir_cache_lock
};

// The checkpoints registered on a database and the table files they need.
class CheckpointPins {
 public:
  using Record = std::shared_ptr<const std::set<uint64_t>>;

  // Registers a checkpoint needing these table files; keep the record and
  // pass it to release() when the checkpoint is gone.
  Record add(std::set<uint64_t> file_numbers);
  void release(const Record& record);
  // The union of the file numbers of every registered checkpoint.
  std::set<uint64_t> pinned_files() const;

 private:
  mutable std::mutex lock;
  std::vector<Record> records;
};

}  // namespace quorvane::db::cf
