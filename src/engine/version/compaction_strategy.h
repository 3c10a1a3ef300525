// LevelCompactionStrategy: chooses what a family's level compaction works on
// next. Scores the seven levels (level 0 by its file count against a
// trigger, deeper levels by total size against their targets), takes the
// level under the most pressure, chooses inputs there, adds the overlapping
// files of the next level and returns a CompactionPlan, or nothing.
//
// Two rules for small trees (a whole-tree merge and a sweep of small files)
// are off unless their settings are non-zero (key-value families leave them
// at 0; the graph planner turns them on).
//
// A plan is a proposal made without the version-set lock; the registry
// (VersionSet::try_register_compaction) may still refuse it. Picking never
// fails. All key comparisons use compare_table_keys on whole internal keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/version/version.h"
#include "engine/version/version_set.h"

namespace quorvane::engine::version {

struct LevelCompactionStrategy {
  // Target size of level i + 1 at index i; a level without an entry never
  // scores by size.
  std::vector<uint64_t> max_level_sizes;
  // Ratio between level targets in dynamic mode; 1 or less counts as 10.
  double level_multiplier = 0;
  uint64_t small_family_total_bytes = 0;
  uint64_t small_family_file_num = 0;
  uint64_t small_sweep_file_bytes = 0;
  uint32_t level0_file_num_compaction_trigger = 8;
  bool level_compaction_dynamic_size = false;

  // False when begin is given and the file ends before it; else, with an end,
  // whether the file starts before it.
  static bool file_in_range(const FileMetaData& file, const std::optional<std::string>& begin,
                            const std::optional<std::string>& end);

  // The size targets of levels 1.. (dynamic mode derives them from the
  // deepest non-empty level).
  std::vector<uint64_t> level_targets(const Version& version) const;

  // The level with the highest score (ties: the lower level) and its
  // eligible files: Sst files not registered as compaction inputs and inside
  // the bounds.
  std::optional<std::pair<int, LevelFiles>> best_level(const Version& version,
                                                       const std::unordered_set<uint64_t>& registered,
                                                       const std::optional<std::string>& begin,
                                                       const std::optional<std::string>& end) const;

  std::optional<CompactionPlan> build_plan(const Version& version, ColumnFamilyId cf, int level,
                                           LevelFiles upper) const;

  // Picks from the family's current version; nothing for an unknown family.
  std::optional<CompactionPlan> pick(const VersionSet& versions, ColumnFamilyId cf,
                                     const std::optional<std::string>& begin = std::nullopt,
                                     const std::optional<std::string>& end = std::nullopt) const;
  // The same on a given version and registered set (what pick uses).
  std::optional<CompactionPlan> pick_from(const VersionPtr& version, ColumnFamilyId cf,
                                          const std::unordered_set<uint64_t>& registered,
                                          const std::optional<std::string>& begin,
                                          const std::optional<std::string>& end) const;
};

}  // namespace quorvane::engine::version
