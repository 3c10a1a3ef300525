// Orphan table quarantine at open. After the version set is recovered and
// the log replayed, every table (".sst", ".gsst") or delete-source (".del")
// file that no column family's current version references, and every stale
// compaction temporary (".sst.tmp", ".gsst.tmp"), is moved into
// <sst_dir>/quarantine under "<run tag>_<name>" instead of being deleted.
// Files that have sat in quarantine longer than the retention time are
// deleted in the same pass.
//
// Files numbered at or above the open's file-number floor are never moved:
// they were made by this run (a flush that the log replay queued may be
// writing its output while the sweep runs).
//
// Orphans the MANIFEST proves obsolete, numbered below the file-number
// counter it had recorded before this open, are deleted instead: inputs a
// compaction or a drop had already replaced and outputs of flushes that died
// before their install (their rows are still in the log). Keeping them would
// let the quarantine grow at every crash of a crash loop. After the move,
// the quarantine is cut to its size cap, oldest entries first.
//
// Each directory is judged against its own live set: files directly in
// sst_dir against the union of every folder's set, files in a column-family
// sub-directory against the set of the families using that directory only.
//
// Failures never fail the open: a rename or delete that fails is logged and
// the file stays; a quarantine directory that cannot be created or a table
// directory that cannot be listed ends the step.
//
// Thread safety: one sweep per directory at a time (open runs it once).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/fs.h"

namespace quorvane::db::open {

// Key: the column family's directory name, or nothing for families whose
// files lie directly in sst_dir. Families sharing a directory share a set.
using FolderLiveSets = std::map<std::optional<std::string>, std::set<uint64_t>>;

// Adds one column family's table files (all levels) and its delete-source
// file number (when not 0) to the set of its folder.
void add_live_files(FolderLiveSets& folders, const std::optional<std::string>& dir_name,
                    const std::vector<uint64_t>& table_numbers, uint64_t delete_source_number);

struct QuarantineCounters {
  uint64_t files_moved = 0;
  uint64_t bytes_moved = 0;
  uint64_t files_deleted = 0;
  uint64_t bytes_deleted = 0;
};

struct EntryJudgement {
  std::string quarantine_dir;
  uint64_t run_tag = 0;
  const std::set<uint64_t>* live = nullptr;
  const std::set<uint64_t>* pinned = nullptr;
  // Numbers at or above it belong to this run and are kept.
  uint64_t file_number_floor = UINT64_MAX;
  // Orphans numbered below it are deleted, not quarantined (0: none).
  uint64_t obsolete_below = 0;
};

// Judges one entry (name) of dir and moves it into quarantine when it is an
// orphan or a stale temporary. Never fails to its caller.
void quarantine_orphan_entry(util::FileSystem& fs, const std::string& dir, const std::string& name,
                             const EntryJudgement& judgement, QuarantineCounters& counters);

struct OrphanSweep {
  std::string sst_dir;
  FolderLiveSets folders;
  // File numbers held by live checkpoints.
  std::set<uint64_t> pinned;
  // The smallest file number this open may hand out.
  uint64_t file_number_floor = UINT64_MAX;
  // Seconds since the Unix epoch at the start of the cleanup (quarantine_run_tag).
  uint64_t run_tag = 0;
  // Quarantine retention in seconds (quarantine_retain_secs).
  uint64_t retain_secs = 604800;
  // The file-number counter the MANIFEST recorded before this open: orphans
  // below it are deleted (0: every orphan is quarantined).
  uint64_t obsolete_below = 0;
  // The quarantine's size cap in bytes (quarantine_max_bytes).
  uint64_t max_quarantine_bytes = UINT64_MAX;
};

struct ExpiryReport {
  uint64_t files_deleted = 0;
  uint64_t bytes_deleted = 0;
};

struct OrphanCleanupReport {
  // False when the step ended early (quarantine directory or table directory
  // unavailable); nothing was moved or expired then.
  bool completed = false;
  QuarantineCounters moved;
  ExpiryReport expired;
  ExpiryReport capped;
};

// The whole step: moves orphans into quarantine, then expires old entries.
OrphanCleanupReport cleanup_orphans(util::FileSystem& fs, const OrphanSweep& sweep);

// Deletes the quarantine entries older than retain_secs at run_tag. An entry's
// stamp is the number before the first "_" of its name, else its last-write
// time; an entry with neither is kept.
ExpiryReport expire_quarantine(util::FileSystem& fs, const std::string& quarantine_dir, uint64_t run_tag,
                               uint64_t retain_secs);

// Deletes quarantine entries, oldest stamp first (as expire_quarantine
// judges them; entries without a stamp count as oldest), until the files
// left total at most max_bytes.
ExpiryReport cap_quarantine(util::FileSystem& fs, const std::string& quarantine_dir, uint64_t max_bytes);

// Whole seconds since the Unix epoch; 0 for a clock before it.
uint64_t quarantine_run_tag(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// QUORVANE_QUARANTINE_RETAIN_SECS; unset, invalid or 0 give 604800 (seven days).
uint64_t quarantine_retain_secs();
// QUORVANE_QUARANTINE_MAX_BYTES; unset, invalid or 0 give 1073741824 (1 GiB).
uint64_t quarantine_max_bytes();

// The log line printed when the version set's recovery was inconsistent and
// the cleanup is skipped (at error).
void log_orphan_cleanup_skipped();

}  // namespace quorvane::db::open
