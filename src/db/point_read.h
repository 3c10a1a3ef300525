// The per-key fold of a point read: entries of one user key arrive newest
// first; Merge operands are collected (expired ones dropped), the first Put
// or live PutWithTTL becomes the base and ends the fold, a Delete or an
// expired PutWithTTL ends it without a base. The fold itself is compaction's
// CompactionAccumulator, so reads and compaction agree on every value.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_types.h"
#include "engine/format/internal_key.h"
#include "engine/version/compaction/compaction_accumulator.h"

namespace quorvane::db {

class PointReadAccumulator {
 public:
  PointReadAccumulator() = default;
  // The fold reads the clock through this object: never copied or moved.
  PointReadAccumulator(const PointReadAccumulator&) = delete;
  PointReadAccumulator& operator=(const PointReadAccumulator&) = delete;

  // Feeds one entry (value type and stored value); true once no older entry
  // is needed.
  bool push(engine::ValueType type, std::string_view stored, uint64_t now_ms);
  bool settled() const { return done; }

  // The read result: the full value (Value) or the folded operands (Merged);
  // nothing for every other outcome of the fold.
  std::optional<std::string> resolve(std::string_view key, const MergeOperator* merge) const;

 private:
  uint64_t now = 0;
  bool done = false;
  engine::version::compaction::CompactionAccumulator fold{
      std::string(), {}, std::numeric_limits<uint64_t>::max(), [this] { return now; }};
};

}  // namespace quorvane::db
