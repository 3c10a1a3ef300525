// WalRotation: the database's write-ahead log as numbered segment files
// "{:06}.wal" in one directory, each a block-framed log (log_format.h) whose
// records are the entry bytes of one write batch.
//
// A new segment starts only at a memtable switch (rotate()); the next segment
// file is created ahead of time. Segments of earlier runs are never tracked
// or deleted here: replaying them belongs to the database open.
//
// Errors: every failure of the file system is DbError::io. A failed append,
// flush or sync cuts the segment back to its length after the last append
// that succeeded and continues it with a new writer, so the torn record never
// sits in front of later acknowledged ones (replay would stop at it). When
// that cut fails the log is broken: every later append, sync and rotation
// fails with the error that says so. A failed rotation leaves the old segment
// current.
//
// Thread safety: append, append_batch, sync and rotate are serialised by one
// internal lock (a rotation requested by a replicated apply may run beside a
// gate holder's append). delete_obsolete_logs takes only the live-segment
// lock and never touches the current segment.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/format/db_error.h"
#include "engine/wal/log_writer.h"
#include "util/fs.h"

namespace quorvane::engine::wal {

// "{:06}.wal": 7 -> "000007.wal", 1234567 -> "1234567.wal".
std::string wal_file_name(uint64_t log_number);
// The log number of a name of the form "{number}.wal", else nothing.
std::optional<uint64_t> parse_wal_file_name(std::string_view name);

struct WalSegment {
  uint64_t log_number = 0;
  LogWriter writer;
  // The segment's length after its last append that was flushed (and synced
  // when asked) without error: a failed append is cut back to it.
  uint64_t good_len = 0;
  WalSegment(uint64_t n, std::unique_ptr<util::WritableFile> file, uint64_t length = 0)
      : log_number(n), writer(std::move(file), length), good_len(length) {}
};

class WalRotation {
 public:
  // Creates the directory if needed and lists it: the first segment is one
  // above the largest "{number}.wal" there (1 when there is none); the next
  // number is pre-created. A directory that cannot be created, listed, or a
  // first segment that cannot be created fails the open with Io (an
  // unlistable directory would restart the numbering at 1 and could truncate
  // an existing segment).
  [[nodiscard]] static DbResult<std::unique_ptr<WalRotation>> open(std::shared_ptr<util::FileSystem> fs,
                                                                   std::string dir, bool sync_writes);

  // Appends one record; flushes; syncs when asked.
  [[nodiscard]] DbResult<void> append(std::string_view record, bool sync);
  // Appends each non-empty record in order, flushes once, syncs when the log
  // was opened with sync_writes.
  [[nodiscard]] DbResult<void> append_batch(std::span<const std::string_view> records);
  // Flush and sync of the current segment.
  [[nodiscard]] DbResult<void> sync();
  // Makes every earlier record durable, then switches to the next segment
  // and returns its number.
  [[nodiscard]] DbResult<uint64_t> rotate();
  // Deletes the live segments numbered below min_log; failures are logged.
  void delete_obsolete_logs(uint64_t min_log);
  // fsync of the directory; failures are logged.
  void sync_wal_dir(const std::string& dir);

  uint64_t current_log() const { return current_log_number.load(std::memory_order_acquire); }
  bool sync_writes() const { return sync_on_batch; }
  const std::string& dir() const { return directory; }
  // Numbers of the live segments, ascending.
  std::vector<uint64_t> live_logs() const;
  std::optional<uint64_t> prepared_log() const;

 private:
  WalRotation(std::shared_ptr<util::FileSystem> fs, std::string dir, bool sync_writes);
  DbResult<std::shared_ptr<WalSegment>> create_segment(uint64_t number);
  void prepare_next(uint64_t number);
  // After a failed append to the current segment: cuts it back to its good
  // length and reopens it, or marks the log broken. Returns `error`.
  std::unexpected<DbError> roll_back(const std::error_code& error);
  std::string path_of(uint64_t number) const;

  std::shared_ptr<util::FileSystem> fs;
  const std::string directory;
  const bool sync_on_batch;
  std::mutex io_lock;  // appends, syncs and rotations
  std::shared_ptr<WalSegment> current;  // guarded by io_lock
  std::optional<DbError> broken;        // guarded by io_lock
  std::atomic<uint64_t> current_log_number{0};
  mutable std::mutex live_lock;
  std::map<uint64_t, std::shared_ptr<WalSegment>> live;
  mutable std::mutex prepared_lock;
  std::optional<std::pair<uint64_t, std::shared_ptr<WalSegment>>> prepared;
};

}  // namespace quorvane::engine::wal
