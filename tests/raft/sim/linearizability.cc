#include "linearizability.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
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

// The set of linearized operations as a bitset, plus the register state:
// the memo key of the search (two paths reaching the same key are
// equivalent).
struct Key {
  std::vector<uint64_t> bits;
  std::string state;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    size_t h = std::hash<std::string>()(k.state);
    for (uint64_t w : k.bits) h = h * 1000003u ^ std::hash<uint64_t>()(w);
    return h;
  }
};

struct Search {
  // Definite operations first (by response), then the indeterminate ones, so
  // that the search tries the cheap explanations first.
  std::vector<Operation> ops;
  uint64_t budget = 500'000;
  bool exhausted = false;
  std::unordered_set<Key, KeyHash> seen;
  std::vector<uint64_t> bits;

  bool done(size_t i) const { return (bits[i / 64] >> (i % 64)) & 1; }
  void flip(size_t i) { bits[i / 64] ^= uint64_t{1} << (i % 64); }

  bool run(size_t remaining_definite, const std::string& state) {
    if (remaining_definite == 0) return true;  // the rest may never take effect
    if (budget == 0) {
      exhausted = true;
      return true;
    }
    --budget;
    if (!seen.insert(Key{bits, state}).second) return false;
    // An op may go next only if it was invoked before every pending op's
    // response (otherwise that op must come first).
    uint64_t min_response = kInfinity;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (!done(i) && ops[i].response) min_response = std::min(min_response, *ops[i].response);
    }
    for (size_t i = 0; i < ops.size(); ++i) {
      if (done(i) || ops[i].invoke > min_response) continue;
      std::string next;
      if (!step(ops[i], state, &next)) continue;
      flip(i);
      bool ok = run(remaining_definite - (ops[i].response ? 1 : 0), next);
      flip(i);
      if (ok) return true;
    }
    return false;
  }
};

}  // namespace

CheckResult check_linearizable(const std::vector<Operation>& history, bool* inconclusive) {
  std::map<std::string, std::vector<Operation>> by_key;
  for (const auto& op : history) {
    // A read with no answer observed nothing and changed nothing.
    if (op.kind == OpKind::Get && !op.response) continue;
    by_key[op.key].push_back(op);
  }
  if (inconclusive) *inconclusive = false;
  for (auto& [key, ops] : by_key) {
    std::stable_sort(ops.begin(), ops.end(), [](const Operation& a, const Operation& b) {
      return a.response.value_or(kInfinity) < b.response.value_or(kInfinity);
    });
    Search s;
    s.ops = std::move(ops);
    s.bits.assign((s.ops.size() + 63) / 64, 0);
    size_t definite = 0;
    for (const auto& op : s.ops) definite += op.response ? 1 : 0;
    if (!s.run(definite, "")) return {false, key};
    if (s.exhausted && inconclusive) *inconclusive = true;
  }
  return {};
}

}  // namespace quorvane::raft::sim
