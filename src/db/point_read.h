// The per-key fold of a point read: entries of one user key arrive newest
// first; Merge operands are collected (expired ones dropped), the first Put
// or live PutWithTTL becomes the base and ends the fold, a Delete or an
// expired PutWithTTL ends it without a base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_types.h"
#include "engine/format/internal_key.h"

namespace quorvane::db {

class PointReadAccumulator {
 public:
  // Feeds one entry (value type and stored value); true once no older entry
  // is needed.
  bool push(engine::ValueType type, std::string_view stored, uint64_t now_ms);
  bool settled() const { return done; }

  // The read result (see the resolution rules in point_read.cc).
  std::optional<std::string> resolve(std::string_view key, const MergeOperator* merge) const;

 private:
  bool done = false;
  bool deleted_first = false;  // a Delete or expired TTL ended the fold before any operand
  std::optional<std::string> base;
  std::vector<std::string> operands;  // newest first
};

}  // namespace quorvane::db
