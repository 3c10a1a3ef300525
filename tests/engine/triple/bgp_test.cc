#include "engine/triple/bgp.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::engine::triple {
namespace {

using ::testing::ElementsAreArray;

// Terms are written as "?n" for variable n and "cN" for constant term N.
PatternTerm term(const std::string& text) {
  uint64_t n = std::stoull(text.substr(1));
  if (text[0] == '?') return PatternVar{n};
  return PatternConst{n};
}

TriplePattern pat(const std::string& s, const std::string& p, const std::string& o) {
  return TriplePattern{term(s), term(p), term(o)};
}

struct OrderCase {
  const char* name;
  std::vector<TriplePattern> patterns;
  std::vector<size_t> expected;
};

class OrderBgpPatterns : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderBgpPatterns, GivesExpectedOrder) {
  const OrderCase& c = GetParam();
  EXPECT_THAT(order_bgp_patterns(c.patterns), ElementsAreArray(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrderBgpPatterns,
    ::testing::Values(
        OrderCase{"Empty", {}, {}},
        OrderCase{"Single", {pat("?1", "c1", "?2")}, {0}},
        // (?x, p1, ?y), (s1, p2, ?x), (?y, p3, ?z): scores 1, 2, 1 first; then
        // pattern 0 shares ?x and scores 2.
        OrderCase{"WorkedExample",
                  {pat("?1", "c1", "?2"), pat("c10", "c2", "?1"), pat("?2", "c3", "?3")},
                  {1, 0, 2}},
        OrderCase{"AllConstantsKeepRequestOrder",
                  {pat("c1", "c2", "c3"), pat("c4", "c5", "c6"), pat("c7", "c8", "c9")},
                  {0, 1, 2}},
        // After pattern 0 binds ?1, patterns 1 and 2 both score 1; only the
        // later one (2) is connected, so it is taken before 1.
        OrderCase{"EqualScoreConnectedLaterWins",
                  {pat("c1", "c2", "?1"), pat("?5", "c3", "?6"), pat("?1", "?7", "?8")},
                  {0, 2, 1}},
        // (?a, ?a, ?a) once ?a is bound scores 3 and beats a two-constant pattern.
        OrderCase{"RepeatedVariableCountsPerPosition",
                  {pat("c1", "c2", "?1"), pat("c3", "c4", "?9"), pat("?1", "?1", "?1")},
                  {0, 2, 1}},
        // A pattern whose variables appear nowhere else goes first when its
        // constants outscore the rest ...
        OrderCase{"IsolatedPatternFirstWhenMostSelective",
                  {pat("?1", "c1", "?2"), pat("c5", "c6", "?9"), pat("?2", "c2", "?3")},
                  {1, 0, 2}},
        // ... and last otherwise: once a chain starts, its connected
        // patterns outscore the isolated one.
        OrderCase{"IsolatedPatternLastAfterChain",
                  {pat("c1", "c2", "?1"), pat("?7", "c3", "?8"), pat("?1", "c4", "?2"),
                   pat("?2", "c5", "?3")},
                  {0, 2, 3, 1}},
        // Among equally connected candidates the lower index wins.
        OrderCase{"TieOfConnectedTakesLowerIndex",
                  {pat("c1", "c2", "?1"), pat("?1", "c3", "?2"), pat("?1", "c4", "?3")},
                  {0, 1, 2}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// Checks the greedy rule itself on random inputs: the order is a permutation
// and every chosen pattern is at least as good as every one passed over.
TEST(OrderBgpPatternsProperty, EveryStepTakesTheBestRemainingPattern) {
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    size_t n = rng() % 7;
    std::vector<TriplePattern> patterns;
    auto random_term = [&]() -> PatternTerm {
      if (rng() % 3 == 0) return PatternConst{rng() % 5};
      return PatternVar{rng() % 4};
    };
    for (size_t i = 0; i < n; ++i) patterns.push_back({random_term(), random_term(), random_term()});

    std::vector<size_t> order = order_bgp_patterns(patterns);
    std::vector<size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<size_t> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    ASSERT_EQ(sorted, identity) << "round " << round;

    std::vector<uint64_t> bound;
    auto rank = [&](size_t i) {
      int score = 0;
      bool connected = false;
      for (const PatternTerm* t : {&patterns[i].subject, &patterns[i].predicate, &patterns[i].object}) {
        if (std::holds_alternative<PatternConst>(*t)) {
          ++score;
        } else if (std::find(bound.begin(), bound.end(), std::get<PatternVar>(*t).id) != bound.end()) {
          ++score;
          connected = true;
        }
      }
      return std::pair{score, connected};
    };
    for (size_t step = 0; step < n; ++step) {
      size_t chosen = order[step];
      auto chosen_rank = rank(chosen);
      for (size_t later = step + 1; later < n; ++later) {
        size_t other = order[later];
        auto other_rank = rank(other);
        ASSERT_FALSE(other_rank > chosen_rank) << "round " << round << " step " << step;
        if (other_rank == chosen_rank) {
          ASSERT_LT(chosen, other) << "round " << round << " step " << step;
        }
      }
      for (const PatternTerm* t : {&patterns[chosen].subject, &patterns[chosen].predicate, &patterns[chosen].object}) {
        if (const auto* v = std::get_if<PatternVar>(t)) bound.push_back(v->id);
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::engine::triple
