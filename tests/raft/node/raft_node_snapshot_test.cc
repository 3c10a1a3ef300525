// Log compaction (what bounds the WAL truncation marker and the in-memory
// log), the leader's snapshot branch for a follower behind the compacted
// index, and the InstallSnapshot receiver (its refusals, what a restore
// changes, and what a crash at each of its durable steps leaves behind).
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "node_test_util.h"
#include "raft/node/raft_node.h"

namespace quorvane::raft::node {
namespace {

using testing::FakeEnvironment;
using testing::MemStorage;

// A key-value machine whose state is durable at every apply (durable_index
// = the last applied index) and travels as "k=v;" pairs. Re-applied entries
// at or below its index change nothing, as the restore contract asks.
class SnapSm final : public StateMachine {
 public:
  std::expected<std::string, std::string> apply(uint64_t index, uint64_t, std::string_view data) override {
    if (index <= last) return std::string("skipped");
    last = index;
    auto eq = data.find('=');
    if (eq != std::string_view::npos) kv[std::string(data.substr(0, eq))] = std::string(data.substr(eq + 1));
    return std::string("ok");
  }
  std::optional<uint64_t> durable_index() override {
    if (!durable) return std::nullopt;
    return last;
  }
  bool supports_snapshot() const override { return snapshots; }
  std::optional<std::string> export_snapshot() override {
    ++exports;
    if (!snapshots || fail_export) return std::nullopt;
    return encode(kv);
  }
  bool restore_snapshot(uint64_t index, uint64_t, std::string_view data) override {
    ++restores;
    if (!restore_ok) return false;
    std::map<std::string, std::string> next;
    while (!data.empty()) {
      auto semi = data.find(';');
      auto pair = data.substr(0, semi);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) return false;
      next[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
      data.remove_prefix(semi == std::string_view::npos ? data.size() : semi + 1);
    }
    kv = std::move(next);
    last = index;
    return true;
  }
  bool install_verified(uint64_t index, uint64_t, std::span<const uint8_t> digest) override {
    verified_digest.assign(digest.begin(), digest.end());
    if (!restore_ok) return false;
    last = index;
    return true;
  }
  void checkpoint_op_digest(uint64_t index) override { checkpoints.push_back(index); }
  bool reset_for_replay() override {
    ++resets;
    if (!reset_ok) return false;
    kv.clear();
    last = 0;
    return true;
  }
  bool reset_ok = true;
  int resets = 0;

  static std::string encode(const std::map<std::string, std::string>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += fmt::format("{}={};", k, v);
    return out;
  }

  std::map<std::string, std::string> kv;
  uint64_t last = 0;
  bool durable = true;
  bool snapshots = true;
  bool fail_export = false;
  bool restore_ok = true;
  int restores = 0;
  int exports = 0;
  std::vector<uint8_t> verified_digest;
  std::vector<uint64_t> checkpoints;
};

class FlushedAt final : public FlushHooks {
 public:
  std::optional<uint64_t> flushed_index(uint64_t) override { return flushed; }
  void force_flush() override {}
  std::optional<uint64_t> flushed;
};

class HookedSm final : public StateMachine {
 public:
  std::expected<std::string, std::string> apply(uint64_t, uint64_t, std::string_view) override {
    return std::string("ok");
  }
  std::shared_ptr<FlushHooks> flush_hooks() override { return hooks; }
  std::shared_ptr<FlushedAt> hooks = std::make_shared<FlushedAt>();
};

RaftGroupConfig group_of(uint64_t members, uint64_t self, uint64_t threshold, uint64_t trailing) {
  RaftGroupConfig c = testing::numbered_group(members, self, 9);
  c.election_timeout_min_ms = c.election_timeout_max_ms = 100'000'000;
  c.snapshot_threshold = threshold;
  c.snapshot_trailing = trailing;
  c.reapply_from_snapshot = true;
  return c;
}

struct Node {
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<MemStorage> storage = std::make_shared<MemStorage>();
  std::shared_ptr<StateMachine> sm;
  std::unique_ptr<RaftNode> node;

