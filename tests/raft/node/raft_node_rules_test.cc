// The node's rules at their edges: start-up from a replayed log, stepping
// down and leader hints, the leader lease, the roll-back of an unpersisted
// term, the WAL failure lines, what one append carries, the commit rule, the
// apply burst and the loop's own events (leader's election timer, shutdown).
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "node_test_util.h"
#include "raft/node/raft_node.h"

namespace quorvane::raft::node {
namespace {

using testing::FakeEnvironment;
using testing::KvStateMachine;
using testing::MemStorage;
using testing::count_of;

RaftGroupConfig members(uint64_t n, uint64_t self = 1) { return testing::numbered_group(n, self, 4); }

struct Node {
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<MemStorage> storage = std::make_shared<MemStorage>();
  std::shared_ptr<KvStateMachine> sm = std::make_shared<KvStateMachine>();
  std::unique_ptr<RaftNode> node;

  explicit Node(RaftGroupConfig c, std::optional<wal::ReplayedLog> replayed = std::nullopt, bool with_storage = true) {
    if (!with_storage) storage.reset();
    node = std::make_unique<RaftNode>(std::move(c), sm, storage, env, std::move(replayed));
  }
  void run() {
    for (int i = 0; i < 10000 && node->run_once(); ++i) {
    }
  }
  void deliver(uint64_t from, PeerBody body) { node->enqueue(PeerMsg{{from, node->config().node_id, std::move(body)}}); }
  // Campaigns (pre-vote off) and wins with the vote of node 2.
  void elect() {
    node->start();
    env->now += 1000;
    run();
    deliver(2, RequestVoteResponse{node->current_term(), true, false});
    run();
    ASSERT_EQ(node->role(), RaftRole::Leader);
  }
  // The last message sent to `peer`, if it is an append.
  std::optional<AppendEntriesRequest> last_append_to(uint64_t peer) {
    for (auto it = env->sent.rbegin(); it != env->sent.rend(); ++it) {
      if (it->to != peer) continue;
      if (auto* a = std::get_if<AppendEntriesRequest>(&it->body)) return *a;
    }
    return std::nullopt;
  }
};

wal::ReplayedLog replayed(uint64_t hs_term, uint64_t snapshot_index, uint64_t snapshot_term, uint64_t last,
                          uint64_t entry_term, uint64_t commit) {
  wal::ReplayedLog r;
  r.current_term = hs_term;
  r.voted_for = 2;
  r.snapshot_index = snapshot_index;
  r.snapshot_term = snapshot_term;
  for (uint64_t i = snapshot_index + 1; i <= last; ++i) r.entries.push_back({i, entry_term, "\x05" "e"});
  r.commit_index = commit;
  return r;
}

TEST(RaftNodeStartUp, ReconciledTermIsWrittenOnceAndSurvivesAFailedWrite) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "write fails" : "write succeeds");
    auto storage = std::make_shared<MemStorage>();
    storage->fail_hard_state = fail;
    ::testing::internal::CaptureStderr();
    RaftNode n(members(3), nullptr, storage, std::make_shared<FakeEnvironment>(), replayed(5, 0, 0, 3, 7, 3));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(n.current_term(), 7u);
    EXPECT_EQ(n.voted_for(), std::nullopt);
    EXPECT_EQ(storage->hard_state_writes, 1);
    EXPECT_EQ(count_of(log, "[raft 1] restored HardState term 5 is below durable last-log term 7; reconciling "
                            "current_term up to avoid term regression"),
              1u);
    if (fail) {
      EXPECT_EQ(count_of(log, "[raft 1] failed to re-persist reconciled HardState at term 7: IO error: raft WAL I/O "
                              "failed: entries could not be durably synced; will re-persist on the next term advance"),
                1u);
    } else {
      EXPECT_EQ(storage->hard_state, (HardState{7, std::nullopt}));
    }
  }
}

