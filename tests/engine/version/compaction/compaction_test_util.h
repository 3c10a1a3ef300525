// Helpers shared by the compaction tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/db_types.h"
#include "engine/format/internal_key.h"
#include "engine/version/compaction/compaction_accumulator.h"
#include "util/coding.h"

namespace quorvane::engine::version::compaction::testing {

// Merge results read oldest to newest: base+o1+o2 where o1 is older.
class ConcatMerge final : public db::MergeOperator {
 public:
  std::optional<std::string> full_merge(std::string_view, std::optional<std::string_view> base,
                                        const std::vector<std::string>& operands) const override {
    std::string out(base.value_or(std::string_view()));
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) out += "+" + *it;
    return out;
  }
  std::optional<std::string> partial_merge(std::string_view, std::string_view newer,
                                           std::string_view older) const override {
    return std::string(older) + "+" + std::string(newer);
  }
};

// An operator that can never fold.
class RefusingMerge final : public db::MergeOperator {
 public:
  std::optional<std::string> full_merge(std::string_view, std::optional<std::string_view>,
                                        const std::vector<std::string>&) const override {
    return std::nullopt;
  }
  std::optional<std::string> partial_merge(std::string_view, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

inline std::string with_expiry(uint64_t expire_at, std::string_view payload) {
  std::string out;
  util::put_fixed64(&out, expire_at);
  out.append(payload);
  return out;
}

struct Written {
  std::string user_key;
  uint64_t seq = 0;
  ValueType type = ValueType::Put;
  std::string value;
  bool operator==(const Written&) const = default;
};

inline std::string debug_string(const Written& w) {
  return fmt::format("{}@{}:{}={}", w.user_key, w.seq, value_type_name(w.type), w.value);
}

// Collects what a flush writes; can fail on demand.
class VectorSink final : public EntrySink {
 public:
  DbResult<void> add(std::string_view key, std::string_view value) override {
    if (fail) return std::unexpected(DbError::invalid_key_order("Keys must be added in order"));
    raw.emplace_back(std::string(key), std::string(value));
    auto parsed = parse_internal_key(key);
    entries.push_back(Written{std::string(parsed->user_key), parsed->sequence, parsed->type, std::string(value)});
    return {};
  }
  std::vector<Written> entries;
  std::vector<std::pair<std::string, std::string>> raw;
  bool fail = false;
};

}  // namespace quorvane::engine::version::compaction::testing
