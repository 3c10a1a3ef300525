// The internal key and the stored value: how a user key travels with its
// sequence number and value type, and how a stored value becomes what a
// reader sees. Memtables, table files, reads, flush and compaction use these
// definitions and nothing else.
//
// InternalKey = user key ++ trailer (8 bytes): big-endian
// ((~sequence) << 8 | type), so sequences are limited to 56 bits and a newer
// entry (higher sequence) has the smaller trailer.
//
// Stored value by type:
//   Put         the value
//   PutWithTTL  expire_at (u64 LE, Unix ms; 0 = never) ++ value
//   Merge       u64 LE prefix (written as 0) ++ operand
//   Delete      empty
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/format/db_error.h"

namespace quorvane::engine {

using SequenceNumber = uint64_t;
constexpr SequenceNumber kMaxSequenceNumber = (uint64_t{1} << 56) - 1;
constexpr size_t kInternalKeyTrailerSize = 8;

enum class ValueType : uint8_t { Put = 0, Delete = 1, Merge = 2, PutWithTTL = 3 };

// "Put", "Delete", "Merge", "PutWithTTL".
std::string_view value_type_name(ValueType type);

struct ParsedInternalKey {
  std::string_view user_key;  // a view into the parsed bytes
  SequenceNumber sequence = 0;
  ValueType type = ValueType::Put;
};

// The 8-byte trailer as a number: ((~sequence) << 8) | type.
inline uint64_t pack_trailer(SequenceNumber sequence, ValueType type) {
  return ((~sequence) << 8) | static_cast<uint8_t>(type);
}

// Appends user_key and the trailer to dst.
void append_internal_key(std::string* dst, std::string_view user_key, SequenceNumber sequence, ValueType type);
std::string make_internal_key(std::string_view user_key, SequenceNumber sequence, ValueType type);

// Corruption("internal key too short") below 8 bytes;
// Corruption("invalid value type") when the last byte is 4 or more.
[[nodiscard]] DbResult<ParsedInternalKey> parse_internal_key(std::string_view key);

// The user-key part of a stored key: without its last 8 bytes when it has 8
// or more, else the whole key (what block lookups compare).
inline std::string_view extract_user_key(std::string_view key) {
  return key.size() >= kInternalKeyTrailerSize ? key.substr(0, key.size() - kInternalKeyTrailerSize) : key;
}

// Stored-value encodings of the write path.
std::string encode_stored_value(ValueType type, std::string_view value, uint64_t expire_at = 0);

// Current Unix time in milliseconds (truncating), as decode_value reads it.
uint64_t now_unix_ms();

// The value a reader sees, or nullopt when the entry has expired. now_ms
// defaults to the system clock.
std::optional<std::string> decode_value(ValueType type, std::string_view stored);
std::optional<std::string> decode_value_at(ValueType type, std::string_view stored, uint64_t now_ms);

// Engine order (memtables, merging iterators): user key bytewise, then higher
// sequence first, then higher type first. A key that does not parse is a
// broken invariant.
int compare_internal_keys(std::string_view a, std::string_view b);

// Table order (inside table files): keys shorter than 8 bytes compare whole;
// else user key bytewise, then the trailers as big-endian u64, smaller first.
int compare_table_keys(std::string_view a, std::string_view b);

}  // namespace quorvane::engine
