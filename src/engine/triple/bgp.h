// Join order of a basic graph pattern: the list of triple patterns of one
// triple query that share variables, for example (?person, knows, ?friend)
// and (?friend, livesIn, Paris).
//
// The order is greedy so that every lookup is as selective as possible and
// every join shares a variable with what came before: at each step the
// unplaced pattern with the most fixed positions goes next, a fixed position
// being a constant or a variable bound by a pattern placed earlier. On equal
// scores a pattern that shares a variable with the placed ones wins; on a
// further tie the lower index wins.
//
// Pure: no I/O, no shared state; safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace quorvane::engine::triple {

// A variable position: the triple store gives each distinct variable name
// one id.
struct PatternVar {
  uint64_t id = 0;
  bool operator==(const PatternVar&) const = default;
};

// A constant position: a term bound to its term id (subject, predicate) or a
// bound resource (object). Plain-value objects never reach the orderer.
struct PatternConst {
  uint64_t term_id = 0;
  bool operator==(const PatternConst&) const = default;
};

using PatternTerm = std::variant<PatternVar, PatternConst>;

struct TriplePattern {
  PatternTerm subject;
  PatternTerm predicate;
  PatternTerm object;
};

// Indexes of the patterns in evaluation order; always a permutation of
// 0 .. patterns.size() - 1. Quadratic in the number of patterns, which is
// fine for the handful a query carries.
std::vector<size_t> order_bgp_patterns(std::span<const TriplePattern> patterns);

}  // namespace quorvane::engine::triple
