// Options of the local database, fixed at open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db_types.h"

namespace quorvane::db {

// A column family to create at open. Column families are not yet persisted
// by the database itself, so the owner lists the ones that must exist before
// the write-ahead log is replayed.
struct InitialColumnFamily {
  ColumnFamilyId id = 0;
  std::string name;
  ColumnFamilyType cf_type = ColumnFamilyType::User;
  MergeOperatorPtr merge_operator;
};

struct DbOptions {
  std::string path;                  // the database directory
  std::optional<std::string> wal_dir;  // default: "{path}/wal"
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

  std::vector<InitialColumnFamily> column_families;
};

}  // namespace quorvane::db
