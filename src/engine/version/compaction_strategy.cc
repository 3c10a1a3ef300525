#include "engine/version/compaction_strategy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/format/internal_key.h"
#include "util/error.h"
#include "util/log.h"

namespace quorvane::engine::version {

namespace {

constexpr std::string_view kTarget = "quorvane::engine::version::compaction::strategy";
constexpr size_t kMaxLowerFiles = 8;

bool is_busy(const FileMetaData& f, const std::unordered_set<uint64_t>& registered) {
  return registered.contains(f.file_number) || f.is_being_compacted();
}

uint64_t to_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

uint64_t total_size(const LevelFiles& files) {
  uint64_t n = 0;
  for (const auto& f : files) n += f->file_size;
  return n;
}

}  // namespace

bool LevelCompactionStrategy::file_in_range(const FileMetaData& file, const std::optional<std::string>& begin,
                                            const std::optional<std::string>& end) {
  if (begin && compare_table_keys(file.largest_key, *begin) < 0) return false;
  if (end) return compare_table_keys(file.smallest_key, *end) < 0;
  return true;
}

std::vector<uint64_t> LevelCompactionStrategy::level_targets(const Version& version) const {
  if (!level_compaction_dynamic_size) return max_level_sizes;
  const size_t n = max_level_sizes.size();
  if (n == 0) return {};
  const uint64_t base = max_level_sizes[0];
  const double m = level_multiplier > 1 ? level_multiplier : 10;
  std::vector<uint64_t> actual(n, 0);
  for (size_t i = 0; i < n && i < 6; ++i) actual[i] = total_size(version.files(static_cast<int>(i) + 1));
  std::optional<size_t> deepest;
  for (size_t i = 0; i < n; ++i) {
    if (actual[i] != 0) deepest = i;
  }
  if (!deepest) return max_level_sizes;
  std::vector<uint64_t> targets(n, 0);
  uint64_t t = std::max(actual[*deepest], base);
  targets[*deepest] = t;
  for (size_t j = *deepest; j-- > 0;) {
    t = std::max(to_u64(static_cast<double>(t) / m), base);
    targets[j] = t;
  }
  return targets;
}

namespace {

// Level-0 files overlap each other and reads take the newest first, so a
// level-0 plan must never move newer data below older level-0 data: while any
// level-0 table is in a running compaction no second level-0 plan starts (its
// older inputs could install after it and leave stale rows shadowing newer
// ones), and a plan limited to a key range takes every level-0 table that
// overlaps the tables it picked.
bool level0_plan_is_safe(const LevelFiles& level0, const std::unordered_set<uint64_t>& registered,
                         LevelFiles& eligible) {
  for (const auto& f : level0) {
    if (f->file_type == FileType::Sst && is_busy(*f, registered)) return false;
  }
  if (eligible.empty()) return true;
  bool grown = true;
  while (grown) {
    grown = false;
    std::string_view smallest = eligible[0]->smallest_user_key();
    std::string_view largest = eligible[0]->largest_user_key();
    for (const auto& f : eligible) {
      smallest = std::min(smallest, f->smallest_user_key());
      largest = std::max(largest, f->largest_user_key());
    }
    for (const auto& f : level0) {
      if (f->file_type != FileType::Sst) continue;
      if (std::find(eligible.begin(), eligible.end(), f) != eligible.end()) continue;
      if (f->largest_user_key() < smallest || f->smallest_user_key() > largest) continue;
      eligible.push_back(f);
      grown = true;
    }
  }
  return true;
}

}  // namespace

std::optional<std::pair<int, LevelFiles>> LevelCompactionStrategy::best_level(
    const Version& version, const std::unordered_set<uint64_t>& registered, const std::optional<std::string>& begin,
    const std::optional<std::string>& end) const {
  auto targets = level_targets(version);
  double best_score = 0.0;
  std::optional<std::pair<int, LevelFiles>> best;
  for (int level = 0; level < kNumLevels; ++level) {
    LevelFiles eligible;
    for (const auto& f : version.files(level)) {
      if (f->file_type == FileType::Sst && !registered.contains(f->file_number) && file_in_range(*f, begin, end)) {
        eligible.push_back(f);
      }
    }
    if (level == 0 && !level0_plan_is_safe(version.files(0), registered, eligible)) continue;
    if (eligible.empty()) continue;
    double score;
    if (level == 0) {
      auto count = static_cast<uint32_t>(eligible.size());
      if (count < level0_file_num_compaction_trigger) continue;
      score = level0_file_num_compaction_trigger == 0
                  ? std::numeric_limits<double>::infinity()
                  : static_cast<double>(count) / static_cast<double>(level0_file_num_compaction_trigger);
    } else {
      if (static_cast<size_t>(level - 1) >= targets.size()) continue;
      uint64_t total = total_size(eligible);
      uint64_t target = targets[level - 1];
      if (!(target < total)) continue;
      score = static_cast<double>(total) / static_cast<double>(target);
    }
    if (score > best_score) {
      best_score = score;
      best.emplace(level, std::move(eligible));
    }
  }
  return best;
}

std::optional<CompactionPlan> LevelCompactionStrategy::build_plan(const Version& version, ColumnFamilyId cf, int level,
                                                                  LevelFiles upper) const {
  if (upper.empty() || level + 1 > 6) return std::nullopt;
  std::string_view smallest = upper[0]->smallest_key;
  std::string_view largest = upper[0]->largest_key;
  for (const auto& f : upper) {
    if (compare_table_keys(f->smallest_key, smallest) < 0) smallest = f->smallest_key;
    if (compare_table_keys(f->largest_key, largest) > 0) largest = f->largest_key;
  }
  LevelFiles lower;
  for (const auto& f : version.overlapping_files(level + 1, smallest, largest)) {
    if (f->file_type != FileType::GraphSst) lower.push_back(f);
  }
  if (level > 0 && lower.size() > kMaxLowerFiles) {
    std::string_view cap = lower[kMaxLowerFiles - 1]->largest_key;
    LevelFiles kept;
    for (const auto& f : upper) {
      if (compare_table_keys(f->largest_key, cap) <= 0) kept.push_back(f);
    }
    if (!kept.empty()) {
      QV_LOG_INFO(kTarget, "[Compaction] capping L{} files from {} to {} to limit memory", level + 1, lower.size(),
                  kMaxLowerFiles);
      lower.resize(kMaxLowerFiles);
      upper = std::move(kept);
    }
  }
  for (const auto& f : lower) {
    if (f->is_being_compacted()) return std::nullopt;
  }
  CompactionPlan plan;
  plan.upper_files = std::move(upper);
  plan.upper_level = static_cast<uint64_t>(level);
  plan.lower_files = std::move(lower);
  plan.lower_level = static_cast<uint64_t>(level + 1);
  plan.output_level = static_cast<uint64_t>(level + 1);
  plan.cf_id = cf;
  return plan;
}

std::optional<CompactionPlan> LevelCompactionStrategy::pick(const VersionSet& versions, ColumnFamilyId cf,
                                                            const std::optional<std::string>& begin,
                                                            const std::optional<std::string>& end) const {
  VersionPtr version = versions.cf_handle(cf);
  if (!version) return std::nullopt;
  return pick_from(version, cf, versions.files_being_compacted(cf), begin, end);
}

std::optional<CompactionPlan> LevelCompactionStrategy::pick_from(const VersionPtr& version, ColumnFamilyId cf,
                                                                 const std::unordered_set<uint64_t>& registered,
                                                                 const std::optional<std::string>& begin,
                                                                 const std::optional<std::string>& end) const {
  if (auto best = best_level(*version, registered, begin, end)) {
    auto& [level, files] = *best;
    QV_INVARIANT(level < kNumLevels, "scored level {} out of range", level);
    if (level == 0) return build_plan(*version, cf, 0, std::move(files));
    LevelFiles order = files;
    std::stable_sort(order.begin(), order.end(),
                     [](const FileMetaDataPtr& a, const FileMetaDataPtr& b) { return a->file_size > b->file_size; });
    std::unordered_set<uint64_t> tried;
    for (const auto& seed : order) {
      if (tried.contains(seed->file_number)) continue;
      LevelFiles inputs{seed};
      tried.insert(seed->file_number);
      bool grew = true;
      while (grew) {
        grew = false;
        std::string_view lo = inputs[0]->smallest_key;
        std::string_view hi = inputs[0]->largest_key;
        for (const auto& f : inputs) {
          if (compare_table_keys(f->smallest_key, lo) < 0) lo = f->smallest_key;
          if (compare_table_keys(f->largest_key, hi) > 0) hi = f->largest_key;
        }
        for (const auto& f : version->files(level)) {
          if (f->is_being_compacted()) continue;
          if (std::find(inputs.begin(), inputs.end(), f) != inputs.end()) continue;
          if (compare_table_keys(f->smallest_key, hi) > 0 || compare_table_keys(f->largest_key, lo) < 0) continue;
          inputs.push_back(f);
          tried.insert(f->file_number);
          grew = true;
        }
      }
      if (auto plan = build_plan(*version, cf, level, inputs)) return plan;
    }
    return std::nullopt;
  }

  if (small_family_total_bytes != 0 && small_family_file_num != 0) {
    bool gave_up = false;
    uint64_t count = 0;
    uint64_t total = 0;
    std::optional<int> first_level;
    for (int level = 0; level < kNumLevels && !gave_up; ++level) {
      for (const auto& f : version->files(level)) {
        if (f->file_type == FileType::GraphSst) continue;
        if (is_busy(*f, registered)) {
          gave_up = true;
          break;
        }
        ++count;
        total += f->file_size;
        if (!first_level) first_level = level;
      }
    }
    if (!gave_up && count >= small_family_file_num && total <= small_family_total_bytes && first_level &&
        *first_level < 6) {
      LevelFiles all;
      for (const auto& f : version->files(*first_level)) {
        if (f->file_type == FileType::Sst) all.push_back(f);
      }
      return build_plan(*version, cf, *first_level, std::move(all));
    }
  }

  if (small_sweep_file_bytes != 0) {
    auto small = [&](const FileMetaData& f) {
      return f.file_type == FileType::Sst && f.file_size <= small_sweep_file_bytes && !is_busy(f, registered);
    };
    for (int level = 0; level < kNumLevels; ++level) {
      const auto& files = version->files(level);
      size_t small_count = 0;
      for (const auto& f : files) small_count += small(*f) ? 1 : 0;
      if (level == 0) {
        if (small_count < 2) continue;
        LevelFiles inputs;
        for (const auto& f : files) {
          if (f->file_type != FileType::Sst) continue;
          if (is_busy(*f, registered)) return std::nullopt;
          inputs.push_back(f);
        }
        return build_plan(*version, cf, 0, std::move(inputs));
      }
      if (level <= 5) {
        if (small_count < 1) continue;
        LevelFiles inputs;
        for (const auto& f : files) {
          if (small(*f)) inputs.push_back(f);
        }
        return build_plan(*version, cf, level, std::move(inputs));
      }
      if (small_count < 2) continue;
      LevelFiles run;
      std::optional<LevelFiles> chosen;
      for (const auto& f : files) {
        if (f->file_type == FileType::GraphSst) continue;
        if (small(*f)) {
          run.push_back(f);
          continue;
        }
        if (run.size() >= 2) {
          chosen = run;
          break;
        }
        run.clear();
      }
      if (!chosen && run.size() >= 2) chosen = run;
      if (!chosen) continue;
      CompactionPlan plan;
      plan.upper_files = std::move(*chosen);
      plan.upper_level = 6;
      plan.lower_level = 6;
      plan.output_level = 6;
      plan.cf_id = cf;
      return plan;
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::engine::version
