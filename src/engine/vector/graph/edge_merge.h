// The merge operator of stored neighbour lists.
//
// A neighbour list row is u32 count n then n u64 ids (little-endian); a
// merge operand is a run of delta records: 1 add (type, u64 id), 2 remove
// (type, u64 id), 3 weighted add (type, u64 id, f32 weight; lower is
// better). Parsing stops at an unknown type or a record that does not fit.
//
// The store hands operands newest first; the fold applies them oldest
// first, so full_merge walks the list backwards and partial_merge puts the
// older operand's records before the newer one's.
//
// Two forms: the graph form (role-1 keys of graph column families, a cap
// per family id with a default) and the fixed form (keys whose byte 8 is 35
// or 36, one cap). A cap of 0 means no limit. Other keys pass through: the
// existing value is kept and the operands are dropped. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db_types.h"

namespace quorvane::engine::vector::graph {

// Lenient read: fewer than 4 bytes is empty; a count beyond the ids present
// reads the complete ids present.
std::vector<uint64_t> decode_neighbour_list(std::string_view value);
std::string encode_neighbour_list(const std::vector<uint64_t>& ids);

// Operand builders for writers and tests.
std::string edge_add_operand(uint64_t id);
std::string edge_remove_operand(uint64_t id);
std::string edge_add_weighted_operand(uint64_t id, float weight);

// The fold of operands (oldest first) onto an existing list, capped.
std::string fold_edge_deltas(std::optional<std::string_view> existing, const std::vector<std::string_view>& operands,
                             uint64_t cap);

class EdgeMergeOperator final : public db::MergeOperator {
 public:
  // Graph form.
  explicit EdgeMergeOperator(uint64_t default_cap);
  // Fixed form (the causal-graph edge rows).
  static std::shared_ptr<EdgeMergeOperator> fixed(uint64_t cap);

  std::optional<std::string> full_merge(std::string_view key, std::optional<std::string_view> base,
                                        const std::vector<std::string>& operands) const override;
  std::optional<std::string> partial_merge(std::string_view key, std::string_view newer,
                                           std::string_view older) const override;
  // Graph form: the cap of one family; fixed form: no effect.
  void set_family_cap(uint32_t family, uint64_t cap);

  // The cap for an eligible key, nullopt when the key is not eligible.
  std::optional<uint64_t> cap_for(std::string_view key) const;

 private:
  struct FixedTag {};
  EdgeMergeOperator(FixedTag, uint64_t cap);

  bool is_fixed = false;
  uint64_t default_cap = 0;
  mutable std::shared_mutex caps_mutex;
  std::unordered_map<uint32_t, uint64_t> family_caps;
};

}  // namespace quorvane::engine::vector::graph
