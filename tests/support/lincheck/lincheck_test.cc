#include "support/lincheck/lincheck.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/error.h"

namespace quorvane::support::lincheck {
namespace {

using OpId = History::OpId;

// ------------------------------------------------------------------------
// Independent oracles, written without the checker's event list or memo
// layout, used to validate its answers.

// The register's sequential rule, restated: the state after `op`, or nothing
// when `op` could not have returned what it recorded in `state`.
std::optional<Value> step_register(const Value& state, const Operation& op) {
  bool unknown = op.outcome == Outcome::indeterminate;
  if (!unknown && op.result.observed && *op.result.observed != state) return std::nullopt;
  switch (op.call.kind) {
    case OpKind::get:
      return state;
    case OpKind::put:
      return op.call.value;
    case OpKind::compare_and_set:
      if (state == op.call.expected) {
        if (!unknown && !op.result.applied) return std::nullopt;
        return op.call.value;
      }
      if (!unknown && op.result.applied) return std::nullopt;
      return state;
  }
  return std::nullopt;
}

bool checked(const Operation& op) {
  if (op.outcome == Outcome::failed) return false;
  return !(op.outcome == Outcome::indeterminate && op.call.kind == OpKind::get);
}

Value initial_of(const CheckOptions& options, const std::string& key) {
  auto it = options.initial.find(key);
  return it == options.initial.end() ? Value{} : it->second;
}

// A witness order is valid when it holds every checked operation of its key
// once, respects real-time order, and replays with every recorded result.
::testing::AssertionResult witness_valid(const History& history, const KeyReport& report,
                                         const CheckOptions& options = {}) {
  const auto& ops = history.operations();
  std::set<OpId> expected;
  for (OpId id = 0; id < ops.size(); ++id) {
    if (ops[id].call.key == report.key && checked(ops[id])) expected.insert(id);
  }
  std::set<OpId> seen(report.order.begin(), report.order.end());
  if (seen != expected || seen.size() != report.order.size()) {
    return ::testing::AssertionFailure() << "witness does not hold each operation of the key once";
  }
  Value state = initial_of(options, report.key);
  for (std::size_t i = 0; i < report.order.size(); ++i) {
    const Operation& op = ops[report.order[i]];
    for (std::size_t j = i + 1; j < report.order.size(); ++j) {
      const Operation& later = ops[report.order[j]];
      if (later.ret && *later.ret < op.invoke) {
        return ::testing::AssertionFailure()
               << describe(history, report.order[j]) << " placed after "
               << describe(history, report.order[i]) << " which it precedes";
      }
    }
    auto next = step_register(state, op);
    if (!next) {
      return ::testing::AssertionFailure() << describe(history, report.order[i]) << " fails in replay";
    }
    state = *next;
  }
  return ::testing::AssertionSuccess();
}

// Exhaustive search over every order of every subset of a key's operations
// that contains all ok ones; indeterminate writes may be left out (never
// applied). Only for small histories.
bool brute_force_linearizable(const History& history, const CheckOptions& options = {}) {
  std::map<std::string, std::vector<OpId>> by_key;
  const auto& ops = history.operations();
  for (OpId id = 0; id < ops.size(); ++id) {
    if (checked(ops[id])) by_key[ops[id].call.key].push_back(id);
  }
  for (const auto& [key, ids] : by_key) {
    const std::size_t n = ids.size();
    std::set<std::pair<std::uint32_t, Value>> dead;
    std::function<bool(std::uint32_t, const Value&)> explore = [&](std::uint32_t used, const Value& state) {
      bool all_ok_used = true;
      for (std::size_t i = 0; i < n; ++i) {
        if (!(used >> i & 1) && ops[ids[i]].outcome == Outcome::ok) all_ok_used = false;
      }
      if (all_ok_used) return true;
      if (dead.contains({used, state})) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (used >> i & 1) continue;
        const Operation& op = ops[ids[i]];
        bool blocked = false;
        for (std::size_t j = 0; j < n && !blocked; ++j) {
          const Operation& other = ops[ids[j]];
          blocked = !(used >> j & 1) && j != i && other.ret && *other.ret < op.invoke &&
                    other.outcome == Outcome::ok;
        }
        if (blocked) continue;
        auto next = step_register(state, op);
        if (next && explore(used | (1u << i), *next)) return true;
      }
      dead.insert({used, state});
      return false;
    };
    if (n > 20) ADD_FAILURE() << "history too large for the exhaustive oracle";
    if (!explore(0, initial_of(options, key))) return false;
  }
  return true;
}

// ------------------------------------------------------------------------
// Hand-made histories.

struct Case {
  const char* name;
  std::function<void(History&)> build;
  Verdict expected;
  std::map<std::string, Value> initial = {};
};

const Value a = "a";
const Value b = "b";
const Value c = "c";
const Value none = std::nullopt;

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"empty", [](History&) {}, Verdict::linearizable},
      {"sequential writes and reads",
       [](History& h) {
         h.ok(1, Call::get("k"), 0, 1, Result::read(none));
         h.ok(1, Call::put("k", a), 2, 3);
         h.ok(2, Call::get("k"), 4, 5, Result::read(a));
         h.ok(1, Call::put("k", b), 6, 7);
         h.ok(2, Call::get("k"), 8, 9, Result::read(b));
         h.ok(2, Call::del("k"), 10, 11);
         h.ok(1, Call::get("k"), 12, 13, Result::read(none));
       },
       Verdict::linearizable},
      {"stale read after a newer write completed",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1);
         h.ok(2, Call::put("k", b), 2, 3);
         h.ok(3, Call::get("k"), 4, 5, Result::read(a));
       },
       Verdict::not_linearizable},
      {"overlapping writes, later read sees the first",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 10);
         h.ok(2, Call::put("k", b), 1, 9);
         h.ok(3, Call::get("k"), 11, 12, Result::read(a));
       },
       Verdict::linearizable},
      {"overlapping writes, later read sees the second",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 10);
         h.ok(2, Call::put("k", b), 1, 9);
         h.ok(3, Call::get("k"), 11, 12, Result::read(b));
       },
       Verdict::linearizable},
      {"overlapping writes, readers disagree on the winner",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 10);
         h.ok(2, Call::put("k", b), 1, 9);
         h.ok(3, Call::get("k"), 11, 12, Result::read(a));
         h.ok(4, Call::get("k"), 13, 14, Result::read(b));
       },
       Verdict::not_linearizable},
      {"reads during a write may flip once",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 10);
         h.ok(2, Call::get("k"), 1, 2, Result::read(none));
         h.ok(2, Call::get("k"), 3, 4, Result::read(a));
         h.ok(3, Call::get("k"), 3, 6, Result::read(a));
       },
       Verdict::linearizable},
      {"reads during a write flip back",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 10);
         h.ok(2, Call::get("k"), 1, 2, Result::read(a));
         h.ok(2, Call::get("k"), 3, 4, Result::read(none));
       },
       Verdict::not_linearizable},
      {"acknowledged write lost",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1);
         h.ok(2, Call::get("k"), 2, 3, Result::read(none));
       },
       Verdict::not_linearizable},
      {"acknowledged write lost, initial value seen again",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1);
         h.ok(2, Call::get("k"), 2, 3, Result::read(c));
       },
       Verdict::not_linearizable,
       {{"k", c}}},
      {"initial value read", [](History& h) { h.ok(1, Call::get("k"), 0, 1, Result::read(c)); },
       Verdict::linearizable, {{"k", c}}},
      {"absent key read as a value", [](History& h) { h.ok(1, Call::get("k"), 0, 1, Result::read(c)); },
       Verdict::not_linearizable},
      {"touching intervals overlap",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 5);
         h.ok(2, Call::get("k"), 5, 6, Result::read(none));
       },
       Verdict::linearizable},
      {"strictly later read must see the write",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 5);
         h.ok(2, Call::get("k"), 6, 7, Result::read(none));
       },
       Verdict::not_linearizable},
      {"indeterminate write appears much later",
       [](History& h) {
         h.indeterminate(1, Call::put("k", a), 0);
         h.ok(2, Call::get("k"), 5, 6, Result::read(none));
         h.ok(2, Call::get("k"), 50, 51, Result::read(none));
         h.ok(3, Call::get("k"), 100, 101, Result::read(a));
       },
       Verdict::linearizable},
      {"indeterminate write never appears",
       [](History& h) {
         h.indeterminate(1, Call::put("k", a), 0);
         h.ok(2, Call::get("k"), 5, 6, Result::read(none));
         h.ok(3, Call::get("k"), 100, 101, Result::read(none));
       },
       Verdict::linearizable},
      {"indeterminate write appears then vanishes",
       [](History& h) {
         h.indeterminate(1, Call::put("k", a), 0);
         h.ok(2, Call::get("k"), 5, 6, Result::read(a));
         h.ok(3, Call::get("k"), 7, 8, Result::read(none));
       },
       Verdict::not_linearizable},
      {"indeterminate write seen before its invocation",
       [](History& h) {
         h.ok(2, Call::get("k"), 0, 1, Result::read(a));
         h.indeterminate(1, Call::put("k", a), 2);
       },
       Verdict::not_linearizable},
      {"indeterminate write lands after a later acknowledged one",
       [](History& h) {
         h.indeterminate(1, Call::put("k", a), 0);
         h.ok(2, Call::put("k", b), 10, 11);
         h.ok(3, Call::get("k"), 12, 13, Result::read(b));
         h.ok(3, Call::get("k"), 14, 15, Result::read(a));
       },
       Verdict::linearizable},
      {"indeterminate read says nothing",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1);
         h.indeterminate(2, Call::get("k"), 2);
       },
       Verdict::linearizable},
      {"failed write observed",
       [](History& h) {
         h.failed(1, Call::put("k", a), 0, 1);
         h.ok(2, Call::get("k"), 2, 3, Result::read(a));
       },
       Verdict::not_linearizable},
      {"failed write observed while it was in flight",
       [](History& h) {
         h.failed(1, Call::put("k", a), 0, 10);
         h.ok(2, Call::get("k"), 2, 3, Result::read(a));
       },
       Verdict::not_linearizable},
      {"failed write not observed",
       [](History& h) {
         h.failed(1, Call::put("k", a), 0, 1);
         h.ok(2, Call::get("k"), 2, 3, Result::read(none));
       },
       Verdict::linearizable},
      {"put-if-absent races: one wins",
       [](History& h) {
         h.ok(1, Call::put_if_absent("k", "a"), 0, 10, Result::applied_write());
         h.ok(2, Call::put_if_absent("k", "b"), 0, 10, Result::rejected());
         h.ok(3, Call::get("k"), 11, 12, Result::read(a));
       },
       Verdict::linearizable},
      {"put-if-absent races: both win",
       [](History& h) {
         h.ok(1, Call::put_if_absent("k", "a"), 0, 10, Result::applied_write());
         h.ok(2, Call::put_if_absent("k", "b"), 0, 10, Result::applied_write());
       },
       Verdict::not_linearizable},
      {"put-if-absent races: both lose on an absent key",
       [](History& h) {
         h.ok(1, Call::put_if_absent("k", "a"), 0, 10, Result::rejected());
         h.ok(2, Call::put_if_absent("k", "b"), 0, 10, Result::rejected());
       },
       Verdict::not_linearizable},
      {"put-if-absent winner contradicts the read",
       [](History& h) {
         h.ok(1, Call::put_if_absent("k", "a"), 0, 10, Result::applied_write());
         h.ok(2, Call::put_if_absent("k", "b"), 0, 10, Result::rejected());
         h.ok(3, Call::get("k"), 11, 12, Result::read(b));
       },
       Verdict::not_linearizable},
      {"put-if-equals chain",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1);
         h.ok(1, Call::put_if_equals("k", "a", "b"), 2, 3, Result::applied_write());
         h.ok(2, Call::put_if_equals("k", "a", "c"), 4, 5, Result::rejected_seeing(b));
         h.ok(2, Call::put_if_equals("k", "b", "c"), 6, 7, Result::applied_write());
         h.ok(3, Call::get("k"), 8, 9, Result::read(c));
       },
       Verdict::linearizable},
      {"two sequential compare-and-sets from the same value both apply",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1);
         h.ok(1, Call::put_if_equals("k", "a", "b"), 2, 3, Result::applied_write());
         h.ok(2, Call::put_if_equals("k", "a", "c"), 4, 5, Result::applied_write());
       },
       Verdict::not_linearizable},
      {"compare-and-set rejected although the value matched",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1);
         h.ok(2, Call::put_if_equals("k", "a", "b"), 2, 3, Result::rejected());
       },
       Verdict::not_linearizable},
      {"compare-and-set rejection reports a value never there",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1);
         h.ok(2, Call::put_if_equals("k", "b", "c"), 2, 3, Result::rejected_seeing(c));
       },
       Verdict::not_linearizable},
      {"delete-if-equals applied",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1);
         h.ok(2, Call::delete_if_equals("k", "a"), 2, 3, Result::applied_write());
         h.ok(3, Call::get("k"), 4, 5, Result::read(none));
       },
       Verdict::linearizable},
      {"delete-if-equals applied but the value stays",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1);
         h.ok(2, Call::delete_if_equals("k", "a"), 2, 3, Result::applied_write());
         h.ok(3, Call::get("k"), 4, 5, Result::read(a));
       },
       Verdict::not_linearizable},
      {"put reports the value it replaced",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1, Result::written_over(none));
         h.ok(2, Call::put("k", b), 2, 3, Result::written_over(a));
       },
       Verdict::linearizable},
      {"put reports a previous value that was already gone",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1);
         h.ok(2, Call::put("k", b), 2, 3, Result::written_over(none));
       },
       Verdict::not_linearizable},
      {"indeterminate compare-and-set applies later",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1);
         h.indeterminate(2, Call::put_if_equals("k", "a", "b"), 2);
         h.ok(3, Call::get("k"), 5, 6, Result::read(a));
         h.ok(3, Call::get("k"), 7, 8, Result::read(b));
       },
       Verdict::linearizable},
      {"indeterminate compare-and-set whose condition never held is seen",
       [](History& h) {
         h.ok(1, Call::put("k", a), 0, 1);
         h.indeterminate(2, Call::put_if_equals("k", "c", "b"), 2);
         h.ok(3, Call::get("k"), 5, 6, Result::read(b));
       },
       Verdict::not_linearizable},
      {"keys are independent: a stale read on one key",
       [](History& h) {
         h.ok(1, Call::put("x", a), 0, 1);
         h.ok(1, Call::put("y", a), 0, 1);
         h.ok(2, Call::put("y", b), 2, 3);
         h.ok(3, Call::get("x"), 4, 5, Result::read(a));
         h.ok(3, Call::get("y"), 4, 5, Result::read(a));
       },
       Verdict::not_linearizable},
      {"keys are independent: a value written to another key",
       [](History& h) {
         h.ok(1, Call::put("x", a), 0, 1);
         h.ok(2, Call::get("y"), 2, 3, Result::read(a));
       },
       Verdict::not_linearizable},
  };
  return all;
}

