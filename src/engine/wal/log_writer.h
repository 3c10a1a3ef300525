// LogWriter: appends records to a block-framed log (see log_format.h), either
// through a util::WritableFile or into an in-memory byte buffer.
//
// Contract:
//  1. add_record() appends one record, cut into fragments at block
//     boundaries. It neither flushes nor syncs: the owner calls
//     file().flush() / file().sync() after appending, under its own lock.
//  2. An empty payload writes nothing and succeeds.
//  3. A writer continuing an existing file must be created with the file's
//     current length; it resumes at block_offset = length % 32768. Use the
//     same rule to re-create a writer after a failed append.
//  4. The first error of the output ends the call; bytes already handed to
//     the output stay there (the file may then end in a torn record, which
//     readers treat as a torn tail).
//
// Thread safety: none. One thread at a time (the owner serialises appends).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/wal/log_format.h"
#include "util/fs.h"

namespace quorvane::engine::wal {

class LogWriter {
 public:
  // Takes ownership of the file. existing_length is the length the file
  // already has (0 for a new file).
  explicit LogWriter(std::unique_ptr<util::WritableFile> file, uint64_t existing_length = 0);

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Returns the output's error unchanged; callers of the database turn it
  // into DbError::io.
  [[nodiscard]] util::IoStatus add_record(std::string_view payload);

  // The output file, for flush/sync/close by the owner.
  util::WritableFile& file() { return *output; }
  // Bytes already written into the current block (0 to 32768).
  uint64_t block_offset() const { return offset; }

 private:
  std::unique_ptr<util::WritableFile> output;
  uint64_t offset;
};

// The same framing into a growable byte buffer (used where the owner writes
// the bytes to its segment itself). Appending cannot fail.
class LogBufferWriter {
 public:
  // existing_length: bytes of the log that precede the buffer's contents.
  explicit LogBufferWriter(uint64_t existing_length = 0);

  void add_record(std::string_view payload);

  const std::string& buffer() const { return bytes; }
  // Hands the framed bytes over and leaves the buffer empty; block_offset is
  // kept, so further records continue the same log.
  std::string take_buffer();
  // The same, continuing in `fresh` (emptied; its capacity is kept), so an
  // owner can recycle buffers instead of growing a new one every time.
  std::string exchange_buffer(std::string fresh);
  uint64_t block_offset() const { return offset; }

 private:
  std::string bytes;
  uint64_t offset;
};

}  // namespace quorvane::engine::wal