  Node(RaftGroupConfig c, std::shared_ptr<StateMachine> machine,
       std::optional<wal::ReplayedLog> replayed = std::nullopt)
      : sm(std::move(machine)) {
    node = std::make_unique<RaftNode>(c, sm, storage, env, std::move(replayed));
    node->start();
    run();
  }
  void run() {
    for (int i = 0; i < 100000 && node->run_once(); ++i) {
    }
  }
  void step(uint64_t ms) {
    env->now += ms;
    run();
  }
  void propose(const std::string& data) {
    node->enqueue(ProposeMsg{data, nullptr});
    run();
  }
  // Makes a 3-member node 1 leader (votes of 2 and 3).
  void win() {
    env->now += 100'000'001;
    run();
    for (uint64_t voter : {2, 3}) node->enqueue(PeerMsg{{voter, 1, RequestVoteResponse{node->current_term(), true}}});
    run();
    ASSERT_EQ(node->role(), RaftRole::Leader);
  }
  template <typename T>
  std::vector<T> sent_of(uint64_t to) {
    std::vector<T> out;
    for (auto& m : env->sent)
      if (auto* b = std::get_if<T>(&m.body); b && m.to == to) out.push_back(*b);
    return out;
  }
};

// ---- compaction ----

TEST(LogCompaction, OneMemberGroupKeepsItsLogBoundedAndTruncatesTheWal) {
  auto sm = std::make_shared<SnapSm>();
  Node n(group_of(1, 1, 10, 2), sm);
  size_t most = 0;
  for (int i = 0; i < 200; ++i) {
    n.propose(fmt::format("k{}=v{}", i % 5, i));
    n.step(1000);  // the compaction re-check comes 5 s after a compaction
    most = std::max<size_t>(most, n.node->raft_log().live_count());
  }
  const auto& log = n.node->raft_log();
  EXPECT_LE(most, 10u + 2u + 5u);
  EXPECT_GT(log.snapshot_index(), 150u);
  EXPECT_LE(log.snapshot_index(), n.node->last_applied() - 2);
  EXPECT_EQ(n.node->wal_truncate_marker(), n.storage->truncated_to);
  EXPECT_EQ(n.storage->truncated_to, n.node->last_applied() - 2);
  ASSERT_FALSE(sm->checkpoints.empty());
  EXPECT_EQ(sm->checkpoints.back(), n.storage->truncated_to);
}

// What bounds the truncation: nothing without a durable index, the flushed
// index with flush hooks, nothing at all with the pass switched off.
TEST(LogCompaction, TruncationNeverPassesWhatIsDurable) {
  struct Case {
    const char* name;
    uint64_t threshold;
    bool durable;
    std::optional<uint64_t> flushed;  // with flush hooks
    uint64_t truncated_to;
    uint64_t snapshot_index;
  };
  const Case cases[] = {
      {"durable at every apply", 10, true, std::nullopt, 38, 38},
      {"machine cannot tell what is durable", 10, false, std::nullopt, 0, 0},
      {"pass switched off", 0, true, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sm = std::make_shared<SnapSm>();
    sm->durable = c.durable;
    sm->snapshots = c.durable;
    Node n(group_of(1, 1, c.threshold, 2), sm);
    for (int i = 0; i < 40; ++i) n.propose(fmt::format("k=v{}", i));  // 41 entries with the no-op
    n.step(5000);  // past the re-check after the first compaction
    EXPECT_EQ(n.node->last_applied(), 41u);
    EXPECT_EQ(n.storage->truncated_to, c.truncated_to == 0 ? 0 : 39u);
    EXPECT_EQ(n.node->raft_log().snapshot_index(), c.snapshot_index == 0 ? 0 : 39u);
  }
  // Flush hooks: the flushed index holds both back, however far apply ran.
  auto sm = std::make_shared<HookedSm>();
  sm->hooks->flushed = 15;
  Node n(group_of(1, 1, 10, 2), sm);
  for (int i = 0; i < 40; ++i) n.propose("x");
  n.step(5000);
  EXPECT_EQ(n.storage->truncated_to, 15u);
  EXPECT_EQ(n.node->raft_log().snapshot_index(), 15u);
  sm->hooks->flushed = std::nullopt;  // unknown again: nothing moves
  for (int i = 0; i < 40; ++i) n.propose("x");
  n.step(10'000);
  EXPECT_EQ(n.storage->truncated_to, 15u);
}

// A leader with a follower that acknowledged nothing: without snapshots the
// follower holds everything back; with them, at most 2 x trailing entries.
// A durable store without snapshots (flush hooks only) holds back too.
TEST(LogCompaction, FlushHooksAloneNeverLeaveAFollowerBehind) {
  auto sm = std::make_shared<HookedSm>();
  sm->hooks->flushed = 1000;
  Node n(group_of(3, 1, 10, 4), sm);
  n.win();
  for (int i = 0; i < 40; ++i) {
    n.propose("x");
    n.node->enqueue(
        PeerMsg{{2, 1, AppendEntriesResponse{n.node->current_term(), true, 0, 0, n.node->raft_log().last_index()}}});
    n.run();
  }
  n.step(5000);
  EXPECT_EQ(n.node->last_applied(), 41u);
  EXPECT_EQ(n.node->raft_log().snapshot_index(), 0u);
  EXPECT_EQ(n.storage->truncated_to, 0u);
}

TEST(LogCompaction, ASlowFollowerHoldsTruncationBackOnlyWithoutSnapshots) {
  for (bool snapshots : {false, true}) {
    SCOPED_TRACE(snapshots);
    auto sm = std::make_shared<SnapSm>();
    sm->snapshots = snapshots;
    Node n(group_of(3, 1, 10, 4), sm);
    n.win();
    for (int i = 0; i < 40; ++i) {
      n.propose(fmt::format("k=v{}", i));
      n.node->enqueue(PeerMsg{{2, 1, AppendEntriesResponse{n.node->current_term(), true, 0, 0,
                                                            n.node->raft_log().last_index()}}});
      n.run();
    }
    n.step(5000);
    uint64_t applied = n.node->last_applied();
    EXPECT_EQ(applied, 41u);
    EXPECT_EQ(n.node->raft_log().snapshot_index(), snapshots ? applied - 8 : 0u);
    EXPECT_EQ(n.storage->truncated_to, snapshots ? applied - 8 : 0u);
  }
}

TEST(LogCompaction, AFailedSnapshotSkipsTheCompaction) {
  auto sm = std::make_shared<SnapSm>();
  sm->fail_export = true;
  Node n(group_of(1, 1, 10, 0), sm);
  for (int i = 0; i < 20; ++i) n.propose("k=v");
  n.step(1);
  EXPECT_EQ(n.node->raft_log().snapshot_index(), 0u);
  EXPECT_GT(n.storage->truncated_to, 0u);  // the WAL still follows what is durable
  sm->fail_export = false;
  n.step(100);
  EXPECT_EQ(n.node->raft_log().snapshot_index(), n.node->last_applied());
}

// ---- the leader's snapshot branch ----

TEST(SnapshotTransfer, AFollowerBehindTheCompactedIndexGetsTheStateOncePerResendInterval) {
  ::unsetenv("QUORVANE_SHARD_SNAPSHOT_RESEND_SECS");
  auto sm = std::make_shared<SnapSm>();
  Node n(group_of(3, 1, 10, 0), sm);
  n.win();
  for (int i = 0; i < 30; ++i) {
    n.propose(fmt::format("k{}=v{}", i % 3, i));
    n.node->enqueue(
        PeerMsg{{2, 1, AppendEntriesResponse{n.node->current_term(), true, 0, 0, n.node->raft_log().last_index()}}});
    n.run();
  }
  n.step(5000);
  uint64_t point = n.node->raft_log().snapshot_index();
  ASSERT_GT(point, 20u);
  // Follower 3 never answered: its next entry is compacted away, and the
  // tick that found it so sent the state.
  auto requests = n.sent_of<InstallSnapshotRequest>(3);
  // The state at exactly the advertised index (proposal i is entry i + 2,
  // after the election no-op).
  auto state_at = [](uint64_t index) {
    std::map<std::string, std::string> kv;
    for (uint64_t i = 0; i + 2 <= index; ++i) kv[fmt::format("k{}", i % 3)] = fmt::format("v{}", i);
    return SnapSm::encode(kv);
  };
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_GT(requests[0].last_included_index, 1u);
  EXPECT_EQ(requests[0].last_included_term, n.node->current_term());
  EXPECT_EQ(requests[0].leader_id, 1u);
  EXPECT_EQ(requests[0].data, state_at(requests[0].last_included_index));
  // A refused append sends nothing at once (not one transfer per answer),
  // and ticks within 30 s send only probes at the snapshot point.
  n.env->sent.clear();
  n.node->enqueue(PeerMsg{{3, 1, AppendEntriesResponse{n.node->current_term(), false, 0, 1, 0}}});
  n.run();
  EXPECT_TRUE(n.env->sent.empty());
  n.env->sent.clear();
  for (int i = 0; i < 5; ++i) n.step(1000);
  EXPECT_TRUE(n.sent_of<InstallSnapshotRequest>(3).empty());
  auto probes = n.sent_of<AppendEntriesRequest>(3);
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes.back().prev_log_index, n.node->raft_log().snapshot_index());
  EXPECT_TRUE(probes.back().entries.empty());
  n.step(30'000);
  requests = n.sent_of<InstallSnapshotRequest>(3);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].last_included_index, n.node->last_applied());
  EXPECT_EQ(requests[0].data, state_at(requests[0].last_included_index));
  // The installed answer moves the follower past the point.
  uint64_t index = requests[0].last_included_index;
  n.node->enqueue(PeerMsg{{3, 1, InstallSnapshotResponse{n.node->current_term(), true, index}}});
  n.run();
  EXPECT_EQ(n.node->match_index_of(3), index);
  EXPECT_EQ(n.node->next_index_of(3), index + 1);
}

// ---- the receiver ----

struct Follower {
  std::shared_ptr<SnapSm> sm = std::make_shared<SnapSm>();
  std::unique_ptr<Node> n;
  std::optional<InstallSnapshotResponse> reply;

