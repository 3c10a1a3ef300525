// Segments of a Raft WAL directory: their in-memory summaries and the scans
// that read them back.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "engine/format/db_error.h"
#include "raft/wal/record.h"
#include "util/fs.h"

namespace quorvane::raft::wal {

// What one segment holds per shard, as far as garbage collection and the
// index queries need to know. Filled by read_records at open and kept up to
// date by the writers.
struct SegmentInfo {
  std::string path;
  std::map<uint64_t, uint64_t> last_index;       // last entry index held for the shard
  std::map<uint64_t, uint64_t> last_term;        // term of that entry
  std::map<uint64_t, uint64_t> truncated_index;  // highest snapshot index recorded
  std::map<uint64_t, uint64_t> truncated_term;   // term recorded with it
  uint64_t seq = 0;
  uint64_t size = 0;
};

struct SegmentSummary {
  std::map<uint64_t, uint64_t> last_index;
  std::map<uint64_t, uint64_t> last_term;
  std::map<uint64_t, HardState> hard_states;
  std::map<uint64_t, uint64_t> truncated_index;
  std::map<uint64_t, uint64_t> truncated_term;
};

// Summarises one segment. A missing file gives an empty summary; any other
// open failure is DbError::Io; a read error of the log reader is
// DbError::Corruption (the reader's error in debug form). Malformed records
// are skipped, never reported.
[[nodiscard]] engine::DbResult<SegmentSummary> read_records(util::FileSystem& fs, const std::string& path);

struct ValidLength {
  uint64_t valid_length = 0;  // end of the last complete record
  bool torn = false;          // reading stopped at damage, not at a clean end
  friend bool operator==(const ValidLength&, const ValidLength&) = default;
};

// How much of a segment is intact. A missing file gives (0, false).
[[nodiscard]] engine::DbResult<ValidLength> scan_valid_length(util::FileSystem& fs, const std::string& path);

}  // namespace quorvane::raft::wal
