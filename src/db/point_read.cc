#include "db/point_read.h"

#include "util/coding.h"

namespace quorvane::db {

using engine::ValueType;

bool PointReadAccumulator::push(ValueType type, std::string_view stored, uint64_t now_ms) {
  if (done) return true;
  auto expired = [&] {
    if (stored.size() < 8) return false;
    const uint64_t expire_at = util::decode_fixed64(stored.data());
    return expire_at != 0 && now_ms >= expire_at;
  };
  auto payload = [&] { return stored.size() < 8 ? stored : stored.substr(8); };
  switch (type) {
    case ValueType::Merge:
      if (!expired()) operands.emplace_back(payload());
      return false;
    case ValueType::Put:
      base.emplace(stored);
      break;
    case ValueType::PutWithTTL:
      if (expired()) {
        deleted_first = operands.empty();
      } else {
        base.emplace(payload());
      }
      break;
    case ValueType::Delete:
      deleted_first = operands.empty();
      break;
  }
  done = true;
  return true;
}

// Resolution:
//   deleted before any operand      -> none
//   base, no operands               -> base
//   base and operands               -> full_merge (none without operator or on failure)
//   nothing                         -> none
//   one operand, no base            -> the operand
//   several operands, no base       -> partial_merge folded from the newest
std::optional<std::string> PointReadAccumulator::resolve(std::string_view key, const MergeOperator* merge) const {
  if (deleted_first) return std::nullopt;
  if (base) {
    if (operands.empty()) return base;
    if (merge == nullptr) return std::nullopt;
    return merge->full_merge(key, *base, operands);
  }
  if (operands.empty()) return std::nullopt;
  if (operands.size() == 1) return operands.front();
  if (merge == nullptr) return std::nullopt;
  std::string value = operands.front();
  for (size_t i = 1; i < operands.size(); ++i) {
    auto merged = merge->partial_merge(key, value, operands[i]);
    if (!merged) return std::nullopt;
    value = std::move(*merged);
  }
  return value;
}

}  // namespace quorvane::db
