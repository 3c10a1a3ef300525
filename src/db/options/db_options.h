// The per-database options file and the runtime options built from it.
//
// A database directory may hold one options file: the first that exists of
// "config.yaml", "config.json" and "config.ini" is read (as YAML, JSON, INI)
// and the others are ignored. Every key is optional; keys the schema does not
// know are ignored at every level. A present system_cf / user_cf section
// needs level_compaction_dynamic_size, target_file_size and compression
// (level_multiplier defaults to 10.0 there); a present write section needs
// sync; a compaction_style table holds exactly one of Level
// {max_level_sizes} or Universal {max_file_count, max_total_size}. In INI
// every value is text converted to the field's type; nested tables are
// sections named with dots ("[compaction_style.Level]") and lists are
// comma-separated.
//
// An options file that exists but cannot be read or does not fit the schema
// fails the load with an error naming the file: falling back to defaults
// could open the database with other directories and lose sight of its data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/format/db_error.h"
#include "engine/sst/compression.h"
#include "engine/sst/filter.h"

namespace quorvane::db::options {

using engine::DbResult;
using engine::sst::CompressionType;

enum class GraphSstCompactionStrategy : uint8_t { FileCount = 0, SizeTiered = 1 };

// Table-file settings of one kind of column family. The filter policy, block
// size and restart interval are fixed; the rest comes from the file.
struct ColumnFamilyOptions {
  engine::sst::FilterPolicyPtr filter_policy = engine::sst::BloomFilterPolicy::default_policy();
  uint64_t block_size = 16384;
  uint64_t block_restart_interval = 16;
  bool level_compaction_dynamic_size = false;
  double level_multiplier = 0.0;
  uint64_t target_file_size = 134217728;
  CompressionType compression = CompressionType::Lz4Compression;
};

struct LevelStyle {
  std::vector<uint64_t> max_level_sizes;
  bool operator==(const LevelStyle&) const = default;
};
struct UniversalStyle {
  uint64_t max_file_count = 0;
  uint64_t max_total_size = 0;
  bool operator==(const UniversalStyle&) const = default;
};
using CompactionStyleConfigFile = std::variant<LevelStyle, UniversalStyle>;

// 64 MiB and each level ten times the one before, six levels.
CompactionStyleConfigFile default_compaction_style();

// The `options` table: every field optional.
struct OptionsFile {
  std::optional<uint64_t> write_buffer_size;
  std::optional<uint64_t> max_write_buffer_number;
  std::optional<bool> allow_concurrent_memtable_write;
  std::optional<uint64_t> db_write_buffer_size;
  std::optional<uint64_t> level0_file_num_compaction_trigger;
  std::optional<uint64_t> level0_slowdown_writes_trigger;
  std::optional<uint64_t> level0_stop_writes_trigger;
  std::optional<uint64_t> compaction_backlog_slowdown_cfs;
  std::optional<uint64_t> compaction_backlog_stop_cfs;
  std::optional<uint64_t> max_background_compactions;
  std::optional<uint64_t> max_background_flushes;
  std::optional<uint64_t> max_subcompactions;
  std::optional<uint64_t> compaction_rate_limit_bytes_per_sec;
  std::optional<uint64_t> graph_sst_file_num_compaction_trigger;
  std::optional<double> graph_sst_tombstone_ratio_compaction_trigger;
  std::optional<uint64_t> graph_sst_max_compaction_inputs;
  std::optional<uint64_t> graph_sst_small_file_bytes;
  std::optional<uint64_t> graph_sst_small_file_num_trigger;
  std::optional<uint64_t> graph_sst_l0_min_merge;
  std::optional<uint64_t> graph_sst_small_family_total_bytes;
  std::optional<uint64_t> graph_sst_small_family_file_num;
  std::optional<uint64_t> graph_sst_small_sweep_file_bytes;
  std::optional<GraphSstCompactionStrategy> graph_sst_compaction_strategy;
  std::optional<double> graph_sst_size_tier_ratio;
  std::optional<uint64_t> graph_sst_size_tier_min_run;
  std::optional<uint64_t> graph_sst_size_tier_max_segment_bytes;
  std::optional<CompressionType> compression;
  std::optional<uint64_t> block_cache_size;
  std::optional<bool> optimize_filters_for_hits;
  std::optional<bool> enable_write_ahead_log;
  std::optional<bool> write_sync;  // accepted; the write section's sync decides
  std::optional<int32_t> max_open_files;
  std::optional<uint64_t> max_manifest_file_size;
  std::optional<uint64_t> compaction_readahead_bytes;
  std::optional<uint64_t> scan_readahead_bytes;
  std::optional<bool> cross_shard_txn_enabled;
};

struct WriteOptionsFile {
  bool sync = false;
};

struct DbConfigFile {
  std::optional<bool> create_if_missing;
  std::optional<std::string> wal_dir;
  std::optional<std::string> sst_dir;
  std::optional<std::string> manifest_dir;
  std::optional<OptionsFile> options;
  std::optional<ColumnFamilyOptions> system_cf;
  std::optional<ColumnFamilyOptions> user_cf;
  std::optional<WriteOptionsFile> write;
  std::optional<CompactionStyleConfigFile> compaction_style;

