// Runtime options from a database directory's options file.
#include <variant>

#include "db/options.h"
#include "db/options/db_options.h"

namespace quorvane::db {

DbOptions db_options_from_config(const options::DbConfigFile& file, std::string path) {
  const options::DbOptions from = options::DbOptions::from_config_file(file);
  DbOptions o;
  o.path = std::move(path);
  o.wal_dir = from.wal_dir;
  o.sst_dir = from.sst_dir;
  o.manifest_dir = from.manifest_dir;
  o.create_if_missing = from.create_if_missing;
  o.enable_write_ahead_log = from.enable_write_ahead_log;
  o.write_sync = from.write_sync;
  o.write_buffer_size = from.write_buffer_size;
  o.max_write_buffer_number = from.max_write_buffer_number;
  o.db_write_buffer_size = from.db_write_buffer_size;
  o.level0_file_num_compaction_trigger = from.level0_file_num_compaction_trigger;
  o.level0_slowdown_writes_trigger = from.level0_slowdown_writes_trigger;
  o.level0_stop_writes_trigger = from.level0_stop_writes_trigger;
  o.compaction_backlog_slowdown_cfs = from.compaction_backlog_slowdown_cfs;
  o.compaction_backlog_stop_cfs = from.compaction_backlog_stop_cfs;
  o.max_background_flushes = from.max_background_flushes;
  o.max_background_compactions = from.max_background_compactions;
  o.max_subcompactions = from.max_subcompactions;
  o.compaction_rate_limit_bytes_per_sec = from.compaction_rate_limit_bytes_per_sec;
  o.compaction_readahead_bytes = from.compaction_readahead_bytes;
  o.block_cache_size = from.block_cache_size;
  o.max_open_files = from.max_open_files;
  o.target_file_size = from.user_cf.target_file_size;
  auto table_build = [](const options::ColumnFamilyOptions& cf) {
    return TableBuildOptions{cf.filter_policy, cf.block_size, static_cast<uint32_t>(cf.block_restart_interval)};
  };
  o.system_table_options = table_build(from.system_cf);
  o.table_options = table_build(from.user_cf);
  o.skip_filter_blocks = from.skip_filter_blocks;
  o.graph_compaction = GraphCompactionSettings{
      from.graph_sst_file_num_compaction_trigger,      from.graph_sst_tombstone_ratio_compaction_trigger,
      from.graph_sst_max_compaction_inputs,            from.graph_sst_small_file_bytes,
      from.graph_sst_small_file_num_trigger,           from.graph_sst_l0_min_merge};
  const auto style = file.compaction_style.value_or(options::default_compaction_style());
  if (const auto* level = std::get_if<options::LevelStyle>(&style)) {
    o.max_level_sizes = level->max_level_sizes;
  } else {
    o.universal_compaction_style = true;
  }
  return o;
}

}  // namespace quorvane::db
