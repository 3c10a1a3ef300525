// The block framing shared by every append-only log of the system: the
// database write-ahead log, the MANIFEST and the Raft write-ahead log.
//
// A log file is a sequence of 32768-byte blocks (the last may be shorter).
// A block holds fragments back to back; a fragment is a 7-byte header and its
// payload, and no header ever straddles a block boundary:
//
//   +----------+--------+------+----------------------+
//   | crc32c   | length | type | payload (length B)   |
//   | u32 LE   | u16 LE | u8   |                      |
//   +----------+--------+------+----------------------+
//
//   crc32c: CRC-32C of the type byte followed by the payload, stored unmasked.
//   type:   1 FULL, 2 FIRST, 3 MIDDLE, 4 LAST.
//
// A block tail of 0 to 6 bytes is filled with zeros and skipped by readers.
// An all-zero header is a zero-filled area, not a fragment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane::engine::wal {

inline constexpr uint64_t LOG_BLOCK_SIZE = 32768;
inline constexpr uint64_t LOG_HEADER_SIZE = 7;
inline constexpr uint64_t LOG_MAX_FRAGMENT_PAYLOAD = LOG_BLOCK_SIZE - LOG_HEADER_SIZE;  // 32761

enum class LogRecordType : uint8_t {
  FULL = 1,
  FIRST = 2,
  MIDDLE = 3,
  LAST = 4,
};

inline constexpr uint8_t LOG_MAX_RECORD_TYPE = 4;

}  // namespace quorvane::engine::wal
