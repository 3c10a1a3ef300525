#include "db/point_read.h"

namespace quorvane::db {

using engine::ValueType;
namespace fold = engine::version::compaction::fold;

bool PointReadAccumulator::push(ValueType type, std::string_view stored, uint64_t now_ms) {
  if (done) return true;
  now = now_ms;
  // Reads never sit at the base level: tombstones are always honoured.
  done = fold.push({{}, 0, type}, stored, false);
  return done;
}

std::optional<std::string> PointReadAccumulator::resolve(std::string_view key, const MergeOperator* merge) const {
  auto result = fold.resolve_for(key, merge, false);
  if (auto* v = std::get_if<fold::Value>(&result)) return std::move(v->bytes);
  if (auto* m = std::get_if<fold::Merged>(&result)) return std::move(m->bytes);
  return std::nullopt;
}

}  // namespace quorvane::db
