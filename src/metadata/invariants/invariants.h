// Registry invariants: checks that the parts of the registry agree.
//
// Nothing is repaired and nothing is refused: the checks make drift visible
// in the log and in the gauge quorvane_metadata_registry_invariant_violations
// (label `invariant`). The six invariants:
//   inv1 every graph index has its column family ("g:" + name) and a shard of it
//   inv2 column_families and cf_id_to_name describe one one-to-one mapping
//   inv3 every shard's column family is registered
//   inv4 no data node holds a "g:"/"t:" column family the registry lacks
//        (found by the node statistics path, reported here)
//   inv5 the shards of each column family cover the key space without gap
//        or overlap
//   inv6 every partitioned graph index has consistent partition records
//
// Thread safety: collect_invariant_violations reads a state its caller keeps
// unchanged; the reports touch only the log and the gauge, both safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/state/metadata_state.h"

namespace quorvane::metadata::invariants {

enum class InvariantId : uint8_t { Inv1 = 0, Inv2, Inv3, Inv4, Inv5, Inv6 };
inline constexpr size_t kInvariantCount = 6;

// "inv1" .. "inv6": printed in messages and used as the gauge label.
std::string_view invariant_name(InvariantId id);

struct InvariantViolation {
  std::string subject;  // what the violation is about
  std::string detail;   // the full message
  InvariantId invariant = InvariantId::Inv1;
  bool operator==(const InvariantViolation&) const = default;
};

// Every violation of inv1, inv2, inv3, inv5 and inv6, in that order. Pure.
std::vector<InvariantViolation> collect_invariant_violations(const state::MetadataState& s);

// Logs each violation (warn), sets the gauge of every invariant (inv4 only
// when publish_inv4) to its count, and logs the summary line.
void report_invariant_violations(const std::vector<InvariantViolation>& violations, std::string_view context,
                                 bool publish_inv4);

// Logs the inv4 violations, sets the inv4 gauge to their count (0 included)
// and logs the summary line when there is at least one.
void report_orphan_cf_violations(const std::vector<InvariantViolation>& violations, std::string_view context);

// The value last reported for an invariant in the process gauge
// quorvane_metadata_registry_invariant_violations{invariant=...} (0 before
// any report).
int64_t invariant_gauge_value(InvariantId id);

}  // namespace quorvane::metadata::invariants
