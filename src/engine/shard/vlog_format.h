// Byte layouts of the value log: segment records, the 15-byte handle that a
// database row holds instead of a vector payload, and segment file names.
//
// Segment file: records back to back from offset 0, no header, footer or
// padding. Every number is little-endian. One record (n payload bytes):
//
//   +--------+--------+------------+-------+-------------+-------+
//   | length |   id   | generation | count |   payload   |  crc  |
//   |  u32   |  u64   |    u64     |  u16  |   n bytes   |  u32  |
//   +--------+--------+------------+-------+-------------+-------+
//   0        4        12           20      22            22+n    26+n
//
//   length = n + 22 (the bytes after the length field), count = n / 4 (the
//   payload is count 32-bit floats), crc = CRC-32 (IEEE, as zlib computes
//   it) of the payload bytes only.
//
// Handle (15 bytes), the row value that names a record:
//
//   +------+------------+-------+-------+
//   | 0xFD | generation | count |  crc  |
//   |  u8  |    u64     |  u16  |  u32  |
//   +------+------------+-------+-------+
//   0      1            9       11      15
//
// A row value is a handle exactly when it is 15 bytes long and begins with
// 0xFD; a vector value is a multiple of 4 bytes long, so it never is one. The
// record is found by the node id (from the row's key) and the generation.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvane::engine::shard {

inline constexpr size_t kVlogRecordHeaderBytes = 22;  // length, id, generation, count
inline constexpr size_t kVlogRecordOverheadBytes = 26;  // header and crc
inline constexpr uint32_t kVlogMinRecordLength = 22;     // the length field of an empty payload
inline constexpr size_t kVlogMaxPayloadBytes = 65535u * 4u;  // 262,140: what the count field can describe
inline constexpr size_t kVlogHandleBytes = 15;
inline constexpr uint8_t kVlogHandleTag = 0xFD;

// Errors of the value log that are not plain operating-system errors. They
// travel as std::error_code like every I/O error of the file layer.
enum class VlogErrc {
  // A positioned read hit end of file before the buffer was full.
  unexpected_eof = 1,
  // The payload is longer than a record's count field can describe; the
  // caller keeps such a value inline.
  payload_too_large = 2,
  // The payload is not whole 32-bit floats.
  payload_not_floats = 3,
};

const std::error_category& vlog_category();
std::error_code make_error_code(VlogErrc e);

// The handle's fields; also what Vlog::append returns.
struct VlogHandle {
  uint64_t generation = 0;
  uint16_t count = 0;
  uint32_t crc = 0;

  bool operator==(const VlogHandle&) const = default;

  std::string encode() const;
  // Nullopt unless `value` is exactly 15 bytes beginning with 0xFD.
  static std::optional<VlogHandle> decode(std::string_view value);
};

// True when a row value is a handle (15 bytes, tag 0xFD).
bool is_vlog_handle(std::string_view value);

// CRC-32 of a payload, as stored in records and handles.
uint32_t vlog_payload_crc(std::string_view payload);

// Appends one complete record to `out`. The payload must be whole floats
// and at most kVlogMaxPayloadBytes (a broken invariant otherwise: callers
// check with validate_vlog_payload first).
void encode_vlog_record(std::string* out, uint64_t id, uint64_t generation, std::string_view payload, uint32_t crc);

// Ok, or VlogErrc::payload_too_large / payload_not_floats.
std::error_code validate_vlog_payload(std::string_view payload);

// One record found by a scan of a segment image.
struct VlogScannedRecord {
  uint64_t offset = 0;  // where the record starts
  uint64_t id = 0;
  uint64_t generation = 0;
  uint16_t count = 0;
  uint32_t size = 0;    // bytes the record occupies (count * 4 + 26)
};

// Decodes the record at `offset` of a segment image. Nullopt when fewer than
// 4 bytes remain, the length is below 22, the record passes the end, the
// length disagrees with the count, or the stored crc is not the payload's.
std::optional<VlogScannedRecord> decode_vlog_record_at(std::string_view segment, uint64_t offset);

// The payload bytes as floats, 4 little-endian bytes each.
std::vector<float> vlog_payload_floats(std::string_view payload);
// The floats as payload bytes, 4 little-endian bytes each.
std::string vlog_floats_payload(const std::vector<float>& floats);

// "000017.vlog": the number zero-padded to six digits (longer numbers in full).
std::string vlog_segment_name(uint32_t segment);
// "000017.vlog.tmp": the name a garbage-collection copy is written under.
std::string vlog_temp_segment_name(uint32_t segment);

// Classifies a directory entry of a value-log directory.
struct VlogDirEntry {
  enum class Kind { segment, temp_copy, other } kind = Kind::other;
  uint32_t segment = 0;  // for Kind::segment
};
// "<decimal>.vlog" with an optional leading "+" whose number fits u32 is a
// segment; a name ending in ".vlog.tmp" is a temporary copy; anything else
// is ignored.
VlogDirEntry classify_vlog_dir_entry(std::string_view name);

}  // namespace quorvane::engine::shard

template <>
struct std::is_error_code_enum<quorvane::engine::shard::VlogErrc> : std::true_type {};