  explicit Follower(RaftGroupConfig c = group_of(3, 2, 0, 0)) {
    n = std::make_unique<Node>(c, sm);
    // Term 3 leader 1 gave it entries 1..5, committed up to 4.
    AppendEntriesRequest req{3, 1, 0, 0, 4, {}};
    for (uint64_t i = 1; i <= 5; ++i) req.entries.push_back({i, i < 3 ? 2u : 3u, fmt::format("a=v{}", i)});
    n->node->enqueue(PeerMsg{{1, 2, req}});
    n->run();
  }
  InstallSnapshotResponse install(InstallSnapshotRequest req) {
    reply.reset();
    n->node->enqueue(PeerMsg{{1, 2, std::move(req)}, [this](PeerBody b) {
                                reply = std::get<InstallSnapshotResponse>(b);
                              }});
    n->run();
    EXPECT_TRUE(reply);
    return reply.value_or(InstallSnapshotResponse{});
  }
  InstallSnapshotRequest request(uint64_t index, uint64_t term = 3, std::string data = "a=snap;b=x;") {
    return InstallSnapshotRequest{3, 1, index, term, std::move(data)};
  }
};

TEST(InstallSnapshot, RefusalsLeaveTheStateAlone) {
  struct Case {
    const char* name;
    InstallSnapshotRequest req;
    bool restore_ok;
    int restores;
  };
  const Case cases[] = {
      {"stale term", {2, 1, 40, 3, "a=snap;"}, true, 0},
      {"not above the commit index", {3, 1, 4, 3, "a=snap;"}, true, 0},
      {"index past the largest valid one", {3, 1, log::kMaxLogIndex + 1, 3, "a=snap;"}, true, 0},
      {"no data and nothing verified", {3, 1, 40, 3, ""}, true, 0},
      {"verified without a digest", {3, 1, 40, 3, "", true, ""}, true, 0},
      {"restore fails", {3, 1, 40, 3, "a=snap;"}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Follower f;
    f.sm->restore_ok = c.restore_ok;
    auto kv = f.sm->kv;
    auto resp = f.install(c.req);
    EXPECT_FALSE(resp.installed);
    EXPECT_EQ(resp.term, 3u);
    EXPECT_EQ(resp.last_included_index, c.req.last_included_index);
    EXPECT_EQ(f.sm->restores, c.restores);
    EXPECT_EQ(f.sm->kv, kv);
    EXPECT_EQ(f.n->node->commit_index(), 4u);
    EXPECT_EQ(f.n->node->last_applied(), 4u);
    EXPECT_EQ(f.n->node->raft_log().last_index(), 5u);
    EXPECT_EQ(f.n->storage->truncate_calls.load(), 0);
  }
}

TEST(InstallSnapshot, TheLargestValidIndexIsAccepted) {
  Follower f;
  auto resp = f.install(f.request(log::kMaxLogIndex));
  EXPECT_TRUE(resp.installed);
  EXPECT_EQ(f.n->node->raft_log().snapshot_index(), log::kMaxLogIndex);
}

// Where the snapshot point lies decides what is left of the log.
TEST(InstallSnapshot, RestoreMovesTheLogCommitAndWal) {
  struct Case {
    const char* name;
    uint64_t index;
    uint64_t term;
    uint64_t last_index;  // of the log afterwards
  };
  const Case cases[] = {
      {"point held with its term: later entries stay", 5, 3, 5},
      {"point held with another term: only the point", 5, 7, 5},
      {"point past the log", 40, 3, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Follower f;
    // One more entry past 5 so "later entries stay" shows.
    AppendEntriesRequest more{3, 1, 5, 3, 4, {{6, 3, "c=6"}}};
    f.n->node->enqueue(PeerMsg{{1, 2, more}});
    f.n->run();
    uint64_t expect_last = c.index == 5 && c.term == 3 ? 6 : c.last_index;
    int hs_before = f.n->storage->hard_state_writes;
    auto resp = f.install(f.request(c.index, c.term));
    EXPECT_TRUE(resp.installed);
    const auto& log = f.n->node->raft_log();
    EXPECT_EQ(log.snapshot_index(), c.index);
    EXPECT_EQ(log.snapshot_term(), c.term);
    EXPECT_EQ(log.last_index(), expect_last);
    EXPECT_EQ(f.n->node->commit_index(), c.index);
    EXPECT_EQ(f.n->node->last_applied(), c.index);
    EXPECT_EQ(f.n->node->cells()->applied_index.load(), c.index);
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "snap"}, {"b", "x"}}), f.sm->kv);
    EXPECT_EQ(f.n->storage->truncated_to, c.index);
    EXPECT_EQ(f.n->node->wal_truncate_marker(), c.index);
    EXPECT_GT(f.n->storage->hard_state_writes, hs_before);
    EXPECT_EQ(f.n->storage->commit, c.index);
  }
}