class HandMade : public ::testing::TestWithParam<Case> {};

TEST_P(HandMade, VerdictMatchesExpectationAndOracle) {
  const Case& tc = GetParam();
  History history;
  tc.build(history);
  CheckOptions options;
  options.initial = tc.initial;
  CheckResult result = check(history, options);

  EXPECT_EQ(result.verdict, tc.expected) << result.explanation;
  EXPECT_EQ(brute_force_linearizable(history, options), tc.expected == Verdict::linearizable);
  EXPECT_EQ(result.explanation.empty(), tc.expected == Verdict::linearizable) << result.explanation;
  for (const KeyReport& report : result.keys) {
    if (report.verdict == Verdict::linearizable) {
      EXPECT_TRUE(witness_valid(history, report, options)) << report.key;
      EXPECT_FALSE(report.unplaced.has_value());
    } else {
      ASSERT_TRUE(report.unplaced.has_value()) << report.key;
      EXPECT_EQ(history.operations()[*report.unplaced].call.key, report.key);
      EXPECT_NE(result.explanation.find(describe(history, *report.unplaced)), std::string::npos)
          << result.explanation;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Histories, HandMade, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

TEST(Lincheck, ReportsOnlyTheFailingKey) {
  History h;
  h.ok(1, Call::put("x", a), 0, 1);
  h.ok(2, Call::get("x"), 2, 3, Result::read(a));
  h.ok(1, Call::put("y", a), 0, 1);
  h.ok(2, Call::get("y"), 2, 3, Result::read(none));
  CheckResult result = check(h);
  ASSERT_EQ(result.keys.size(), 2u);
  EXPECT_EQ(result.keys[0].key, "x");
  EXPECT_EQ(result.keys[0].verdict, Verdict::linearizable);
  EXPECT_EQ(result.keys[1].key, "y");
  EXPECT_EQ(result.keys[1].verdict, Verdict::not_linearizable);
  EXPECT_EQ(result.keys[1].unplaced, OpId{3});
  EXPECT_EQ(result.explanation.find("key \"x\""), std::string::npos) << result.explanation;
}

TEST(Lincheck, ExplanationNamesPrefixAndUnplacedOperation) {
  History h;
  h.ok(1, Call::put("k", a), 0, 1);
  h.ok(2, Call::put("k", b), 2, 3);
  h.indeterminate(4, Call::put_if_equals("k", "x", "y"), 3);
  h.ok(3, Call::get("k"), 4, 5, Result::read(a));
  CheckResult result = check(h);
  ASSERT_EQ(result.verdict, Verdict::not_linearizable);
  ASSERT_EQ(result.keys.size(), 1u);
  // The indeterminate write's condition never holds, so it is never worth
  // placing; the stale read fits nowhere after the two writes.
  EXPECT_EQ(result.keys[0].order, (std::vector<OpId>{0, 1}));
  EXPECT_EQ(result.keys[0].unplaced, OpId{3});
  EXPECT_EQ(result.explanation,
            "key \"k\": not linearizable after 5 search steps (4 operations)\n"
            "  longest linearizable prefix (2 operations), leaving Some(\"b\"):\n"
            "    #0 client 1 put \"k\" = \"a\" [0, 1] ok\n"
            "    #1 client 2 put \"k\" = \"b\" [2, 3] ok\n"
            "  cannot be placed next: #3 client 3 get \"k\" [4, 5] ok -> Some(\"a\")\n");
}

TEST(Lincheck, DescribesEachKindOfOperation) {
  History h;
  h.ok(1, Call::get("k"), 0, 1, Result::read(none));
  h.ok(2, Call::del("k"), 2, 3, Result::written_over(a));
  h.ok(3, Call::put_if_absent("k", "v"), 4, 5, Result::rejected_seeing(b));
  h.indeterminate(4, Call::delete_if_equals("k", "v"), 6);
  h.failed(5, Call::put("k", c), 7, 9);
  EXPECT_EQ(describe(h, 0), "#0 client 1 get \"k\" [0, 1] ok -> None");
  EXPECT_EQ(describe(h, 1), "#1 client 2 delete \"k\" [2, 3] ok, previous Some(\"a\")");
  EXPECT_EQ(describe(h, 2),
            "#2 client 3 compare-and-set \"k\" if None then Some(\"v\") [4, 5] ok rejected, previous "
            "Some(\"b\")");
  EXPECT_EQ(describe(h, 3),
            "#3 client 4 compare-and-set \"k\" if Some(\"v\") then None [6, ...] indeterminate");
  EXPECT_EQ(describe(h, 4), "#4 client 5 put \"k\" = \"c\" [7, 9] failed");
}

TEST(Lincheck, StepBudgetGivesUnknownInsteadOfSearchingOn) {
  // Many concurrent writes and a read of a value none of them wrote: proving
  // this wrong means trying every subset of the writes.
  History h;
  for (int i = 0; i < 24; ++i) h.ok(i, Call::put("k", fmt::format("v{}", i)), 0, 100);
  h.ok(99, Call::get("k"), 50, 60, Result::read("never"));
  CheckOptions options;
  options.step_budget = 5000;
  CheckResult result = check(h, options);
  EXPECT_EQ(result.verdict, Verdict::unknown);
  ASSERT_EQ(result.keys.size(), 1u);
  EXPECT_EQ(result.keys[0].steps, 5000u);
  EXPECT_NE(result.explanation.find("step budget exhausted"), std::string::npos) << result.explanation;

  // An unknown key does not hide a definite violation on another one.
  h.ok(1, Call::put("j", a), 200, 201);
  h.ok(2, Call::get("j"), 202, 203, Result::read(none));
  EXPECT_EQ(check(h, options).verdict, Verdict::not_linearizable);
}

TEST(Lincheck, IncrementalRecordingMatchesWholeOperations) {
  History live;
  auto w1 = live.invoke(1, Call::put("k", a), 0);
  auto r1 = live.invoke(2, Call::get("k"), 1);
  auto w2 = live.invoke(3, Call::put("k", b), 2);
  auto w3 = live.invoke(4, Call::put_if_absent("k", "c"), 2);
  live.complete(r1, 3, Result::read(a));
  live.complete(w1, 4);
  live.fail(w3, 5);
  // w2 never completes: indeterminate.
  auto r2 = live.invoke(2, Call::get("k"), 6);
  live.complete(r2, 7, Result::read(b));

  const auto& ops = live.operations();
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[w1].outcome, Outcome::ok);
  EXPECT_EQ(ops[w1].ret, Time{4});
  EXPECT_EQ(ops[w2].outcome, Outcome::indeterminate);
  EXPECT_FALSE(ops[w2].ret.has_value());
  EXPECT_EQ(ops[w3].outcome, Outcome::failed);
  EXPECT_EQ(ops[r1].result.observed, std::optional<Value>(a));
  EXPECT_EQ(check(live).verdict, Verdict::linearizable);

  // The indeterminate write cannot have been undone by the failed one.
  auto r3 = live.invoke(2, Call::get("k"), 8);
  live.complete(r3, 9, Result::read(c));
  EXPECT_EQ(check(live).verdict, Verdict::not_linearizable);
}

TEST(Lincheck, RecordingMisuseIsRefused) {
  struct Misuse {
    const char* name;
    std::function<void(History&)> act;
  };
  const std::vector<Misuse> misuses = {
      {"completed twice",
       [](History& h) {
         auto id = h.invoke(1, Call::put("k", a), 0);
         h.complete(id, 1);
         h.complete(id, 2);
       }},
      {"failed after completing",
       [](History& h) {
         auto id = h.invoke(1, Call::put("k", a), 0);
         h.complete(id, 1);
         h.fail(id, 2);
       }},
      {"returns before it was invoked", [](History& h) { h.ok(1, Call::put("k", a), 5, 4); }},
      {"fails before it was invoked", [](History& h) { h.failed(1, Call::put("k", a), 5, 4); }},
      {"get without the value read", [](History& h) { h.ok(1, Call::get("k"), 0, 1); }},
      {"plain put rejected", [](History& h) { h.ok(1, Call::put("k", a), 0, 1, Result::rejected()); }},
      {"unknown operation", [](History& h) { h.complete(7, 1); }},
  };
  for (const Misuse& m : misuses) {
    History h;
    EXPECT_THROW(m.act(h), util::InvariantViolation) << m.name;
  }
}

// ------------------------------------------------------------------------
// Randomized histories from real sequential executions.

struct GenOptions {
  int clients = 3;
  int keys = 1;
  int ops = 10;
  int max_latency = 6;  // both before and after the moment an op takes effect
  bool report_previous = true;
};

// Clients each issue one operation at a time; every operation takes effect at
// one instant inside its interval (indeterminate ones at any later instant,
// or never), and results come from running them in that order against a
// plain map. The history is therefore linearizable by construction.
History generate(std::mt19937_64& rng, const GenOptions& g) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  auto value = [&]() -> Value {
    int v = pick(5);
    return v == 0 ? Value{} : Value{fmt::format("v{}", v)};
  };
  struct Planned {
    std::uint64_t client;
    Call call;
    Time invoke;
    Time ret;
    Time effect;
    Outcome outcome;
    bool takes_effect;
  };
  std::vector<Planned> plan;
  std::vector<Time> free_at(g.clients, 0);
  for (int i = 0; i < g.ops; ++i) {
    int client = pick(g.clients);
    std::string key = fmt::format("k{}", pick(g.keys));
    Call call;
    switch (pick(6)) {
      case 0:
      case 1:
        call = Call::get(key);
        break;
      case 2:
      case 3:
        call = Call::put(key, value());
        break;
      case 4:
        call = Call::compare_and_set(key, value(), value());
        break;
      default:
        call = Call::del(key);
        break;
    }
    Time invoke = free_at[client] + pick(3);
    Time effect = invoke + pick(g.max_latency + 1);
    Time ret = effect + pick(g.max_latency + 1);
    Outcome outcome = Outcome::ok;
    bool takes_effect = true;
    int roll = pick(20);
    if (roll < 2) {
      outcome = Outcome::failed;
      takes_effect = false;
    } else if (roll < 5) {
      outcome = Outcome::indeterminate;
      takes_effect = pick(2) == 0;
      effect = invoke + pick(8 * g.max_latency + 1);  // possibly long after the client moved on
      ret = invoke + g.max_latency;                    // the client's timeout
    }
    free_at[client] = ret + 1;
    plan.push_back({static_cast<std::uint64_t>(client), call, invoke, ret, effect, outcome, takes_effect});
  }

  // Run the effects in time order against a plain map to learn the results.
  std::vector<std::size_t> by_effect(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) by_effect[i] = i;
  std::stable_sort(by_effect.begin(), by_effect.end(),
                   [&](std::size_t x, std::size_t y) { return plan[x].effect < plan[y].effect; });
  std::map<std::string, std::string> store;
  std::vector<Result> results(plan.size());
  for (std::size_t i : by_effect) {
    const Planned& p = plan[i];
    if (!p.takes_effect) continue;
    auto it = store.find(p.call.key);
    Value current = it == store.end() ? Value{} : Value{it->second};
    Result r;
    bool writes = p.call.kind == OpKind::put;
    if (p.call.kind == OpKind::get) {
      r = Result::read(current);
    } else if (p.call.kind == OpKind::compare_and_set) {
      writes = current == p.call.expected;
      r.applied = writes;
    }
    if (p.call.kind != OpKind::get && g.report_previous && pick(2) == 0) r.observed = current;
    if (writes) {
      if (p.call.value) {
        store[p.call.key] = *p.call.value;
      } else {
        store.erase(p.call.key);
      }
    }
    results[i] = r;
  }

  History h;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Planned& p = plan[i];
    switch (p.outcome) {
      case Outcome::ok:
        h.ok(p.client, p.call, p.invoke, p.ret, results[i]);
        break;
      case Outcome::failed:
        h.failed(p.client, p.call, p.invoke, p.ret);
        break;
      case Outcome::indeterminate:
        h.indeterminate(p.client, p.call, p.invoke);
        break;
    }
  }
  return h;
}

