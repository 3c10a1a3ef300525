#include "engine/format/internal_key.h"

#include <chrono>

#include "util/coding.h"
#include "util/error.h"

namespace quorvane::engine {

std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::Put: return "Put";
    case ValueType::Delete: return "Delete";
    case ValueType::Merge: return "Merge";
    case ValueType::PutWithTTL: return "PutWithTTL";
  }
  return "Invalid";
}

void append_internal_key(std::string* dst, std::string_view user_key, SequenceNumber sequence, ValueType type) {
  dst->reserve(dst->size() + user_key.size() + kInternalKeyTrailerSize);
  dst->append(user_key);
  util::put_fixed64_be(dst, pack_trailer(sequence, type));
}

std::string make_internal_key(std::string_view user_key, SequenceNumber sequence, ValueType type) {
  std::string out;
  append_internal_key(&out, user_key, sequence, type);
  return out;
}

DbResult<ParsedInternalKey> parse_internal_key(std::string_view key) {
  if (key.size() < kInternalKeyTrailerSize) return std::unexpected(DbError::corruption("internal key too short"));
  uint8_t type = static_cast<uint8_t>(key.back());
  if (type >= 4) return std::unexpected(DbError::corruption("invalid value type"));
  uint64_t trailer = util::decode_fixed64_be(key.data() + key.size() - kInternalKeyTrailerSize);
  return ParsedInternalKey{key.substr(0, key.size() - kInternalKeyTrailerSize), (~trailer) >> 8,
                           static_cast<ValueType>(type)};
}

std::string encode_stored_value(ValueType type, std::string_view value, uint64_t expire_at) {
  std::string out;
  switch (type) {
    case ValueType::Put:
      out.assign(value);
      break;
    case ValueType::PutWithTTL:
      util::put_fixed64(&out, expire_at);
      out.append(value);
      break;
    case ValueType::Merge:
      util::put_fixed64(&out, 0);
      out.append(value);
      break;
    case ValueType::Delete:
      break;
  }
  return out;
}

uint64_t now_unix_ms() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto secs = static_cast<uint64_t>(ns / 1'000'000'000);
  auto sub = static_cast<uint64_t>(ns % 1'000'000'000);
  return secs * 1000 + sub / 1'000'000;
}

std::optional<std::string> decode_value_at(ValueType type, std::string_view stored, uint64_t now_ms) {
  switch (type) {
    case ValueType::Put:
      return std::string(stored);
    case ValueType::PutWithTTL: {
      if (stored.size() < 8) return std::nullopt;
      uint64_t expire_at = util::decode_fixed64(stored.data());
      if (expire_at != 0 && now_ms >= expire_at) return std::nullopt;
      return std::string(stored.substr(8));
    }
    default:
      return stored.size() >= 8 ? std::string(stored.substr(8)) : std::string(stored);
  }
}

std::optional<std::string> decode_value(ValueType type, std::string_view stored) {
  return decode_value_at(type, stored, now_unix_ms());
}

namespace {
inline int compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
}  // namespace

int compare_internal_keys(std::string_view a, std::string_view b) {
  QV_INVARIANT(a.size() >= kInternalKeyTrailerSize && b.size() >= kInternalKeyTrailerSize &&
                   static_cast<uint8_t>(a.back()) < 4 && static_cast<uint8_t>(b.back()) < 4,
               "compare_internal_keys on a key that does not parse");
  int c = compare_bytes(a.substr(0, a.size() - 8), b.substr(0, b.size() - 8));
  if (c != 0) return c;
  uint64_t ta = util::decode_fixed64_be(a.data() + a.size() - 8);
  uint64_t tb = util::decode_fixed64_be(b.data() + b.size() - 8);
  uint64_t seq_a = (~ta) >> 8, seq_b = (~tb) >> 8;
  if (seq_a != seq_b) return seq_a > seq_b ? -1 : 1;
  uint8_t type_a = static_cast<uint8_t>(ta), type_b = static_cast<uint8_t>(tb);
  if (type_a != type_b) return type_a > type_b ? -1 : 1;
  return 0;
}

int compare_table_keys(std::string_view a, std::string_view b) {
  if (a.size() < kInternalKeyTrailerSize || b.size() < kInternalKeyTrailerSize) return compare_bytes(a, b);
  int c = compare_bytes(a.substr(0, a.size() - 8), b.substr(0, b.size() - 8));
  if (c != 0) return c;
  uint64_t ta = util::decode_fixed64_be(a.data() + a.size() - 8);
  uint64_t tb = util::decode_fixed64_be(b.data() + b.size() - 8);
  return ta < tb ? -1 : (ta > tb ? 1 : 0);
}

}  // namespace quorvane::engine
