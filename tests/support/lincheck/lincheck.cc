#include "support/lincheck/lincheck.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "util/debug_format.h"
#include "util/error.h"

namespace quorvane::support::lincheck {

using util::debug;

// ---------------------------------------------------------------- builders

Call Call::get(std::string key) { return Call{OpKind::get, std::move(key), std::nullopt, std::nullopt}; }

Call Call::put(std::string key, Value value) {
  return Call{OpKind::put, std::move(key), std::nullopt, std::move(value)};
}

Call Call::del(std::string key) { return put(std::move(key), std::nullopt); }

Call Call::compare_and_set(std::string key, Value expected, Value value) {
  return Call{OpKind::compare_and_set, std::move(key), std::move(expected), std::move(value)};
}

Call Call::put_if_absent(std::string key, std::string value) {
  return compare_and_set(std::move(key), std::nullopt, std::move(value));
}

Call Call::put_if_equals(std::string key, std::string expected, std::string value) {
  return compare_and_set(std::move(key), std::move(expected), std::move(value));
}

Call Call::delete_if_equals(std::string key, std::string expected) {
  return compare_and_set(std::move(key), std::move(expected), std::nullopt);
}

Result Result::read(Value value) { return Result{true, std::move(value)}; }
Result Result::written() { return Result{true, std::nullopt}; }
Result Result::written_over(Value previous) { return Result{true, std::move(previous)}; }
Result Result::applied_write() { return Result{true, std::nullopt}; }
Result Result::rejected() { return Result{false, std::nullopt}; }
Result Result::rejected_seeing(Value current) { return Result{false, std::move(current)}; }

// ----------------------------------------------------------------- history

History::OpId History::invoke(std::uint64_t client, Call call, Time at) {
  ops.push_back(Operation{client, std::move(call), at, std::nullopt, Outcome::indeterminate, Result{}});
  return ops.size() - 1;
}

void History::complete(OpId id, Time at, Result result) {
  QV_INVARIANT(id < ops.size(), "operation #{} was never invoked", id);
  Operation& op = ops[id];
  QV_INVARIANT(!op.ret, "operation #{} completed twice", id);
  QV_INVARIANT(at >= op.invoke, "operation #{} returns at {} before its invocation at {}", id, at,
               op.invoke);
  QV_INVARIANT(op.call.kind != OpKind::get || result.observed.has_value(),
               "get #{} completed without the value it read", id);
  QV_INVARIANT(op.call.kind == OpKind::compare_and_set || result.applied,
               "operation #{} is not conditional and cannot be rejected", id);
  op.ret = at;
  op.outcome = Outcome::ok;
  op.result = std::move(result);
}

void History::fail(OpId id, Time at) {
  QV_INVARIANT(id < ops.size(), "operation #{} was never invoked", id);
  Operation& op = ops[id];
  QV_INVARIANT(!op.ret, "operation #{} completed twice", id);
  QV_INVARIANT(at >= op.invoke, "operation #{} returns at {} before its invocation at {}", id, at,
               op.invoke);
  op.ret = at;
  op.outcome = Outcome::failed;
}

History::OpId History::ok(std::uint64_t client, Call call, Time invoke_at, Time ret, Result result) {
  OpId id = invoke(client, std::move(call), invoke_at);
  complete(id, ret, std::move(result));
  return id;
}

History::OpId History::failed(std::uint64_t client, Call call, Time invoke_at, Time ret) {
  OpId id = invoke(client, std::move(call), invoke_at);
  fail(id, ret);
  return id;
}

History::OpId History::indeterminate(std::uint64_t client, Call call, Time invoke_at) {
  return invoke(client, std::move(call), invoke_at);
}

// ------------------------------------------------------------- describing

namespace {

std::string describe_call(const Call& call) {
  switch (call.kind) {
    case OpKind::get:
      return fmt::format("get {}", debug(call.key));
    case OpKind::put:
      if (!call.value) return fmt::format("delete {}", debug(call.key));
      return fmt::format("put {} = {}", debug(call.key), debug(*call.value));
    case OpKind::compare_and_set:
      return fmt::format("compare-and-set {} if {} then {}", debug(call.key), debug(call.expected),
                         debug(call.value));
  }
  return "?";
}

std::string describe_outcome(const Operation& op) {
  switch (op.outcome) {
    case Outcome::failed:
      return "failed";
    case Outcome::indeterminate:
      return "indeterminate";
    case Outcome::ok:
      break;
  }
  std::string out = "ok";
  if (op.call.kind == OpKind::compare_and_set) out += op.result.applied ? " applied" : " rejected";
  if (op.result.observed) {
    out += op.call.kind == OpKind::get ? " -> " : ", previous ";
    out += debug(*op.result.observed);
  }
  return out;
}

}  // namespace

std::string describe(const History& history, History::OpId id) {
  const Operation& op = history.operations().at(id);
  std::string ret = op.ret ? fmt::format("{}", *op.ret) : std::string("...");
  return fmt::format("#{} client {} {} [{}, {}] {}", id, op.client, describe_call(op.call), op.invoke,
                     ret, describe_outcome(op));
}

std::string verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::linearizable:
      return "linearizable";
    case Verdict::not_linearizable:
      return "not linearizable";
    case Verdict::unknown:
      return "unknown";
  }
  return "?";
}