TEST(InstallSnapshot, AFailedTruncateStillInstallsAndIsWrittenBeforeTheNextEntries) {
  Follower f;
  f.n->storage->fail_truncate = true;
  auto resp = f.install(f.request(40));
  EXPECT_TRUE(resp.installed);
  EXPECT_EQ(f.n->node->wal_truncate_marker(), 0u);
  EXPECT_EQ(f.n->node->last_applied(), 40u);
  // The WAL still ends at 5: entry 41 written now would leave a hole, so
  // the truncation goes first, and while it fails the append is refused.
  size_t durable = f.n->storage->durable.size();
  AppendEntriesRequest next{3, 1, 40, 3, 40, {{41, 3, "c=41"}}};
  std::optional<AppendEntriesResponse> answer;
  auto send = [&] {
    answer.reset();
    f.n->node->enqueue(PeerMsg{{1, 2, next}, [&](PeerBody b) { answer = std::get<AppendEntriesResponse>(b); }});
    f.n->run();
    ASSERT_TRUE(answer);
  };
  send();
  EXPECT_FALSE(answer->success);
  EXPECT_EQ(f.n->storage->durable.size(), durable);
  f.n->storage->fail_truncate = false;
  send();
  EXPECT_TRUE(answer->success);
  EXPECT_EQ(f.n->storage->truncated_to, 40u);
  EXPECT_EQ(f.n->node->wal_truncate_marker(), 40u);
}

