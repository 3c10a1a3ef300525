// The write-ahead log at open: the segments left by earlier runs and their
// replay into the memtables with a point-in-time stop.
//
// Replay reads the segments in number order and applies each record. It
// stops at the first sign of interior damage (a segment that cannot be
// opened, a read error, an undecodable record, or a damaged fragment followed
// by intact ones in the same file) and replays nothing after it, so the
// database comes back at a consistent point in time. Damage that reaches the
// end of a file (a torn last write) ends that segment normally and replay
// goes on with the next one. Replay only reads: no segment is changed.
//
// Thread safety: runs on the opening thread before anything else holds the
// database.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/batch/write_batch.h"
#include "engine/format/db_error.h"
#include "util/fs.h"

namespace quorvane::db::open {

struct WalSegmentFile {
  uint64_t log_number = 0;
  std::string path;
  bool operator==(const WalSegmentFile&) const = default;
};

// The "<number>.wal" files of dir (an unsigned decimal with at most one
// leading "+"), by number; empty when dir cannot be listed. Taken before the
// rotator creates the segments of this run, so those are never replayed.
std::vector<WalSegmentFile> list_wal_segments(util::FileSystem& fs, const std::string& wal_dir);

// Applies one decoded batch to the memtables (the database's
// apply_wal_batch). UnknownColumnFamily and InvalidArgument skip the record;
// any other error fails the replay.
using WalBatchApplier = std::function<engine::DbResult<void>(engine::batch::WriteBatch batch)>;

enum class WalReplayStop {
  None,              // every segment read to its end
  CannotOpen,        // a segment could not be opened
  ReadError,         // reading a segment failed
  Undecodable,       // a record did not decode as a batch
  InteriorCorruption // damage followed by intact data in a segment
};

struct WalReplayReport {
  uint64_t records_applied = 0;
  uint64_t records_skipped = 0;   // refused with UnknownColumnFamily / InvalidArgument
  uint64_t segments_skipped = 0;  // below min_log_number
  uint64_t segments_replayed = 0; // read (fully or up to the stop)
  WalReplayStop stop = WalReplayStop::None;
  // The segment replay stopped in (when stop is not None).
  uint64_t stop_log_number = 0;
};

// Replays the segments at or above min_log_number. The error is the first
// apply error that is not a skip; the report otherwise.
[[nodiscard]] engine::DbResult<WalReplayReport> replay_wal_segments(util::FileSystem& fs,
                                                                    const std::vector<WalSegmentFile>& segments,
                                                                    uint64_t min_log_number,
                                                                    const WalBatchApplier& apply);

}  // namespace quorvane::db::open
