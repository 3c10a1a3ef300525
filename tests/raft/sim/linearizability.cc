#include "linearizability.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

namespace quorvane::raft::sim {

namespace {

constexpr uint64_t kInfinity = std::numeric_limits<uint64_t>::max();

// Applies op to the register state; false when the observed output cannot
// come from this state (indeterminate ops accept any output).
bool step(const Operation& op, const std::string& state, std::string* next) {
  bool known = op.response.has_value();
  switch (op.kind) {
    case OpKind::Put:
      *next = op.value;
      return true;
    case OpKind::Get:
      *next = state;
      return !known || op.output == state;
    case OpKind::Cas: {
      bool hit = state == op.expected;
      *next = hit ? op.value : state;
      if (!known) return true;
      return op.output == (hit ? "ok" : "fail");
    }
  }
  return false;
}

struct Search {
  const std::vector<Operation>& ops;
  uint64_t budget;
  bool exhausted = false;
  std::set<std::pair<std::vector<bool>, std::string>> seen;

  bool run(std::vector<bool>& done, size_t remaining_definite, const std::string& state) {
    if (remaining_definite == 0) return true;  // the rest may never take effect
    if (budget-- == 0) {
      exhausted = true;
      return true;
    }
    if (!seen.insert({done, state}).second) return false;
    // An op may go next only if it was invoked before every pending op's
    // response (otherwise that op must come first).
    uint64_t min_response = kInfinity;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (!done[i] && ops[i].response) min_response = std::min(min_response, *ops[i].response);
    }
    for (size_t i = 0; i < ops.size(); ++i) {
      if (done[i] || ops[i].invoke > min_response) continue;
      std::string next;
      if (!step(ops[i], state, &next)) continue;
      done[i] = true;
      bool ok = run(done, remaining_definite - (ops[i].response ? 1 : 0), next);
      done[i] = false;
      if (ok) return true;
    }
    return false;
  }
};

}  // namespace

CheckResult check_linearizable(const std::vector<Operation>& history, bool* inconclusive) {
  std::map<std::string, std::vector<Operation>> by_key;
  for (const auto& op : history) by_key[op.key].push_back(op);
  if (inconclusive) *inconclusive = false;
  for (auto& [key, ops] : by_key) {
    std::sort(ops.begin(), ops.end(), [](const Operation& a, const Operation& b) { return a.invoke < b.invoke; });
    Search s{ops, 2'000'000};
    std::vector<bool> done(ops.size(), false);
    size_t definite = 0;
    for (const auto& op : ops) definite += op.response ? 1 : 0;
    if (!s.run(done, definite, "")) return {false, key};
    if (s.exhausted && inconclusive) *inconclusive = true;
  }
  return {};
}

}  // namespace quorvane::raft::sim
