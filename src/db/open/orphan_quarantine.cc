#include "db/open/orphan_quarantine.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/open/numbered_file.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::db::open {
namespace {

constexpr std::string_view kTarget = "quorvane::db::db_impl::recovery";
constexpr std::string_view kQuarantineDirName = "quarantine";

bool is_table_temporary(std::string_view name) {
  return name.ends_with(".sst.tmp") || name.ends_with(".gsst.tmp");
}

// The number of a table, delete-source or temporary name.
std::optional<uint64_t> numbered_table(std::string_view name) {
  for (std::string_view suffix : {".gsst", ".sst", ".del", ".sst.tmp", ".gsst.tmp"}) {
    if (auto n = parse_numbered_name(name, suffix)) return n;
  }
  return std::nullopt;
}

// "<tag>_<name>", made unique when a file of that name is already there (two
// folders can hold orphans of the same name): an existing quarantined file
// is never overwritten.
std::string quarantine_target(util::FileSystem& fs, const std::string& quarantine_dir, uint64_t tag,
                              std::string_view name) {
  const std::string base = join_path(quarantine_dir, fmt::format("{}_{}", tag, name));
  std::string candidate = base;
  for (uint64_t n = 1;; ++n) {
    auto exists = fs.exists(candidate);
    if (!exists || !*exists) return candidate;
    candidate = fmt::format("{}.{}", base, n);
  }
}

uint64_t size_or_zero(util::FileSystem& fs, const std::string& path) {
  auto size = fs.file_size(path);
  return size ? *size : 0;
}

// The stamp expire_quarantine judges an entry by.
std::optional<uint64_t> quarantine_stamp(const std::string& name, const std::string& path) {
  std::optional<uint64_t> stamp;
  if (auto cut = name.find('_'); cut != std::string::npos) {
    stamp = util::parse_unsigned_decimal(std::string_view(name).substr(0, cut), UINT64_MAX);
  }
  if (!stamp) stamp = last_write_secs(path);
  return stamp;
}

}  // namespace

void add_live_files(FolderLiveSets& folders, const std::optional<std::string>& dir_name,
                    const std::vector<uint64_t>& table_numbers, uint64_t delete_source_number) {
  auto& set = folders[dir_name];
  set.insert(table_numbers.begin(), table_numbers.end());
  if (delete_source_number != 0) set.insert(delete_source_number);
}

void quarantine_orphan_entry(util::FileSystem& fs, const std::string& dir, const std::string& name,
                             const EntryJudgement& judgement, QuarantineCounters& counters) {
  const std::string path = join_path(dir, name);
  const auto number = numbered_table(name);
  if (number && *number >= judgement.file_number_floor) return;  // made by this run
  if (is_table_temporary(name)) {
    const uint64_t size = size_or_zero(fs, path);
    if (number && *number < judgement.obsolete_below) {
      // An output that never got its final name: its rows are elsewhere.
      if (auto st = fs.remove_file(path); st) {
        counters.files_deleted += 1;
        counters.bytes_deleted += size;
        QV_LOG_INFO(kTarget, "[DB] deleted stale temp {} ({} bytes)", path, size);
        return;
      }
    }
    const std::string target = quarantine_target(fs, judgement.quarantine_dir, judgement.run_tag, name);
    if (auto st = fs.rename(path, target); !st) {
      QV_LOG_WARN(kTarget, "[DB] failed to quarantine temp {}: {}", path, st.error().message());
      return;
    }
    counters.files_moved += 1;
    counters.bytes_moved += size;
    QV_LOG_INFO(kTarget, "[DB] quarantined stale compaction temp {} ({} bytes)", path, size);
    return;
  }
  if (!number) return;  // not a numbered table or delete-source file
  if (judgement.live && judgement.live->count(*number)) return;
  if (judgement.pinned && judgement.pinned->count(*number)) return;
  const uint64_t size = size_or_zero(fs, path);
  if (*number < judgement.obsolete_below) {
    if (auto st = fs.remove_file(path); !st) {
      QV_LOG_WARN(kTarget, "[DB] failed to delete obsolete SST {}: {}", path, st.error().message());
      return;
    }
    counters.files_deleted += 1;
    counters.bytes_deleted += size;
    QV_LOG_INFO(kTarget, "[DB] deleted obsolete SST {} ({} bytes): below the MANIFEST's file number {}", path, size,
                judgement.obsolete_below);
    return;
  }
  const std::string target = quarantine_target(fs, judgement.quarantine_dir, judgement.run_tag, name);
  if (auto st = fs.rename(path, target); !st) {
    QV_LOG_WARN(kTarget, "[DB] failed to quarantine orphan SST {}: {}", path, st.error().message());
    return;
  }
  counters.files_moved += 1;
  counters.bytes_moved += size;
  QV_LOG_INFO(kTarget, "[DB] quarantined orphan SST {} -> {} ({} bytes)", path, target, size);
}

