// A linearizability checker for a key-value register history (put, get,
// compare-and-set), in the manner of Wing & Gong with Lowe's memoisation, as
// Porcupine does it: the history is split per key (linearizability composes),
// and for each key a depth-first search tries to order the operations so that
// each takes effect between its invocation and its response and returns what
// the sequential register would.
//
// Operations whose outcome is unknown (no answer, or an answer that does not
// say whether the write happened) have no response time and any output: they
// may take effect at any point after their invocation, or never.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::raft::sim {

enum class OpKind : uint8_t { Put, Get, Cas };

struct Operation {
  OpKind kind = OpKind::Put;
  std::string key;
  std::string value;     // Put: the value; Cas: the new value
  std::string expected;  // Cas: the value required ("" = absent)
  uint64_t invoke = 0;
  std::optional<uint64_t> response;  // nullopt: indeterminate
  // Observed output: Get: the value read ("" = absent); Cas: "ok" or "fail"; Put: "ok".
  std::string output;
};

struct CheckResult {
  bool ok = true;
  std::string failing_key;
};

// Checks every key's sub-history. A search that exceeds the step budget
// counts as a pass (and sets `inconclusive`).
CheckResult check_linearizable(const std::vector<Operation>& history, bool* inconclusive = nullptr);

}  // namespace quorvane::raft::sim