TEST(InstallSnapshot, AVerifiedInstallFastForwardsWithoutData) {
  Follower f;
  auto req = f.request(40, 3, "");
  req.state_verified = true;
  req.verified_digest = std::string(16, '\x07');
  auto resp = f.install(req);
  EXPECT_TRUE(resp.installed);
  EXPECT_EQ(f.sm->verified_digest, std::vector<uint8_t>(16, 7));
  EXPECT_EQ(f.sm->restores, 0);
  EXPECT_EQ(f.n->node->last_applied(), 40u);
}

TEST(InstallSnapshot, AHigherTermWhoseHardStateCannotBeWrittenIsRefused) {
  Follower f;
  f.n->storage->fail_hard_state = true;
  auto req = f.request(40);
  req.term = 9;
  auto resp = f.install(req);
  EXPECT_FALSE(resp.installed);
  EXPECT_EQ(resp.term, 3u);
  EXPECT_EQ(f.n->node->current_term(), 3u);
  EXPECT_EQ(f.sm->restores, 0);
}

// A diverged replica takes the snapshot even at or below its commit index,
// and the install releases the quarantine.
TEST(InstallSnapshot, HealsADivergedReplicaEvenBelowItsCommitIndex) {
  auto c = group_of(3, 2, 0, 0);
  c.boot_hole = true;
  wal::ReplayedLog replayed;
  replayed.current_term = 3;
  for (uint64_t i = 1; i <= 5; ++i) replayed.entries.push_back({i, 3, fmt::format("a=v{}", i)});
  replayed.commit_index = 4;
  auto sm = std::make_shared<SnapSm>();
  Node n(c, sm, replayed);
  ASSERT_TRUE(n.node->state_diverged());
  ASSERT_EQ(n.node->commit_index(), 4u);
  std::optional<InstallSnapshotResponse> reply;
  n.node->enqueue(PeerMsg{{1, 2, InstallSnapshotRequest{3, 1, 2, 3, "a=snap;"}},
                          [&](PeerBody b) { reply = std::get<InstallSnapshotResponse>(b); }});
  n.run();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->installed);
  // The snapshot, then the committed entries after it from the kept log.
  EXPECT_EQ(n.node->last_applied(), 4u);
  EXPECT_EQ(sm->kv, (std::map<std::string, std::string>{{"a", "v4"}}));
  EXPECT_EQ(n.node->raft_log().snapshot_index(), 2u);
  EXPECT_FALSE(n.node->state_diverged());
  EXPECT_FALSE(n.node->state_suspect());
  EXPECT_FALSE(n.node->cells()->diverged_flag.load());
  EXPECT_FALSE(n.node->cells()->suspect_flag.load());
  EXPECT_EQ(n.node->commit_index(), 4u);  // never lowered
}

