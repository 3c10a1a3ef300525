#include "engine/version/version.h"

#include <algorithm>
#include <map>

#include "engine/format/internal_key.h"

namespace quorvane::engine::version {

namespace {

void sort_level(LevelFiles& files, int level) {
  if (level == 0) {
    std::stable_sort(files.begin(), files.end(), [](const FileMetaDataPtr& a, const FileMetaDataPtr& b) {
      return a->largest_user_key() < b->largest_user_key();
    });
  } else {
    std::stable_sort(files.begin(), files.end(), [](const FileMetaDataPtr& a, const FileMetaDataPtr& b) {
      return compare_table_keys(a->smallest_key, b->smallest_key) < 0;
    });
  }
}

// The answer of a table entry at the version level: a Delete hides the key.
std::optional<sst::TableEntry> visible(std::optional<sst::TableEntry> entry) {
  if (entry && entry->type == ValueType::Delete) return std::nullopt;
  return entry;
}

}  // namespace

LevelFiles Version::level0_candidates(const LevelFiles& level0) {
  LevelFiles out;
  for (const auto& f : level0) {
    if (f->file_type != FileType::GraphSst) out.push_back(f);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FileMetaDataPtr& a, const FileMetaDataPtr& b) { return a->file_number > b->file_number; });
  return out;
}

namespace {

}  // namespace

VersionPtr Version::empty(std::optional<std::string> cf_dir, sst::TableCachePtr table_cache) {
  return std::make_shared<const Version>(std::move(cf_dir), std::move(table_cache));
}

VersionPtr Version::apply(const Version& base, const VersionEdit& edit) {
  auto v = std::make_shared<Version>(base.family_dir, base.cache);
  v->levels = base.levels;
  v->flushed_below = std::max(base.flushed_below, edit.flushed_memtables_below);
  for (const auto& [level, number] : edit.del_files) {
    if (level >= kNumLevels) continue;
    std::erase_if(v->levels[level], [n = number](const FileMetaDataPtr& f) { return f->file_number == n; });
  }
  std::array<bool, kNumLevels> touched{};
  for (const auto& [level, meta] : edit.add_files) {
    if (level >= kNumLevels) continue;
    v->levels[level].push_back(std::make_shared<const FileMetaData>(meta));
    touched[level] = true;
  }
  for (int l = 0; l < kNumLevels; ++l) {
    if (touched[l]) sort_level(v->levels[l], l);
  }
  v->level0_newest = level0_candidates(v->levels[0]);
  return v;
}

size_t Version::file_count() const {
  size_t n = 0;
  for (const auto& l : levels) n += l.size();
  return n;
}

LevelFiles Version::overlapping_files(int level, std::string_view smallest, std::string_view largest) const {
  LevelFiles out;
  if (level < 0 || level >= kNumLevels) return out;
  for (const auto& f : levels[level]) {
    if (compare_table_keys(f->smallest_key, largest) > 0) {
      if (level == 0) continue;
      break;
    }
    if (compare_table_keys(f->largest_key, smallest) < 0) continue;
    out.push_back(f);
  }
  return out;
}

const FileMetaDataPtr* Version::find_file(int level, std::string_view user_key) const {
  const LevelFiles& files = levels.at(static_cast<size_t>(level));
  size_t lo = 0;
  size_t hi = files.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    const FileMetaData& f = *files[mid];
    if (user_key < f.smallest_user_key()) {
      if (lo >= mid) return nullptr;
      hi = mid;
    } else if (user_key <= f.largest_user_key()) {
      return &files[mid];
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
}

DbResult<std::optional<sst::TableEntry>> Version::table_get(const FileMetaData& file, std::string_view user_key) const {
  auto reader = cache->find_table(file, family_dir);
  if (!reader) return std::unexpected(reader.error());
  return (*reader)->get(user_key);
}

DbResult<std::optional<sst::TableEntry>> Version::get(std::string_view user_key) const {
  for (const auto& f : level0_newest) {
    if (!f->contains_user_key(user_key)) continue;
    auto got = table_get(*f, user_key);
    if (!got) return std::unexpected(got.error());
    if (*got) return visible(std::move(*got));
  }
  for (int level = 1; level < kNumLevels; ++level) {
    if (levels[level].empty()) continue;
    const FileMetaDataPtr* f = find_file(level, user_key);
    if (f == nullptr) continue;
    auto got = table_get(**f, user_key);
    if (!got) return std::unexpected(got.error());
    if (*got) return visible(std::move(*got));
  }
  return std::optional<sst::TableEntry>{};
}

DbResult<std::vector<std::optional<sst::TableEntry>>> Version::multi_get(
    const std::vector<std::string_view>& keys) const {
  std::vector<std::optional<sst::TableEntry>> results(keys.size());
  std::vector<bool> resolved(keys.size(), false);
  size_t remaining = keys.size();

  auto run_group = [&](const FileMetaData& file, const std::vector<size_t>& group) -> DbResult<void> {
    auto reader = cache->find_table(file, family_dir);
    if (!reader) return std::unexpected(reader.error());
    std::vector<std::string_view> group_keys;
    group_keys.reserve(group.size());
    for (size_t i : group) group_keys.push_back(keys[i]);
    auto got = (*reader)->multi_get(group_keys);
    if (!got) return std::unexpected(got.error());
    for (size_t j = 0; j < group.size(); ++j) {
      if (!(*got)[j]) continue;
      results[group[j]] = visible(std::move((*got)[j]));
      resolved[group[j]] = true;
      --remaining;
    }
    return {};
  };

  if (!keys.empty() && !levels[0].empty()) {
    for (const auto& f : level0_newest) {
      if (remaining == 0) break;
      std::vector<size_t> group;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (!resolved[i] && f->contains_user_key(keys[i])) group.push_back(i);
      }
      if (group.empty()) continue;
      if (auto st = run_group(*f, group); !st) return std::unexpected(st.error());
    }
  }
  for (int level = 1; level < kNumLevels && remaining > 0; ++level) {
    if (levels[level].empty()) continue;
    std::map<const FileMetaData*, std::vector<size_t>> groups;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (resolved[i]) continue;
      if (const FileMetaDataPtr* f = find_file(level, keys[i])) groups[f->get()].push_back(i);
    }
    for (const auto& [file, group] : groups) {
      if (auto st = run_group(*file, group); !st) return std::unexpected(st.error());
    }
  }
  return results;
}

uint64_t Version::max_graph_covered_raft_index() const {
  uint64_t best = 0;
  for (const auto& level : levels) {
    for (const auto& f : level) {
      if (f->file_type == FileType::GraphSst) best = std::max(best, f->covered_raft_index);
    }
  }
  return best;
}

}  // namespace quorvane::engine::version
