// Linearizability checker for key-value histories recorded by tests.
//
// The model
// ---------
// Every key is an independent register holding either a value or nothing
// (absent). An operation acts on one key and is one of:
//
//   get                        reads the register
//   put(value)                 writes it unconditionally (value None: delete)
//   compare_and_set(e, value)  writes `value` only if the register holds `e`
//                              (e None: "only if absent")
//
// put-if-absent, put-if-equals and delete-if-equals are compare_and_set with
// None as the expected or the new value (see the Call factories).
//
// Each operation has an invocation time and, unless its outcome is unknown, a
// return time. Times are plain integers on any clock (virtual ticks of a
// simulator or real nanoseconds) as long as one clock is used for the whole
// history. Operation A precedes B in real time only when A.ret < B.invoke:
// equal times count as overlapping, so a recorder that stamps two events with
// the same tick never forces an order that did not exist.
//
// Outcomes:
//   ok             the operation took effect exactly once, somewhere between
//                  its invocation and its return, with the recorded result
//                  (the value read; for compare_and_set whether it applied;
//                  optionally the previous value, when the API reports it).
//   failed         the operation definitely did not take effect (rejected
//                  before proposal, refused by a leader that never appended
//                  it). It is left out of the check.
//   indeterminate  the caller cannot know (timeout, leader lost mid-flight,
//                  client crashed). The write may take effect at any point
//                  after its invocation, however late, or never; its result
//                  is unknown. An indeterminate get says nothing and is left
//                  out.
//
// A history is linearizable when, for every key, its ok and indeterminate
// operations can be put in one sequence that respects real-time order, in
// which every ok operation returns what it recorded, and in which
// indeterminate operations may be placed anywhere after their invocation
// (placing one last means "never took effect").
//
// The search
// ----------
// Keys are checked separately (linearizability is compositional). For each
// key the checker runs the Wing-Gong backtracking search over the list of
// call and return events, with Lowe's memo of (set of linearized
// operations, register value) pairs, so an interleaving reached twice is
// explored once. A few pruning rules that never change the verdict keep it
// small: reads (and rejected conditions) are placed as soon as they fit,
// without branching; an indeterminate write, which may always be postponed
// past everything, is placed only where it changes the value, identical
// ones in invocation order; and a configuration that applied more of them
// than a dead one (same ok operations, same value) is dead too. The search
// is bounded by a step budget per key; when it is spent the
// verdict is `unknown`, never a hang.
//
// Recording from a simulator
// --------------------------
//   History history;
//   auto id = history.invoke(client, Call::put("k", "v1"), now);
//   ... the proposal runs ...
//   history.complete(id, now, Result::written());    // acknowledged
//   history.fail(id, now);                           // definitely not applied
//   // a proposal whose fate is unknown (timeout, leader change, crash) is
//   // simply never completed: it stays indeterminate.
//   CheckResult result = check(history);
//   EXPECT_EQ(result.verdict, Verdict::linearizable) << result.explanation;
//
// Record the invocation before the request leaves the client and the
// completion after the reply arrives, using the simulator's virtual clock.
// Only report `fail` when the system guarantees the write will never apply;
// when in doubt, leave it indeterminate (a wrong `fail` produces false
// alarms, a wrong "indeterminate" only weakens the check).
//
// Thread safety: History is not synchronised; record from one thread (the
// simulator's scheduler) or guard it. check() only reads the history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::support::lincheck {

using Time = std::int64_t;
// A register's content: std::nullopt means the key is absent.
using Value = std::optional<std::string>;

enum class OpKind : std::uint8_t { get, put, compare_and_set };
enum class Outcome : std::uint8_t { ok, failed, indeterminate };
enum class Verdict : std::uint8_t { linearizable, not_linearizable, unknown };

// What the client asked for.
struct Call {
  OpKind kind = OpKind::get;
  std::string key;
  Value expected;  // compare_and_set: the value that must be current
  Value value;     // put / compare_and_set: the value written (None deletes)

  static Call get(std::string key);
  static Call put(std::string key, Value value);
  static Call del(std::string key);
  static Call compare_and_set(std::string key, Value expected, Value value);
  static Call put_if_absent(std::string key, std::string value);
  static Call put_if_equals(std::string key, std::string expected, std::string value);
  static Call delete_if_equals(std::string key, std::string expected);
};

// What an ok operation returned.
struct Result {
  // compare_and_set: whether the condition held and the write applied.
  bool applied = true;
  // get: the value read (required). put / compare_and_set: the value the
  // register held just before, when the API reports it; unset otherwise.
  std::optional<Value> observed;

  static Result read(Value value);                 // get
  static Result written();                         // put, nothing reported
  static Result written_over(Value previous);      // put reporting the old value
  static Result applied_write();                   // compare_and_set that applied
  static Result rejected();                        // compare_and_set whose condition failed
  static Result rejected_seeing(Value current);    // ... reporting the value found
};

struct Operation {
  std::uint64_t client = 0;
  Call call;
  Time invoke = 0;
  std::optional<Time> ret;  // set for ok and failed, unset for indeterminate
  Outcome outcome = Outcome::indeterminate;
  Result result;  // meaningful only when outcome is ok
};

// A recorded history. Operation ids are indexes into operations(), in
// invocation-recording order; explanations refer to them as "#id".
//
// Misuse (completing twice, a return before the invocation, a get completed
// without a value) throws util::InvariantViolation at the call that records it.
class History {
 public:
  using OpId = std::size_t;

  // Incremental recording, for simulators.
  OpId invoke(std::uint64_t client, Call call, Time at);
  void complete(OpId id, Time at, Result result = {});
  void fail(OpId id, Time at);

  // Whole operations at once, for hand-made histories.
  OpId ok(std::uint64_t client, Call call, Time invoke, Time ret, Result result = {});
  OpId failed(std::uint64_t client, Call call, Time invoke, Time ret);
  OpId indeterminate(std::uint64_t client, Call call, Time invoke);

  const std::vector<Operation>& operations() const { return ops; }
  std::size_t size() const { return ops.size(); }

 private:
  std::vector<Operation> ops;
};

struct CheckOptions {
  // Search steps allowed per key before the verdict becomes `unknown`.
  std::uint64_t step_budget = 2'000'000;
  // Register contents before the history starts; keys not listed are absent.
  std::map<std::string, Value> initial;
};

struct KeyReport {
  std::string key;
  Verdict verdict = Verdict::linearizable;
  std::uint64_t steps = 0;
  // linearizable: a witness, every checked operation (ok and indeterminate
  // writes) in a legal sequential order. not_linearizable / unknown: the
  // longest linearizable prefix the search found.
  std::vector<History::OpId> order;
  // not_linearizable / unknown: the operation that could not be placed after
  // that longest prefix.
  std::optional<History::OpId> unplaced;
};

struct CheckResult {
  // not_linearizable if any key is, else unknown if any key is, else
  // linearizable.
  Verdict verdict = Verdict::linearizable;
  std::vector<KeyReport> keys;  // one per key that has checked operations, by key
  // Empty when linearizable; otherwise a readable account of each key that
  // is not linearizable or unknown, for test failure messages.
  std::string explanation;
};

[[nodiscard]] CheckResult check(const History& history, const CheckOptions& options = {});

// "#3 client 2 put "k" = "v" [10, 14] ok" and similar, for messages.
std::string describe(const History& history, History::OpId id);
std::string verdict_name(Verdict verdict);

}  // namespace quorvane::support::lincheck