// ----------------------------------------------------------------- search

namespace {

// Register values are interned per key: 0 is "absent", 1.. are the distinct
// strings the key's operations mention.
using State = std::uint32_t;
constexpr std::int64_t kNotReported = -1;

struct KeyOp {
  History::OpId id = 0;
  OpKind kind = OpKind::get;
  bool indeterminate = false;
  State expected = 0;
  State value = 0;
  bool applied = true;
  std::int64_t observed = kNotReported;  // an interned State, or kNotReported
  Time invoke = 0;
  Time ret = 0;  // indeterminate: after everything
};

// The register's sequential behaviour: the state after `op`, or nothing when
// the op's recorded result is impossible in `state`.
std::optional<State> step(State state, const KeyOp& op) {
  if (!op.indeterminate && op.observed != kNotReported && static_cast<State>(op.observed) != state) {
    return std::nullopt;
  }
  switch (op.kind) {
    case OpKind::get:
      return state;  // the observed value was matched above (always reported for gets)
    case OpKind::put:
      return op.value;
    case OpKind::compare_and_set: {
      bool holds = state == op.expected;
      if (op.indeterminate) return holds ? op.value : state;
      if (op.applied != holds) return std::nullopt;
      return holds ? op.value : state;
    }
  }
  return std::nullopt;
}

// Whether an ok operation leaves the value unchanged wherever it is placed,
// judging by its recorded result.
bool read_only(const KeyOp& op) {
  if (op.indeterminate) return false;
  switch (op.kind) {
    case OpKind::get:
      return true;
    case OpKind::put:
      return false;
    case OpKind::compare_and_set:
      return !op.applied || op.expected == op.value;
  }
  return false;
}

class Interner {
 public:
  State intern(const Value& value) {
    if (!value) return 0;
    auto [it, inserted] = ids.try_emplace(*value, static_cast<State>(names.size() + 1));
    if (inserted) names.push_back(*value);
    return it->second;
  }
  Value name(State state) const {
    if (state == 0) return std::nullopt;
    return names[state - 1];
  }

 private:
  std::unordered_map<std::string, State> ids;
  std::vector<std::string> names;
};

struct Bits {
  std::vector<std::uint64_t> words;