  // The file that was read; none when the directory holds no options file.
  std::optional<std::string> source;

  // Reads the directory's options file. No file: success without settings.
  // Config("config path is not valid UTF-8: {}"), or Config naming the file
  // and the reader's message for a file that cannot be read, parsed or
  // converted; a failed existence probe other than "not found" is also an
  // error.
  [[nodiscard]] static DbResult<DbConfigFile> load(const std::string& db_dir);
  // Parses file contents in the given format ("yaml", "json" or "ini").
  [[nodiscard]] static DbResult<DbConfigFile> parse(std::string_view contents, std::string_view format);
};

struct DbOptions {
  std::optional<uint64_t> block_cache_capacity;  // callers only
  std::optional<uint64_t> block_cache_shards;    // callers only
  std::optional<std::string> wal_dir;
  std::optional<std::string> sst_dir;
  std::optional<std::string> manifest_dir;
  bool create_if_missing = true;
  uint64_t write_buffer_size = 67108864;
  uint64_t max_write_buffer_number = 2;
  bool allow_concurrent_memtable_write = true;
  uint64_t db_write_buffer_size = 805306368;
  uint64_t level0_file_num_compaction_trigger = 8;
  uint64_t level0_slowdown_writes_trigger = 32;
  uint64_t level0_stop_writes_trigger = 96;
  uint64_t compaction_backlog_slowdown_cfs = 32;
  uint64_t compaction_backlog_stop_cfs = 96;
  uint64_t max_background_compactions = 8;
  uint64_t max_background_flushes = 8;
  uint64_t max_subcompactions = 4;
  uint64_t compaction_rate_limit_bytes_per_sec = 0;
  uint64_t graph_sst_file_num_compaction_trigger = 8;
  double graph_sst_tombstone_ratio_compaction_trigger = 0.2;
  uint64_t graph_sst_max_compaction_inputs = 16;
  uint64_t graph_sst_small_file_bytes = 262144;
  uint64_t graph_sst_small_file_num_trigger = 4;
  uint64_t graph_sst_l0_min_merge = 2;
  uint64_t graph_sst_small_family_total_bytes = 4194304;
  uint64_t graph_sst_small_family_file_num = 2;
  uint64_t graph_sst_small_sweep_file_bytes = 1048576;
  GraphSstCompactionStrategy graph_sst_compaction_strategy = GraphSstCompactionStrategy::FileCount;
  double graph_sst_size_tier_ratio = 2.0;
  uint64_t graph_sst_size_tier_min_run = 4;
  uint64_t graph_sst_size_tier_max_segment_bytes = 0;
  CompressionType compression = CompressionType::Lz4Compression;
  uint64_t block_cache_size = 67108864;
  bool optimize_filters_for_hits = true;
  bool enable_write_ahead_log = false;
  bool write_sync = false;
  int32_t max_open_files = 1024;
  uint64_t max_manifest_file_size = 67108864;
  uint64_t compaction_readahead_bytes = 2097152;
  uint64_t scan_readahead_bytes = 262144;
  bool cross_shard_txn_enabled = false;
  bool skip_filter_blocks = false;  // callers only
  ColumnFamilyOptions system_cf;
  ColumnFamilyOptions user_cf;

  static DbOptions defaults() { return DbOptions{}; }
  // Defaults overridden by every key the file sets (write_sync from the
  // write section only; whole system_cf / user_cf sections).
  static DbOptions from_config_file(const DbConfigFile& file);

  // The table cache capacity: max_open_files, at least 1.
  uint64_t table_cache_capacity() const { return max_open_files < 1 ? 1 : static_cast<uint64_t>(max_open_files); }
};

std::string_view graph_strategy_name(GraphSstCompactionStrategy s);

}  // namespace quorvane::db::options