TEST(RaftNodeStartUp, AppliedIndexAndTheNodeWithoutAWal) {
  struct Case {
    const char* name;
    bool reapply, with_storage;
    uint64_t term, commit, applied, last;
  };
  const Case cases[] = {
      {"applies from the commit index", false, true, 7, 120, 120, 120},
      {"re-applies from the snapshot point", true, true, 7, 120, 100, 120},
      {"no WAL: the replayed state is ignored", true, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = members(3);
    cfg.reapply_from_snapshot = c.reapply;
    Node n(cfg, replayed(7, 100, 7, 120, 7, 120), c.with_storage);
    EXPECT_EQ(n.node->current_term(), c.term);
    EXPECT_EQ(n.node->commit_index(), c.commit);
    EXPECT_EQ(n.node->last_applied(), c.applied);
    EXPECT_EQ(n.node->cells()->applied_index.load(), c.applied);
    EXPECT_EQ(n.node->raft_log().last_index(), c.last);
  }
}

TEST(RaftNodeStartUp, BootLinesAreLoggedOnlyForAMultiMemberGroup) {
  const std::string proven = "[raft 4] reopening with PROVEN state divergence carried across the group restart";
  const std::string hole = "[raft 4] booting state-DIVERGED (boot hole self-check)";
  const std::string suspect = "[raft 4] booting STATE-SUSPECT (unclean shutdown): refusing candidacy until the shard "
                              "state digest is verified against a leader (hold-off 120000ms)";
  for (uint64_t n : {1, 3}) {
    SCOPED_TRACE(n);
    auto cfg = members(n);
    cfg.boot_hole = cfg.proven_diverged = true;
    ::testing::internal::CaptureStderr();
    Node a(cfg);
    cfg.boot_hole = cfg.proven_diverged = false;
    cfg.boot_suspect = true;
    Node b(cfg);
    std::string log = ::testing::internal::GetCapturedStderr();
    size_t expected = n == 1 ? 0 : 1;
    EXPECT_EQ(count_of(log, proven), expected);
    EXPECT_EQ(count_of(log, hole), expected);
    EXPECT_EQ(count_of(log, suspect), expected);
    if (n > 1) {
      EXPECT_LT(log.find(proven), log.find(hole)) << "the proven line comes first";
      EXPECT_LT(log.find(hole), log.find(suspect));
    }
  }
}

TEST(RaftNodeLeaderHint, NeverStoresItselfWhileNotLeading) {
  Node n(members(3));
  n.node->start();
  ::testing::internal::CaptureStderr();
  n.deliver(2, AppendEntriesRequest{5, 1, 0, 0, 0, {}});  // names this node as the leader
  n.run();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(n.node->current_term(), 5u);
  EXPECT_EQ(n.node->leader_id(), std::nullopt);
  EXPECT_EQ(n.node->cells()->leader_hint(), std::nullopt);
  EXPECT_EQ(count_of(log, "[raft 4] step_down called with leader_id=self (term 5) — storing None"), 1u);
  EXPECT_EQ(count_of(log, "[raft 4] update_leader(self) while role=Follower — storing None"), 1u);
}

TEST(RaftNodeStepDown, ACandidateHearingItsTermsLeaderKeepsItsVote) {
  Node n(members(3));
  n.node->start();
  n.env->now += 1000;
  n.run();
  ASSERT_EQ(n.node->role(), RaftRole::Candidate);
  uint64_t t = n.node->current_term();
  n.deliver(2, AppendEntriesRequest{t, 2, 0, 0, 0, {}});
  n.run();
  EXPECT_EQ(n.node->role(), RaftRole::Follower);
  EXPECT_EQ(n.node->current_term(), t);
  EXPECT_EQ(n.node->voted_for(), 1u);
  EXPECT_EQ(n.node->leader_id(), 2u);
}

TEST(RaftNodeStepDown, UnpersistedNewerTermIsRolledBack) {
  for (bool lead : {false, true}) {
    SCOPED_TRACE(lead ? "leader" : "follower");
    Node n(members(3));
    if (lead) {
      n.elect();
    } else {
      n.node->start();
      n.node->enqueue(PeerMsg{{2, 1, RequestVoteRequest{3, 2, 0, 0, false}}});
      n.deliver(2, AppendEntriesRequest{3, 2, 0, 0, 0, {}});
      n.run();
    }
    uint64_t term = n.node->current_term();
    auto vote = n.node->voted_for();
    auto leader = n.node->leader_id();
    auto role = n.node->role();
    n.storage->fail_hard_state = true;
    std::optional<PeerBody> reply;
    n.node->enqueue(PeerMsg{{3, 1, AppendEntriesRequest{term + 4, 3, 0, 0, 0, {}}}, [&](PeerBody b) { reply = b; }});
    n.run();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(std::get<AppendEntriesResponse>(*reply).success);
    EXPECT_EQ(n.node->current_term(), term);
    EXPECT_EQ(n.node->voted_for(), vote);
    EXPECT_EQ(n.node->leader_id(), leader);
    EXPECT_EQ(n.node->role(), role);
  }
}

TEST(RaftNodeLease, WindowsAndVerdicts) {
  const std::string miss = "[raft 4] check_quorum: heard from 1/3 (need 2) within the lease window for term";
  {
    SCOPED_TRACE("before the deadline nothing is judged; at it, a window without acks ends the leadership");
    Node n(members(3));
    n.elect();
    n.env->now += 900;
    n.run();
    EXPECT_EQ(n.node->role(), RaftRole::Leader);
    ::testing::internal::CaptureStderr();
    n.env->now += 100;
    n.run();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(n.node->role(), RaftRole::Follower);
    EXPECT_EQ(count_of(log, miss), 1u);
    EXPECT_NE(log.find("stepping down (1 consecutive missed windows, lost quorum contact)"), std::string::npos);
  }
  {
    SCOPED_TRACE("one acknowledgement per window holds the lease");
    Node n(members(3));
    n.elect();
    for (int w = 0; w < 5; ++w) {
      n.env->now += 500;
      n.node->enqueue(PeerContactMsg{2, n.node->current_term()});
      n.run();
      n.env->now += 500;
      n.run();
      ASSERT_EQ(n.node->role(), RaftRole::Leader) << w;
    }
  }
  {
    SCOPED_TRACE("a check more than half a window late is void");
    Node n(members(3));
    n.elect();
    ::testing::internal::CaptureStderr();
    n.env->now += 1000 + 501;
    n.run();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(n.node->role(), RaftRole::Leader);
    EXPECT_EQ(count_of(log, "check_quorum: lease check arrived 501ms late — local event-loop stall, verdict void; "
                            "re-arming the lease window (term 1)"),
              1u);
    EXPECT_EQ(count_of(log, miss), 0u);
  }
  {
    SCOPED_TRACE("a one-member group never misses");
    Node n(members(1));
    n.node->start();
    for (int i = 0; i < 50; ++i) {
      n.env->now += 700;
      n.run();
    }
    EXPECT_EQ(n.node->role(), RaftRole::Leader);
    EXPECT_EQ(n.node->current_term(), 1u) << "the leader's own election timer only re-arms";
  }
}

// QUORVANE_LEASE_MISSES_TO_STEP_DOWN is read once per process: each case
// runs in a process of its own.
TEST(RaftNodeLeaseDeathTest, MissesToStepDownSetting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    uint64_t led, hosted;
    int windows;  // missed windows before the step-down
  };
  const Case cases[] = {{"3", 0, 0, 3}, {"0", 0, 0, 1}, {"3", 5, 10, 1}, {"3", 3, 10, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " led " << c.led << "/" << c.hosted);
    EXPECT_EXIT(
        {
          ::setenv("QUORVANE_LEASE_MISSES_TO_STEP_DOWN", c.value, 1);
          auto load = std::make_shared<LeadershipLoad>();
          auto env = std::make_shared<FakeEnvironment>();
          RaftNode n(members(3), nullptr, std::make_shared<MemStorage>(), env, std::nullopt, load);
          n.start();
          env->now += 1000;
          while (n.run_once()) {
          }
          n.enqueue(PeerMsg{{2, 1, RequestVoteResponse{n.current_term(), true, false}}});
          while (n.run_once()) {
          }
          load->groups_led = c.led;
          load->groups_hosted = c.hosted;
          int windows = 0;
          // A good window between misses restarts the count.
          env->now += 500;
          while (n.run_once()) {
          }
          n.enqueue(PeerContactMsg{2, n.current_term()});
          while (n.run_once()) {
          }
          env->now += 500;
          while (n.run_once()) {
          }
          while (n.role() == RaftRole::Leader && windows < 10) {
            env->now += 1000;
            while (n.run_once()) {
            }
            ++windows;
          }
          std::exit(windows == c.windows ? 0 : 10 + windows);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(RaftNodeLog, WalFailureLinesAndCorruptionUnderEveryLabel) {
  {
    SCOPED_TRACE("a recoverable failure and a dead writer log different lines");
    for (bool dead : {false, true}) {
      Node n(members(3, 2));
      n.storage->fail_entries = true;
      n.storage->dead = dead;
      ::testing::internal::CaptureStderr();
      n.deliver(1, AppendEntriesRequest{1, 1, 0, 0, 0, {{1, 1, "e"}}});
      n.run();
      std::string log = ::testing::internal::GetCapturedStderr();
      const std::string expected =
          dead ? "[raft 4] WAL writer dead, restart required: persist entries failed: IO error: raft WAL I/O failed"
               : "[raft 4] WAL persist entries failed (recoverable, writer self-healing): IO error: raft WAL I/O "
                 "failed";
      EXPECT_EQ(count_of(log, expected), 1u) << log;
      EXPECT_EQ(n.node->raft_log().last_index(), 0u) << "the unpersisted entry is taken out again";
    }
  }
  struct Case {
    const char* label;
    std::function<void(Node&)> act;
  };
  const Case cases[] = {
      {"persist hard state",
       [](Node& n) {
         n.storage->corrupt_hard_state = true;
         n.deliver(2, RequestVoteRequest{1, 2, 0, 0, false});
       }},
      {"persist entries",
       [](Node& n) {
         n.storage->corrupt = true;
         n.deliver(2, AppendEntriesRequest{1, 2, 0, 0, 0, {{1, 1, "e"}}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Node n(members(3));
    c.act(n);
    try {
      n.run();
      ADD_FAILURE() << "no fatal error";
    } catch (const RaftFatal& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("raft WAL: unrecoverable corruption while {}: Corruption: bad block",
                                                   c.label));
    }
  }
  Node n(members(3));
  n.storage->corrupt = true;
  try {
    (void)n.node->persist_truncate(10, 1);
    ADD_FAILURE() << "no fatal error";
  } catch (const RaftFatal& e) {
    EXPECT_STREQ(e.what(), "raft WAL: unrecoverable corruption while persist truncate: Corruption: bad block");
  }
}

TEST(RaftNodeAppend, WhatOneAppendCarries) {
  // Entries 5..300 after a snapshot at 4 (term 1); entry i has term 2 below
  // 100 and 3 from there.
  wal::ReplayedLog r;
  r.current_term = 3;
  r.snapshot_index = 4;
  r.snapshot_term = 1;
  for (uint64_t i = 5; i <= 300; ++i) r.entries.push_back({i, i < 100 ? 2u : 3u, "d"});
  r.commit_index = 4;
  Node n(members(3), r);
  n.elect();
  uint64_t t = n.node->current_term();
  EXPECT_EQ(n.node->raft_log().last_index(), 301u) << "with the election no-op";

  n.env->sent.clear();
  n.deliver(2, AppendEntriesResponse{t, false, 0, 10, 301});
  n.run();
  auto a = n.last_append_to(2);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->prev_log_index, 9u);
  EXPECT_EQ(a->prev_log_term, 2u);
  ASSERT_EQ(a->entries.size(), 128u);
  EXPECT_EQ(a->entries.front().index, 10u);
  EXPECT_EQ(a->entries.back().index, 137u);
  EXPECT_EQ(a->leader_commit, n.node->commit_index());

  n.env->sent.clear();
  n.deliver(3, AppendEntriesResponse{t, false, 0, 5, 301});
  n.run();
  a = n.last_append_to(3);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->prev_log_index, 4u);
  EXPECT_EQ(a->prev_log_term, 1u) << "the snapshot point's term";

  n.deliver(3, AppendEntriesResponse{t, true, 0, 0, 301});
  n.run();
  n.env->sent.clear();
  n.env->now += 100;  // next tick
  n.run();
  a = n.last_append_to(3);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->entries.empty()) << "a peer at the end of the log gets a heartbeat";
  EXPECT_EQ(a->prev_log_index, 301u);
  EXPECT_EQ(a->prev_log_term, t);
}

TEST(RaftNodeCommit, EarlierTermsCommitOnlyWithAnEntryOfTheCurrentTerm) {
  Node n(members(3), replayed(2, 0, 0, 3, 2, 0));
  n.elect();
  uint64_t t = n.node->current_term();
  ASSERT_EQ(n.node->raft_log().term_at(4), t) << "the no-op";
  n.deliver(2, AppendEntriesResponse{t, true, 0, 0, 3});
  n.deliver(3, AppendEntriesResponse{t, true, 0, 0, 3});
  n.run();
  EXPECT_EQ(n.node->commit_index(), 0u) << "entries of term 2 on every peer, none of the current term";
  n.deliver(2, AppendEntriesResponse{t, true, 0, 0, 4});
  n.run();
  EXPECT_EQ(n.node->commit_index(), 4u) << "the no-op on a majority commits all four";
}

TEST(RaftGroupConfig, MembershipQueries) {
  struct Case {
    const char* name;
    uint64_t members;
    std::set<uint64_t> learners;
    uint64_t quorum;
    size_t others, voters;
  };
  const Case cases[] = {
      {"three, one a learner", 3, {3}, 2, 2, 1},
      {"five voters", 5, {}, 3, 4, 4},
      {"all learners", 3, {1, 2, 3}, 1, 2, 0},
      {"one member", 1, {}, 1, 0, 0},
      {"no members", 0, {}, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = members(c.members);
    cfg.learners = c.learners;
    EXPECT_EQ(cfg.quorum(), c.quorum);
    EXPECT_EQ(cfg.other_peers().size(), c.others);
    EXPECT_EQ(cfg.voting_peers().size(), c.voters);
  }
}

TEST(RaftNodeLoop, ApplyBurstOf256ThenTheBacklog) {
  auto cfg = members(3, 2);
  cfg.reapply_from_snapshot = true;
  Node n(cfg, replayed(3, 0, 0, 600, 3, 600));
  ASSERT_EQ(n.node->last_applied(), 0u);
  std::vector<uint64_t> after;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(n.node->run_once());
    after.push_back(n.node->last_applied());
  }
  EXPECT_EQ(after, (std::vector<uint64_t>{256, 512, 600}));
  EXPECT_FALSE(n.node->run_once()) << "nothing left: the backlog source is off";
}

// QUORVANE_APPLY_BURST_ENTRIES is read once per process.
TEST(RaftNodeLoopDeathTest, ApplyBurstZeroAppliesTheWholeBacklog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("QUORVANE_APPLY_BURST_ENTRIES", " 0 ", 1);
        auto cfg = members(3, 2);
        cfg.reapply_from_snapshot = true;
        Node n(cfg, replayed(3, 0, 0, 600, 3, 600));
        (void)n.node->run_once();
        std::exit(n.node->last_applied() == 600 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RaftNodeLoop, ShutdownAnswersWaitingProposersAndEveryLaterOne) {
  Node n(members(3));
  n.elect();
  std::optional<ProposalResult> waiting;
  n.node->enqueue(ProposeMsg{"\x05" "p", [&](ProposalResult r) { waiting = r; }});
  n.run();
  ASSERT_FALSE(waiting) << "no majority yet";
  ::testing::internal::CaptureStderr();
  n.node->enqueue(ShutdownMsg{});
  n.run();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(log, "[raft 4] shutdown requested; stopping event loop"), 1u);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->error(), "raft node closed");
  EXPECT_FALSE(n.node->cells()->is_leader);
}

TEST(RaftNodeLoop, ApplyFailuresBackOffToFiveSecondsAndLogErrorsAtOneAndFifty) {
  Node n(members(1));
  n.node->start();
  n.run();
  n.sm->failures_left = 60;
  std::optional<ProposalResult> out;
  n.node->enqueue(ProposeMsg{KvStateMachine::put("k", "v"), [&](ProposalResult r) { out = r; }});
  ::testing::internal::CaptureStderr();
  n.run();
  std::vector<uint64_t> delays;
  while (!out && delays.size() < 100) {
    ASSERT_TRUE(n.node->apply_retry_at());
    delays.push_back(*n.node->apply_retry_at() - n.env->now);
    n.env->now = *n.node->apply_retry_at();
    n.run();
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(delays.size(), 60u);
  EXPECT_EQ(std::vector<uint64_t>(delays.begin(), delays.begin() + 6),
            (std::vector<uint64_t>{200, 400, 800, 1600, 3200, 5000}));
  EXPECT_EQ(delays.back(), 5000u);
  EXPECT_EQ(count_of(log, "[ERROR] quorvane::raft::node: [raft 4] apply of committed entry index=2 failed"), 2u);
  EXPECT_EQ(count_of(log, "failed (attempt 1): injected apply failure — not advancing last_applied (stays 1); "
                          "retrying in 200ms. Proposing client (if any) left pending for retry."),
            1u);
  EXPECT_EQ(count_of(log, "failed (attempt 50): "), 1u);
  ASSERT_TRUE(out && *out);
}

}  // namespace
}  // namespace quorvane::raft::node
