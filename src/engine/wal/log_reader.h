// LogReader: reads the records of a block-framed log (see log_format.h) from
// the start of a file, stopping at damage.
//
// Contract:
//  1. read_record() returns the next complete record, std::nullopt when no
//     record follows, or DbError Corruption("read error") when the file
//     cannot be read (the operating system's error is not kept).
//  2. After std::nullopt, the owner inspects:
//     - stopped(): reading ended for good, at damage (bad checksum,
//       impossible type, fragment past its block, MIDDLE/LAST without FIRST,
//       zero header inside a fragmented record) or at end of file inside a
//       fragmented record. Every later call returns std::nullopt.
//     - valid_after_stop(): a fragment with a correct checksum lies after the
//       point of stopping, i.e. the damage is interior, not a torn tail.
//     - last_record_end(): file offset just past the last record returned.
//     A clean end of file leaves stopped() clear; a later call continues
//     where the last one ended, so records appended meanwhile are returned.
//  3. Records returned before a stop stay valid.
//
// Thread safety: none; a reader belongs to the thread replaying the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/format/db_error.h"
#include "engine/wal/log_format.h"
#include "util/fs.h"

namespace quorvane::engine::wal {

class LogReader {
 public:
  explicit LogReader(std::unique_ptr<util::SequentialFile> file);

  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  [[nodiscard]] DbResult<std::optional<std::string>> read_record();

  bool stopped() const { return is_stopped; }
  bool valid_after_stop() const { return has_valid_after_stop; }
  uint64_t last_record_end() const { return record_end; }

 private:
  enum class Fill { Data, EndOfFile, ReadError };

  // Moves to the next block and reads it into the block buffer.
  Fill read_next_block();
  // True when a fragment with a correct checksum starts at pos of the block.
  bool valid_fragment_at(uint64_t pos) const;
  // Looks for any valid fragment from block_pos onwards (consumes the file).
  bool scan_for_valid_fragment();
  // Records damage: sets stopped and valid_after_stop, drops the record in
  // progress.
  void stop_at_damage();

  std::unique_ptr<util::SequentialFile> input;
  std::unique_ptr<char[]> block;
  uint64_t block_len = 0;
  uint64_t block_pos = 0;
  uint64_t block_start = 0;
  std::string assembly;
  bool in_fragment = false;
  uint64_t record_end = 0;
  bool is_stopped = false;
  bool has_valid_after_stop = false;
};

}  // namespace quorvane::engine::wal