  explicit Bits(std::size_t n) : words((n + 63) / 64, 0) {}
  void set(std::size_t i) { words[i / 64] |= std::uint64_t{1} << (i % 64); }
  void clear(std::size_t i) { words[i / 64] &= ~(std::uint64_t{1} << (i % 64)); }
  bool test(std::size_t i) const { return words[i / 64] >> (i % 64) & 1; }
  bool subset_of(const Bits& other) const {
    for (std::size_t w = 0; w < words.size(); ++w) {
      if (words[w] & ~other.words[w]) return false;
    }
    return true;
  }
  bool operator==(const Bits&) const = default;
};

// A configuration of the search: the ok operations linearized, the
// register value, and whether the latest placed operation was indeterminate
// (which narrows the next moves, see search()).
struct MemoKey {
  Bits ok_done;
  State state;
  bool after_indeterminate;
  bool operator==(const MemoKey&) const = default;
};

struct MemoHash {
  std::size_t operator()(const MemoKey& k) const {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ (std::uint64_t{k.state} << 1 | k.after_indeterminate);
    for (std::uint64_t w : k.ok_done.words) {
      h ^= w + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      h *= 0xff51afd7ed558ccdULL;
    }
    return static_cast<std::size_t>(h ^ (h >> 33));
  }
};

// Configurations proven to lead nowhere: MemoKey -> the sets of
// indeterminate operations applied alongside.
//
// Lowe's memo, extended by one observation: an indeterminate operation can
// always be postponed to the very end (or dropped), so a configuration that
// applied a superset of the indeterminate operations of a dead one, with the
// same ok operations and the same value, has no more options than it and is
// dead too. Without this, every subset of the pending indeterminate writes
// would be explored separately, which grows exponentially in histories with
// many timeouts. A configuration reached through an indeterminate operation
// has fewer moves, so its death only speaks for others reached the same way.
class DeadSet {
 public:
  bool covers(const Bits& ok_done, const Bits& ind_done, State state, bool after_indeterminate) const {
    if (covered_by(MemoKey{ok_done, state, false}, ind_done)) return true;
    return after_indeterminate && covered_by(MemoKey{ok_done, state, true}, ind_done);
  }
  void add(const Bits& ok_done, const Bits& ind_done, State state, bool after_indeterminate) {
    std::vector<Bits>& sets = dead[MemoKey{ok_done, state, after_indeterminate}];
    // Keep only the minimal sets: a new dead set replaces its supersets.
    std::erase_if(sets, [&](const Bits& s) { return ind_done.subset_of(s); });
    sets.push_back(ind_done);
  }

 private:
  bool covered_by(const MemoKey& key, const Bits& ind_done) const {
    auto it = dead.find(key);
    if (it == dead.end()) return false;
    for (const Bits& smaller : it->second) {
      if (smaller.subset_of(ind_done)) return true;
    }
    return false;
  }

  std::unordered_map<MemoKey, std::vector<Bits>, MemoHash> dead;
};

// One call or return event in the doubly linked event list. Index 0 is the
// list head; -1 ends the list.
struct Event {
  bool is_call = false;
  std::size_t op = 0;  // index into the key's KeyOp vector
  int match = -1;      // call: its return event
  int prev = -1;
  int next = -1;
};

struct KeySearch {
  std::vector<KeyOp> ops;
  State initial = 0;
  Interner interner;
};

struct SearchOutcome {
  Verdict verdict = Verdict::linearizable;
  std::uint64_t steps = 0;
  std::vector<std::size_t> order;  // local op indexes
  std::optional<std::size_t> unplaced;
  State state_after_order = 0;
};

// Wing-Gong search over the event list with the memo above. At each
// configuration the candidates are the calls that precede the first pending
// return. Rules for indeterminate operations keep the search small without
// losing answers, because such an operation may always be postponed past
// everything or dropped:
//  - one is placed only where it changes the value;
//  - of identical ones, the earliest invoked is placed first;
//  - an unconditional indeterminate write is never placed right after
//    another indeterminate operation (it would hide that one's effect, so
//    the same sequence without the earlier one is explored instead);
//  - the search succeeds once every ok operation is placed: indeterminate
//    operations left over apply after everything, or never.
// An ok operation that never changes the value (a read, a rejected
// condition) is placed as soon as it is a candidate and consistent with the
// value, without branching. Ok operations are tried before indeterminate
// ones, so the cheapest configurations die first and cover the others in
// the dead set.
SearchOutcome search(const KeySearch& key, std::uint64_t budget) {
  const std::vector<KeyOp>& ops = key.ops;
  SearchOutcome out;

  // Each operation's bit in the ok or in the indeterminate set.
  std::vector<std::size_t> slot(ops.size());
  std::size_t ok_count = 0;
  std::size_t ind_count = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) slot[i] = ops[i].indeterminate ? ind_count++ : ok_count++;