// A crash after each durable step of an install: the node rebuilt from what
// storage and the machine kept holds the old state (replayed from its log)
// or the new one, never a mix, and converges with the leader's log.
TEST(InstallSnapshot, ACrashAtEveryStepLeavesTheOldOrTheNewState) {
  for (int crash_after = 0; crash_after <= 3; ++crash_after) {
    SCOPED_TRACE(crash_after);
    Follower f;
    std::map<std::string, std::string> old_state = f.sm->kv;
    auto& st = *f.n->storage;
    // Step 1: the machine restored; 2: hard state; 3: truncate. A failure
    // from step k on stands for a crash before it (nothing of it is kept).
    st.fail_hard_state = crash_after < 2;
    st.fail_truncate = crash_after < 3;
    bool restore = crash_after >= 1;
    f.sm->restore_ok = restore;
    (void)f.install(f.request(40));
    // The crash: a new node over the same storage and machine.
    auto replayed = st.replayed();
    if (st.truncated_to != 0) {
      replayed.snapshot_index = st.truncated_to;
      replayed.snapshot_term = 3;
      replayed.entries.clear();
      replayed.commit_index = std::max(replayed.commit_index, st.truncated_to);
    }
    auto sm2 = std::make_shared<SnapSm>(*f.sm);
    sm2->restore_ok = true;
    Node again(group_of(3, 2, 0, 0), sm2, replayed);
    bool is_old = sm2->kv == old_state;
    bool is_new = sm2->kv == (std::map<std::string, std::string>{{"a", "snap"}, {"b", "x"}});
    EXPECT_TRUE(is_old || is_new) << "mixed state after a crash at step " << crash_after;
    EXPECT_EQ(is_new, restore);
  }
}

// ---- the divergence verdict ----