History rebuild(const std::vector<Operation>& ops);

// Changes one recorded result of an ok operation, so that the history
// usually stops being linearizable. Returns false when nothing can change.
bool mutate(std::mt19937_64& rng, History& h, const Value& replacement) {
  std::vector<Operation> ops = h.operations();
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].outcome == Outcome::ok && (ops[i].call.kind != OpKind::put || ops[i].result.observed)) {
      candidates.push_back(i);
    }
  }
  if (candidates.empty()) return false;
  Operation& op = ops[candidates[rng() % candidates.size()]];
  if (op.call.kind == OpKind::compare_and_set && (!op.result.observed || rng() % 2 == 0)) {
    op.result.applied = !op.result.applied;
  } else {
    op.result.observed =
        op.result.observed == std::optional<Value>(replacement) ? Value{"v9"} : replacement;
  }
  h = rebuild(ops);
  return true;
}

History rebuild(const std::vector<Operation>& ops) {
  History out;
  for (const Operation& o : ops) {
    switch (o.outcome) {
      case Outcome::ok:
        out.ok(o.client, o.call, o.invoke, *o.ret, o.result);
        break;
      case Outcome::failed:
        out.failed(o.client, o.call, o.invoke, *o.ret);
        break;
      case Outcome::indeterminate:
        out.indeterminate(o.client, o.call, o.invoke);
        break;
    }
  }
  return out;
}

