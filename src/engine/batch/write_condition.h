// WriteCondition: the test a conditional batch entry (COND_PUT, COND_DELETE)
// carries. Evaluated by the conditional write paths of the database; this file
// only holds the value and its byte form.
//
// Encoded form (little-endian): tag u8, payload length u32, payload.
//   1 IfAbsent               no payload
//   2 IfExists               no payload
//   3 IfValueEquals          the expected bytes
//   4 IfSeqEquals            u64 expected sequence (length exactly 8)
//   5 IfReadSetUnchanged     u32 count, then per item: u32 cf_id, u64 seq,
//                            u32 key length, key (payload used up exactly)
//   6 IfAbsentAndGuardBelow  u32 guard_cf_id, u64 bound, u32 key length,
//                            guard_key (length exactly 16 + key length)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/format/column_family.h"

namespace quorvane::engine::batch {

struct ReadSetItem {
  ColumnFamilyId cf_id = 0;
  uint64_t seq = 0;
  std::string key;
  bool operator==(const ReadSetItem&) const = default;
};

struct IfAbsent {
  bool operator==(const IfAbsent&) const = default;
};
struct IfExists {
  bool operator==(const IfExists&) const = default;
};
struct IfValueEquals {
  std::string expected;
  bool operator==(const IfValueEquals&) const = default;
};
struct IfSeqEquals {
  uint64_t expected = 0;
  bool operator==(const IfSeqEquals&) const = default;
};
struct IfReadSetUnchanged {
  std::vector<ReadSetItem> items;
  bool operator==(const IfReadSetUnchanged&) const = default;
};
struct IfAbsentAndGuardBelow {
  ColumnFamilyId guard_cf_id = 0;
  uint64_t bound = 0;
  std::string guard_key;
  bool operator==(const IfAbsentAndGuardBelow&) const = default;
};

struct WriteCondition {
  using Variant =
      std::variant<IfAbsent, IfExists, IfValueEquals, IfSeqEquals, IfReadSetUnchanged, IfAbsentAndGuardBelow>;
  Variant test;

  WriteCondition() = default;
  template <typename T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, WriteCondition>)
  WriteCondition(T&& t) : test(std::forward<T>(t)) {}

  // The tag byte, 1 to 6.
  uint8_t tag() const { return static_cast<uint8_t>(test.index() + 1); }
  // Length of the payload as encoded.
  uint32_t payload_len() const;

  // Appends tag, payload length and payload.
  void encode(std::string* out) const;
  // Reads one condition from the front of bytes; the second value is the
  // consumed length (5 + payload length). Nothing when malformed.
  static std::optional<std::pair<WriteCondition, size_t>> decode(std::string_view bytes);

  bool operator==(const WriteCondition&) const = default;
};

}  // namespace quorvane::engine::batch