  // Identical indeterminate operations are interchangeable: of those still
  // unplaced, only the earliest invoked may be placed (it is free to go
  // wherever a later twin could). twin_before[i] is the previous one.
  std::vector<std::optional<std::size_t>> twin_before(ops.size());
  {
    std::vector<std::size_t> by_invoke;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].indeterminate) by_invoke.push_back(i);
    }
    std::stable_sort(by_invoke.begin(), by_invoke.end(),
                     [&](std::size_t x, std::size_t y) { return ops[x].invoke < ops[y].invoke; });
    std::map<std::tuple<OpKind, State, State>, std::size_t> last;
    for (std::size_t i : by_invoke) {
      auto [it, fresh] = last.try_emplace({ops[i].kind, ops[i].expected, ops[i].value}, i);
      if (!fresh) {
        twin_before[i] = it->second;
        it->second = i;
      }
    }
  }

  // Events sorted by time; at equal times calls come first, so operations
  // that touch at one instant count as overlapping.
  struct Stamp {
    Time time;
    bool is_return;
    std::size_t op;
  };
  std::vector<Stamp> stamps;
  stamps.reserve(ops.size() * 2);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    stamps.push_back({ops[i].invoke, false, i});
    stamps.push_back({ops[i].ret, true, i});
  }
  std::stable_sort(stamps.begin(), stamps.end(), [](const Stamp& a, const Stamp& b) {
    if (a.time != b.time) return a.time < b.time;
    return !a.is_return && b.is_return;
  });

  std::vector<Event> events(stamps.size() + 1);
  std::vector<int> call_of(ops.size(), -1);
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    int at = static_cast<int>(i + 1);
    events[at].is_call = !stamps[i].is_return;
    events[at].op = stamps[i].op;
    events[at].prev = at - 1;
    events[at].next = i + 1 < stamps.size() ? at + 1 : -1;
    if (stamps[i].is_return) {
      events[call_of[stamps[i].op]].match = at;
    } else {
      call_of[stamps[i].op] = at;
    }
  }
  events[0].next = stamps.empty() ? -1 : 1;

  auto unlink = [&](int e) {
    events[events[e].prev].next = events[e].next;
    if (events[e].next != -1) events[events[e].next].prev = events[e].prev;
  };
  auto relink = [&](int e) {
    events[events[e].prev].next = e;
    if (events[e].next != -1) events[events[e].next].prev = e;
  };
  // Removing a call and its return, then putting them back in the reverse
  // order, restores the list exactly (dancing links).
  auto lift = [&](int call) {
    unlink(call);
    unlink(events[call].match);
  };
  auto unlift = [&](int call) {
    relink(events[call].match);
    relink(call);
  };

  DeadSet dead;
  Bits ok_done(ok_count);
  Bits ind_done(ind_count);
  auto mark = [&](std::size_t op, bool on) {
    Bits& bits = ops[op].indeterminate ? ind_done : ok_done;
    on ? bits.set(slot[op]) : bits.clear(slot[op]);
  };

  // One level per placed operation (plus the root).
  struct Level {
    std::vector<int> calls;  // candidate call events, ok ones first
    std::size_t tried = 0;
    int blocking_return = -1;
    State state = 0;
    bool after_indeterminate = false;
    int placed = -1;  // the call event descended into, while it is explored
  };
  auto open_level = [&](State state, bool after_indeterminate) {
    Level level;
    level.state = state;
    level.after_indeterminate = after_indeterminate;
    int e = events[0].next;
    while (e != -1 && events[e].is_call) {
      level.calls.push_back(e);
      e = events[e].next;
    }
    level.blocking_return = e;
    // An ok operation that never changes the value (a read, a rejected
    // condition) and is consistent with the value now can be moved to the
    // front of any completion, so it is the only move worth trying.
    for (int call : level.calls) {
      const KeyOp& op = ops[events[call].op];
      if (read_only(op) && step(state, op)) {
        level.calls = {call};
        return level;
      }
    }
    std::stable_partition(level.calls.begin(), level.calls.end(),
                          [&](int call) { return !ops[events[call].op].indeterminate; });
    return level;
  };

  std::vector<Level> levels;
  std::size_t ok_left = ok_count;
  bool have_best = false;
  auto placed_order = [&] {
    std::vector<std::size_t> order;
    for (const Level& level : levels) {
      if (level.placed != -1) order.push_back(events[level.placed].op);
    }
    return order;
  };

  if (ok_left > 0) levels.push_back(open_level(key.initial, false));
  while (ok_left > 0) {
    Level& level = levels.back();
    if (level.tried < level.calls.size()) {
      if (out.steps >= budget) {
        out.verdict = Verdict::unknown;
        return out;
      }
      ++out.steps;
      int call = level.calls[level.tried++];
      const KeyOp& op = ops[events[call].op];
      std::optional<State> next = step(level.state, op);
      if (!next) continue;
      if (op.indeterminate) {
        if (*next == level.state) continue;
        std::optional<std::size_t> twin = twin_before[events[call].op];
        if (twin && !ind_done.test(slot[*twin])) continue;
        if (op.kind == OpKind::put && level.after_indeterminate) continue;
      }
      mark(events[call].op, true);
      if (dead.covers(ok_done, ind_done, *next, op.indeterminate)) {
        mark(events[call].op, false);
        continue;
      }
      level.placed = call;
      lift(call);
      ok_left -= op.indeterminate ? 0 : 1;
      if (ok_left == 0) break;
      levels.push_back(open_level(*next, op.indeterminate));
      continue;
    }

    // Every move from this configuration is spent: it is dead. The blocking
    // return's operation had to be placed by now and could not be; remember
    // the deepest such point for the explanation, then undo the latest move.
    std::size_t depth = levels.size() - 1;
    if (!have_best || depth > out.order.size()) {
      have_best = true;
      out.order = placed_order();
      out.unplaced = level.blocking_return == -1 ? std::nullopt
                                                 : std::optional(events[level.blocking_return].op);
      out.state_after_order = level.state;
    }
    dead.add(ok_done, ind_done, level.state, level.after_indeterminate);
    levels.pop_back();
    if (levels.empty()) {
      out.verdict = Verdict::not_linearizable;
      return out;
    }
    Level& parent = levels.back();
    std::size_t undone = events[parent.placed].op;
    unlift(parent.placed);
    mark(undone, false);
    ok_left += ops[undone].indeterminate ? 0 : 1;
    parent.placed = -1;
  }

  out.order = placed_order();
  // The witness lists the unplaced indeterminate operations last.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].indeterminate && !ind_done.test(slot[i])) out.order.push_back(i);
  }
  out.unplaced.reset();
  return out;
}

}  // namespace