OrphanCleanupReport cleanup_orphans(util::FileSystem& fs, const OrphanSweep& sweep) {
  OrphanCleanupReport report;
  std::set<uint64_t> top_level;
  for (const auto& [dir, set] : sweep.folders) top_level.insert(set.begin(), set.end());

  const std::string quarantine_dir = join_path(sweep.sst_dir, kQuarantineDirName);
  if (auto st = fs.create_dirs(quarantine_dir); !st) {
    QV_LOG_WARN(kTarget, "[DB] failed to create quarantine dir {}: {} — skipping orphan cleanup", quarantine_dir,
                st.error().message());
    return report;
  }
  auto names = fs.list_dir(sweep.sst_dir);
  if (!names) {
    QV_LOG_WARN(kTarget, "[DB] failed to read SST dir {}: {}", sweep.sst_dir, names.error().message());
    return report;
  }

  EntryJudgement judgement{quarantine_dir, sweep.run_tag, &top_level, &sweep.pinned, sweep.file_number_floor,
                           sweep.obsolete_below};
  const std::set<uint64_t> empty;
  for (const auto& name : *names) {
    const std::string path = join_path(sweep.sst_dir, name);
    if (!is_real_directory(path)) {
      judgement.live = &top_level;
      quarantine_orphan_entry(fs, sweep.sst_dir, name, judgement, report.moved);
      continue;
    }
    if (name == kQuarantineDirName) continue;
    auto folder = sweep.folders.find(std::optional<std::string>(name));
    judgement.live = folder == sweep.folders.end() ? &empty : &folder->second;
    auto inner = fs.list_dir(path);
    if (!inner) continue;
    for (const auto& inner_name : *inner) {
      if (is_real_directory(join_path(path, inner_name))) continue;
      quarantine_orphan_entry(fs, path, inner_name, judgement, report.moved);
    }
  }
  if (report.moved.files_moved > 0) {
    QV_LOG_INFO(kTarget,
                "[DB] orphan SST cleanup: quarantined {} files, freed {} bytes (per-folder reconciliation; in-place "
                "move to ./sst/quarantine/)",
                report.moved.files_moved, report.moved.bytes_moved);
  }
  if (report.moved.files_deleted > 0) {
    QV_LOG_INFO(kTarget, "[DB] orphan SST cleanup: deleted {} obsolete file(s), {} bytes",
                report.moved.files_deleted, report.moved.bytes_deleted);
  }
  report.expired = expire_quarantine(fs, quarantine_dir, sweep.run_tag, sweep.retain_secs);
  report.capped = cap_quarantine(fs, quarantine_dir, sweep.max_quarantine_bytes);
  report.completed = true;
  return report;
}

ExpiryReport expire_quarantine(util::FileSystem& fs, const std::string& quarantine_dir, uint64_t run_tag,
                               uint64_t retain_secs) {
  ExpiryReport report;
  auto names = fs.list_dir(quarantine_dir);
  if (!names) return report;
  for (const auto& name : *names) {
    const std::string path = join_path(quarantine_dir, name);
    const std::optional<uint64_t> stamp = quarantine_stamp(name, path);
    if (!stamp) continue;
    const uint64_t age = run_tag > *stamp ? run_tag - *stamp : 0;
    if (age < retain_secs) continue;
    const uint64_t size = size_or_zero(fs, path);
    if (auto st = fs.remove_file(path); !st) {
      QV_LOG_WARN(kTarget, "[DB] failed to expire quarantined file {}: {}", path, st.error().message());
      continue;
    }
    report.files_deleted += 1;
    report.bytes_deleted += size;
  }
  if (report.files_deleted > 0) {
    QV_LOG_INFO(kTarget, "[DB] quarantine expiry: deleted {} file(s), {} bytes older than {}s", report.files_deleted,
                report.bytes_deleted, retain_secs);
  }
  return report;
}

ExpiryReport cap_quarantine(util::FileSystem& fs, const std::string& quarantine_dir, uint64_t max_bytes) {
  ExpiryReport report;
  auto names = fs.list_dir(quarantine_dir);
  if (!names) return report;
  struct Entry {
    uint64_t stamp;
    std::string name;
    uint64_t size;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  for (const auto& name : *names) {
    const std::string path = join_path(quarantine_dir, name);
    if (is_real_directory(path)) continue;
    const uint64_t size = size_or_zero(fs, path);
    entries.push_back({quarantine_stamp(name, path).value_or(0), name, size});
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
  }
  if (total <= max_bytes) return report;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.stamp != b.stamp ? a.stamp < b.stamp : a.name < b.name; });
  for (const auto& e : entries) {
    if (total <= max_bytes) break;
    const std::string path = join_path(quarantine_dir, e.name);
    if (auto st = fs.remove_file(path); !st) {
      QV_LOG_WARN(kTarget, "[DB] failed to remove quarantined file {} over the size cap: {}", path,
                  st.error().message());
      continue;
    }
    total -= e.size;
    report.files_deleted += 1;
    report.bytes_deleted += e.size;
  }
  QV_LOG_WARN(kTarget, "[DB] quarantine over its {} byte cap: deleted the {} oldest file(s), {} bytes", max_bytes,
              report.files_deleted, report.bytes_deleted);
  return report;
}

uint64_t quarantine_run_tag(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

uint64_t quarantine_retain_secs() { return util::env_u64("QUORVANE_QUARANTINE_RETAIN_SECS", 604800); }

uint64_t quarantine_max_bytes() { return util::env_u64("QUORVANE_QUARANTINE_MAX_BYTES", uint64_t{1} << 30); }

void log_orphan_cleanup_skipped() {
  QV_LOG_ERROR(kTarget,
               "[DB] orphan SST cleanup SKIPPED — MANIFEST recovery was inconsistent. Run quarantine manually only "
               "after verifying MANIFEST is the source of truth.");
}

}  // namespace quorvane::db::open