std::string dump(const History& h) {
  std::string out;
  for (OpId id = 0; id < h.size(); ++id) out += describe(h, id) + "\n";
  return out;
}

TEST(LincheckRandom, SmallHistoriesAgreeWithExhaustiveSearch) {
  int generated_rejected = 0;
  int mutated_rejected = 0;
  int mutated = 0;
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    std::mt19937_64 rng(seed);
    GenOptions g;
    g.clients = 2 + static_cast<int>(seed % 3);
    g.keys = 1 + static_cast<int>(seed % 2);
    g.ops = 6 + static_cast<int>(seed % 9);
    History h = generate(rng, g);
    CheckResult result = check(h);
    ASSERT_EQ(result.verdict, Verdict::linearizable)
        << "seed " << seed << "\n" << dump(h) << result.explanation;
    for (const KeyReport& report : result.keys) {
      ASSERT_TRUE(witness_valid(h, report)) << "seed " << seed << "\n" << dump(h);
    }
    generated_rejected += result.verdict != Verdict::linearizable;

    Value replacement = rng() % 3 == 0 ? Value{} : Value{fmt::format("v{}", rng() % 5 + 1)};
    if (!mutate(rng, h, replacement)) continue;
    ++mutated;
    CheckResult after = check(h);
    ASSERT_NE(after.verdict, Verdict::unknown) << "seed " << seed;
    ASSERT_EQ(after.verdict == Verdict::linearizable, brute_force_linearizable(h))
        << "seed " << seed << "\n" << dump(h) << after.explanation;
    if (after.verdict == Verdict::linearizable) {
      for (const KeyReport& report : after.keys) {
        ASSERT_TRUE(witness_valid(h, report)) << "seed " << seed << "\n" << dump(h);
      }
    }
    mutated_rejected += after.verdict == Verdict::not_linearizable;
  }
  EXPECT_EQ(generated_rejected, 0);
  // A changed result can happen to be consistent with another order, but
  // most are not; a checker that accepted everything would fail here.
  EXPECT_GT(mutated, 2500);
  EXPECT_GT(mutated_rejected, mutated / 2) << mutated_rejected << " of " << mutated;
}

TEST(LincheckRandom, LargeHistoriesAreAcceptedAndForeignValuesRejected) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    std::mt19937_64 rng(seed * 7919);
    GenOptions g;
    g.clients = 8;
    g.keys = 2;
    g.ops = 400;
    g.max_latency = 12;
    History h = generate(rng, g);
    CheckResult result = check(h);
    ASSERT_EQ(result.verdict, Verdict::linearizable)
        << "seed " << seed << "\n" << dump(h) << result.explanation;
    for (const KeyReport& report : result.keys) {
      ASSERT_TRUE(witness_valid(h, report)) << "seed " << seed;
    }

    // A read that returns a value no operation ever wrote can never be
    // explained.
    std::vector<Operation> ops = h.operations();
    std::vector<std::size_t> reads;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].outcome == Outcome::ok && ops[i].call.kind == OpKind::get) reads.push_back(i);
    }
    ASSERT_FALSE(reads.empty());
    ops[reads[rng() % reads.size()]].result.observed = Value{"written-by-nobody"};
    History bad = rebuild(ops);
    CheckResult after = check(bad);
    EXPECT_EQ(after.verdict, Verdict::not_linearizable) << "seed " << seed;
  }
}

}  // namespace
}  // namespace quorvane::support::lincheck