TEST(DivergenceVerdict, WipeRefuseOrQuarantine) {
  struct Case {
    const char* name;
    uint64_t local_entries, leader_entries;
    const char* poorer_setting;  // nullptr: unset
    bool compacted;              // the log starts after index 2
    bool reset_ok;
    uint64_t applied_at_delta;  // added to the verdict's applied index
    uint64_t leader_applied_delta;
    bool suspect_at_boot;
    // Expected:
    int resets;
    bool suspect, diverged;
    uint64_t applied;  // after the loop ran again
  };
  const Case cases[] = {
      {"leader much poorer: refused", 1000, 499, nullptr, false, true, 0, 0, true, 0, true, false, 5},
      {"leader at half: wiped, replayed from 1", 1000, 500, nullptr, false, true, 0, 0, true, 1, false, false, 5},
      {"poorer leader with the setting TRUE", 1000, 1, "TRUE", false, true, 0, 0, true, 1, false, false, 5},
      {"poorer leader with the setting 0", 1000, 1, "0", false, true, 0, 0, true, 0, true, false, 5},
      {"compacted log: DIVERGED until a snapshot", 10, 10, nullptr, true, true, 0, 0, true, 1, true, true, 0},
      // Nothing was wiped: applying the log again would apply it twice.
      {"reset fails: DIVERGED, applied kept", 10, 10, nullptr, false, false, 0, 0, true, 1, true, true, 5},
      {"taken at another applied index: no verdict", 10, 10, nullptr, false, true, 1, 1, true, 0, true, false, 5},
      {"leader at another applied index: no verdict", 10, 10, nullptr, false, true, 0, 1, true, 0, true, false, 5},
      {"not suspect: no verdict", 10, 10, nullptr, false, true, 0, 0, false, 0, false, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.poorer_setting) ::setenv("QUORVANE_VERIFY_WIPE_FOR_POORER_LEADER", c.poorer_setting, 1);
    else ::unsetenv("QUORVANE_VERIFY_WIPE_FOR_POORER_LEADER");
    auto cfg = group_of(3, 2, 0, 0);
    cfg.reapply_from_snapshot = false;
    cfg.boot_suspect = c.suspect_at_boot;
    wal::ReplayedLog replayed;
    replayed.current_term = 3;
    uint64_t first = c.compacted ? 3 : 1;
    if (c.compacted) {
      replayed.snapshot_index = 2;
      replayed.snapshot_term = 3;
    }
    for (uint64_t i = first; i <= 5; ++i) replayed.entries.push_back({i, 3, fmt::format("a=v{}", i)});
    replayed.commit_index = 5;
    auto sm = std::make_shared<SnapSm>();
    sm->reset_ok = c.reset_ok;
    Node n(cfg, sm, replayed);
    ASSERT_EQ(n.node->last_applied(), 5u);
    std::array<uint8_t, 16> digest{};
    n.node->on_divergence_verdict(digest, c.local_entries, 5 + c.applied_at_delta, c.leader_entries,
                                  5 + c.leader_applied_delta);
    n.step(100);
    EXPECT_EQ(sm->resets, c.resets);
    EXPECT_EQ(n.node->state_suspect(), c.suspect);
    EXPECT_EQ(n.node->state_diverged(), c.diverged);
    EXPECT_EQ(n.node->cells()->suspect_flag.load(), c.suspect);
    EXPECT_EQ(n.node->cells()->diverged_flag.load(), c.diverged);
    EXPECT_EQ(n.node->last_applied(), c.applied);
    if (c.resets == 1 && !c.diverged) {
      // The replay from index 1 rebuilt the state.
      EXPECT_EQ(sm->kv, (std::map<std::string, std::string>{{"a", "v5"}}));
    }
  }
  ::unsetenv("QUORVANE_VERIFY_WIPE_FOR_POORER_LEADER");
}

// A quarantined replica refuses a leadership transfer; a healthy one takes
// it.
TEST(DivergenceVerdict, AQuarantinedReplicaRefusesTimeoutNow) {
  for (bool suspect : {false, true}) {
    SCOPED_TRACE(suspect);
    auto cfg = group_of(3, 2, 0, 0);
    cfg.boot_suspect = suspect;
    Node n(cfg, std::make_shared<SnapSm>());
    std::optional<TimeoutNowResponse> reply;
    n.node->enqueue(PeerMsg{{1, 2, TimeoutNowRequest{4, 1}}, [&](PeerBody b) { reply = std::get<TimeoutNowResponse>(b); }});
    n.run();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->accepted, !suspect);
    EXPECT_GE(n.node->current_term(), 4u);  // the newer term is adopted either way
  }
}

}  // namespace
}  // namespace quorvane::raft::node
