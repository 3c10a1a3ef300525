// Options of the local database, fixed at open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db_types.h"
#include "engine/sst/filter.h"

namespace quorvane::db {

// A column family that must exist before the write-ahead log is replayed.
// One that the database already holds at that id keeps its id; the name and
// merge operator given here are the ones this run uses for it. A missing one
// is created (and recorded in the MANIFEST).
struct InitialColumnFamily {
  ColumnFamilyId id = 0;
  std::string name;
  ColumnFamilyType cf_type = ColumnFamilyType::User;
  MergeOperatorPtr merge_operator;
};

// How flushed tables are built: the filter (none when null) and the block
// settings.
struct TableBuildOptions {
  engine::sst::FilterPolicyPtr filter_policy = engine::sst::BloomFilterPolicy::default_policy();
  uint64_t block_size = 16384;
  uint32_t restart_interval = 16;
};

struct DbOptions {
  std::string path;                  // the database directory
  std::optional<std::string> wal_dir;  // default: "{path}/wal"
  std::optional<std::string> sst_dir;       // default: "{path}/sst"
  std::optional<std::string> manifest_dir;  // default: "{path}/manifest"
  // A directory without a database fails the open with "DB does not exist"
  // when this is false.
  bool create_if_missing = true;
  // Opens a database whose MANIFEST lists table files that are missing on
  // disk by dropping them (and their rows) for good; off, such an open fails
  // naming the files. QUORVANE_REPAIR_MISSING_TABLES=1 turns it on too.
  bool repair_missing_tables = false;
  bool enable_write_ahead_log = true;
  bool write_sync = false;

  uint64_t write_buffer_size = 67108864;
  uint64_t max_write_buffer_number = 2;
  uint64_t db_write_buffer_size = 805306368;
  uint64_t level0_file_num_compaction_trigger = 8;
  uint64_t level0_slowdown_writes_trigger = 32;
  uint64_t level0_stop_writes_trigger = 96;
  uint64_t compaction_backlog_slowdown_cfs = 32;
  uint64_t compaction_backlog_stop_cfs = 96;

  // Background pools: flush threads and compaction threads (at least 1 each).
  uint64_t max_background_flushes = 2;
  uint64_t max_background_compactions = 4;
  // Level compaction: size targets of levels 1 and up (64 MiB, then ten
  // times the level before), the size of one output table file and the most
  // key ranges one compaction is merged in at once.
  std::vector<uint64_t> max_level_sizes = {67108864ull, 671088640ull, 6710886400ull, 67108864000ull,
                                           671088640000ull, 6710886400000ull};
  uint64_t target_file_size = 67108864;
  uint64_t max_subcompactions = 4;
  uint64_t compaction_readahead_bytes = 2097152;
  // The Universal style is not implemented: with it set no key-value
  // compaction is scheduled (an error is logged).
  bool universal_compaction_style = false;
  // Bytes per second shared by flush and compaction writes; 0: unlimited.
  uint64_t compaction_rate_limit_bytes_per_sec = 0;
  uint64_t block_cache_size = 67108864;
  uint64_t block_cache_shards = 16;
  int32_t max_open_files = 1024;
  // Flushed tables of System families are built with the first set, those
  // of every other family with the second; no filter at all when
  // skip_filter_blocks is on.
  TableBuildOptions system_table_options;
  TableBuildOptions table_options;
  bool skip_filter_blocks = false;
  // Handed to graph compactions through the graph compaction context.
  GraphCompactionSettings graph_compaction;

  std::vector<InitialColumnFamily> column_families;
};

namespace options {
struct DbConfigFile;
}

// The runtime options of a directory's options file: the file's settings over
// the defaults, its compaction style (Level sizes, or Universal, which turns
// key-value compaction off), the table size of the user family settings.
DbOptions db_options_from_config(const options::DbConfigFile& file, std::string path);

}  // namespace quorvane::db
