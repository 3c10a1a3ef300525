// Version: an immutable snapshot of one column family's table files in seven
// levels. Level 0 receives flush output and may overlap; levels 1 to 6 are
// kept free of overlaps by compaction.
//
// Level order (kept by apply):
//   level 0     ascending by the user key of largest_key, bytewise (stable)
//   levels 1-6  ascending by smallest_key in table-key order (stable)
//
// Thread safety: a Version never changes after it is built; any thread may
// read it without locks. File records are shared between versions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/db_error.h"
#include "engine/sst/block.h"
#include "engine/sst/file_metadata.h"
#include "engine/sst/table_cache.h"
#include "engine/version/version_edit.h"

namespace quorvane::engine::version {

constexpr int kNumLevels = 7;

using sst::FileMetaData;
using sst::FileMetaDataPtr;
using sst::FileType;
using LevelFiles = std::vector<FileMetaDataPtr>;

class Version;
using VersionPtr = std::shared_ptr<const Version>;

class Version {
 public:
  Version(std::optional<std::string> cf_dir, sst::TableCachePtr table_cache)
      : family_dir(std::move(cf_dir)), cache(std::move(table_cache)) {}

  static VersionPtr empty(std::optional<std::string> cf_dir, sst::TableCachePtr table_cache);

  // A new version: the base's files minus the edit's deleted (level, number)
  // pairs, plus its new files (sharing their being_compacted flags). Levels
  // 7 and above are ignored; deletions come first, so a file can move.
  static VersionPtr apply(const Version& base, const VersionEdit& edit);

  const LevelFiles& files(int level) const { return levels.at(static_cast<size_t>(level)); }
  const std::optional<std::string>& cf_dir() const { return family_dir; }
  const sst::TableCachePtr& table_cache() const { return cache; }
  size_t file_count() const;

  // Files of the level whose [smallest_key, largest_key] meets the range
  // (compare_table_keys on whole internal keys).
  LevelFiles overlapping_files(int level, std::string_view smallest, std::string_view largest) const;

  // The newest table entry of the key: level-0 key-value tables newest file
  // first, then one file per deeper level. A Delete answers nothing. Errors
  // of opening or reading a table are returned unchanged.
  [[nodiscard]] DbResult<std::optional<sst::TableEntry>> get(std::string_view user_key) const;
  [[nodiscard]] DbResult<std::vector<std::optional<sst::TableEntry>>> multi_get(
      const std::vector<std::string_view>& user_keys) const;

  // One above the creation sequence of the newest memtable of the family
  // whose rows this version's tables hold (0: none since the open).
  // Memtables created below it are flushed; a read that loaded the memtables
  // before this version skips them, else it would see their rows twice.
  // Flushes of one family install memtables oldest first, so this only grows.
  uint64_t flushed_memtables_below() const { return flushed_below; }

  // The largest covered_raft_index of the GraphSst files; 0 when none.
  uint64_t max_graph_covered_raft_index() const;

  // The file of a level 1-6 whose user-key range holds the key.
  const FileMetaDataPtr* find_file(int level, std::string_view user_key) const;

 private:
  [[nodiscard]] DbResult<std::optional<sst::TableEntry>> table_get(const FileMetaData& file,
                                                                   std::string_view user_key) const;

  // The key-value tables of level 0, newest file first: the order point
  // reads visit them in, kept with the version rather than sorted per read.
  static LevelFiles level0_candidates(const LevelFiles& level0);

  std::array<LevelFiles, kNumLevels> levels;
  LevelFiles level0_newest;
  std::optional<std::string> family_dir;
  sst::TableCachePtr cache;
  uint64_t flushed_below = 0;
};

}  // namespace quorvane::engine::version