CheckResult check(const History& history, const CheckOptions& options) {
  const std::vector<Operation>& all = history.operations();
  std::map<std::string, KeySearch> keys;

  for (History::OpId id = 0; id < all.size(); ++id) {
    const Operation& op = all[id];
    if (op.outcome == Outcome::failed) continue;  // never took effect
    if (op.outcome == Outcome::indeterminate && op.call.kind == OpKind::get) continue;  // says nothing
    KeySearch& key = keys[op.call.key];
    KeyOp k;
    k.id = id;
    k.kind = op.call.kind;
    k.indeterminate = op.outcome == Outcome::indeterminate;
    k.expected = key.interner.intern(op.call.expected);
    k.value = key.interner.intern(op.call.value);
    k.invoke = op.invoke;
    if (k.indeterminate) {
      k.ret = std::numeric_limits<Time>::max();
    } else {
      k.ret = *op.ret;
      k.applied = op.result.applied;
      if (op.result.observed) k.observed = key.interner.intern(*op.result.observed);
    }
    key.ops.push_back(k);
  }

  CheckResult result;
  bool any_unknown = false;
  bool any_violation = false;
  for (auto& [name, key] : keys) {
    auto init = options.initial.find(name);
    key.initial = init == options.initial.end() ? 0 : key.interner.intern(init->second);
    SearchOutcome found = search(key, options.step_budget);

    KeyReport report;
    report.key = name;
    report.verdict = found.verdict;
    report.steps = found.steps;
    for (std::size_t local : found.order) report.order.push_back(key.ops[local].id);
    if (found.unplaced) report.unplaced = key.ops[*found.unplaced].id;

    if (found.verdict != Verdict::linearizable) {
      any_violation |= found.verdict == Verdict::not_linearizable;
      any_unknown |= found.verdict == Verdict::unknown;
      std::string& text = result.explanation;
      text += fmt::format("key {}: {} after {} search steps ({} operations)\n", debug(name),
                          verdict_name(found.verdict), found.steps, key.ops.size());
      if (found.verdict == Verdict::unknown) {
        text += "  step budget exhausted\n";
      }
      if (!report.order.empty() || report.unplaced) {
        text += fmt::format("  longest linearizable prefix ({} operations), leaving {}:\n",
                            report.order.size(), debug(key.interner.name(found.state_after_order)));
        for (History::OpId id : report.order) text += "    " + describe(history, id) + "\n";
        if (report.unplaced) {
          text += "  cannot be placed next: " + describe(history, *report.unplaced) + "\n";
        }
      }
    }
    result.keys.push_back(std::move(report));
  }
  result.verdict = any_violation ? Verdict::not_linearizable
                   : any_unknown ? Verdict::unknown
                                 : Verdict::linearizable;
  return result;
}

}  // namespace quorvane::support::lincheck
