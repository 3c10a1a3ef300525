#include "raft/node/raft_node.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "node_test_util.h"

namespace quorvane::raft::node {
namespace {

using testing::FakeEnvironment;
using testing::KvStateMachine;
using testing::MemStorage;

struct Harness {
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<MemStorage> storage = std::make_shared<MemStorage>();
  std::shared_ptr<KvStateMachine> sm = std::make_shared<KvStateMachine>();
  std::unique_ptr<RaftNode> node;

  static RaftGroupConfig single(uint64_t group = 7) {
    RaftGroupConfig c;
    c.group_id = group;
    c.heartbeat_interval_ms = 100;
    return c;
  }
  static RaftGroupConfig three(uint64_t self = 1) {
    RaftGroupConfig c;
    c.peers = {{1, "10.0.0.1:7379"}, {2, "10.0.0.2:7379"}, {3, "10.0.0.3:7379"}};
    c.node_id = self;
    c.group_id = 7;
    return c;
  }
  void make(RaftGroupConfig c, std::optional<wal::ReplayedLog> replayed = std::nullopt) {
    node = std::make_unique<RaftNode>(std::move(c), sm, storage, env, std::move(replayed));
  }
  void run() {
    for (int i = 0; i < 100000 && node->run_once(); ++i) {
    }
  }
  std::shared_ptr<std::optional<ProposalResult>> propose(std::string data) {
    auto slot = std::make_shared<std::optional<ProposalResult>>();
    node->enqueue(ProposeMsg{std::move(data), [slot](ProposalResult r) { *slot = std::move(r); }});
    return slot;
  }
  void deliver(uint64_t from, PeerBody body) { node->enqueue(PeerMsg{{from, node->config().node_id, std::move(body)}}); }
  // Drives a 3-member node through pre-vote and vote to leadership.
  void elect() {
    node->start();
    env->now += 10'000;
    run();
    deliver(2, RequestVoteResponse{node->current_term(), true, true});
    run();
    deliver(2, RequestVoteResponse{node->current_term(), true, false});
    run();
    ASSERT_EQ(node->role(), RaftRole::Leader);
    env->sent.clear();
  }
};

TEST(RaftNode, OneMemberGroupLeadsAtStartAndCommitsItsNoop) {
  Harness h;
  h.make(Harness::single());
  h.node->start();
  EXPECT_EQ(h.node->role(), RaftRole::Leader);
  EXPECT_EQ(h.node->current_term(), 1u);
  EXPECT_EQ(h.node->voted_for(), 1u);
  EXPECT_EQ(h.storage->hard_state, (HardState{1, 1})) << "the term is durable before the node leads in it";
  EXPECT_EQ(h.node->raft_log().last_index(), 1u);
  EXPECT_EQ(h.node->raft_log().entry_at(1)->data, "");
  EXPECT_EQ(h.node->commit_index(), 1u);
  ASSERT_EQ(h.storage->durable.size(), 1u);
  EXPECT_TRUE(h.node->cells()->is_leader);
  h.run();
  EXPECT_EQ(h.node->last_applied(), 1u);
  EXPECT_TRUE(h.sm->applied.empty()) << "the no-op is never handed to the state machine";
}

TEST(RaftNode, GroupCommitPersistsTheFirstAloneAndThe256NextInOneAppend) {
  Harness h;
  h.make(Harness::single());
  h.node->start();
  h.storage->batches.clear();
  std::vector<std::shared_ptr<std::optional<ProposalResult>>> slots;
  for (int i = 0; i < 300; ++i) slots.push_back(h.propose(KvStateMachine::put("k" + std::to_string(i), "v")));
  ASSERT_TRUE(h.node->run_once());
  EXPECT_EQ(h.storage->batches, (std::vector<size_t>{1, 256}));
  EXPECT_EQ(h.node->inbox_size(), 43u) << "the rest wait for the next iteration";
  EXPECT_EQ(h.node->commit_index(), 258u);
  h.run();
  EXPECT_EQ(h.storage->batches, (std::vector<size_t>{1, 256, 1, 42}));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(slots[i]->has_value()) << i;
    ASSERT_TRUE(**slots[i]) << (*slots[i])->error();
    EXPECT_EQ(***slots[i], fmt::format("applied {}", i + 2));
  }
  EXPECT_EQ(h.sm->kv.size(), 300u);
  EXPECT_EQ(h.node->last_applied(), 301u);
}

TEST(RaftNode, NonProposalEndsTheDrainAndIsHandledAfterTheBatch) {
  Harness h;
  h.make(Harness::single());
  h.node->start();
  h.storage->batches.clear();
  auto a = h.propose("\x05" "a");
  auto b = h.propose("\x05" "b");
  std::optional<CommittedEntries> read;
  h.node->enqueue(ReadCommittedMsg{1, 10, [&](CommittedEntries c) { read = std::move(c); }});
  auto c = h.propose("\x05" "c");
  ASSERT_TRUE(h.node->run_once());
  EXPECT_EQ(h.storage->batches, (std::vector<size_t>{1, 1}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->commit_index, 3u) << "the read saw the batch already committed";
  ASSERT_EQ(read->entries.size(), 2u) << "no-op left out";
  EXPECT_EQ(read->entries[1].data, "\x05" "b");
  h.run();
  EXPECT_TRUE(c->has_value());
}

TEST(RaftNode, FailedBatchAnswersEveryProposalAndRollsBack) {
  Harness h;
  h.make(Harness::single());
  h.node->start();
  auto first = h.propose("\x05" "1");
  auto second = h.propose("\x05" "2");
  auto third = h.propose("\x05" "3");
  h.storage->fail_entries = true;
  h.run();
  const std::string text =
      "WAL_PERSIST_FAILED: raft shard 7 could not durably persist proposal (retry with backoff): IO error: raft WAL "
      "I/O failed: entries could not be durably synced";
  for (auto& s : {first, second, third}) {
    ASSERT_TRUE(s->has_value());
    ASSERT_FALSE(**s);
    EXPECT_EQ((*s)->error(), text);
  }
  EXPECT_EQ(h.node->raft_log().last_index(), 1u) << "the log is as it was before";
  EXPECT_EQ(h.node->pending_proposal_count(), 0u);
  h.storage->fail_entries = false;
  auto ok = h.propose("\x05" "again");
  h.run();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ(**ok, "applied 2");
}

TEST(RaftNode, RefusalTexts) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::string expected;
  };
  const Case cases[] = {
      {"follower knowing no leader", [](Harness& h) { h.make(Harness::three()); },
       "not leader, hint: unknown (shard=7 term=0 role=Follower leader_id=None)"},
      {"follower knowing its leader",
       [](Harness& h) {
         h.make(Harness::three());
         h.deliver(2, AppendEntriesRequest{3, 2, 0, 0, 0, {}});
         h.run();
       },
       "not leader, hint: 10.0.0.2:7379 (shard=7 term=3 role=Follower leader_id=Some(2))"},
      {"dead WAL writer",
       [](Harness& h) {
         h.make(Harness::single());
         h.node->start();
         h.storage->dead = true;
       },
       "WAL_WRITER_DEAD: raft shard 7 WAL writer dead, restart required (do not retry — restart the data node)"},
      {"disk below the floor",
       [](Harness& h) {
         h.make(Harness::single());
         h.node->start();
         h.env->disk_free = 1ULL << 30;
       },
       "WRITE_BACKPRESSURE: raft shard 7 WAL filesystem has 1024MiB free, below the 2048MiB floor "
       "(QUORVANE_DISK_MIN_FREE_BYTES) — refusing the write while it can still be refused cleanly; free disk space "
       "then retry with backoff"},
      {"state machine refuses",
       [](Harness& h) {
         h.make(Harness::single());
         h.node->start();
         h.sm->refusal = "LSM_BACKPRESSURE: cf=default L0=36 ≥ stop_trigger=36 (compaction behind; retry with backoff)";
       },
       "LSM_BACKPRESSURE: cf=default L0=36 ≥ stop_trigger=36 (compaction behind; retry with backoff)"},
      {"index space exhausted",
       [](Harness& h) {
         wal::ReplayedLog r;
         r.current_term = 4;
         r.snapshot_index = log::kMaxLogIndex;
         r.snapshot_term = 4;
         r.commit_index = log::kMaxLogIndex;
         h.make(Harness::single(), r);
         h.node->start();
       },
       "RAFT_LOG_INDEX_EXHAUSTED: raft shard 7 log index space is exhausted/poisoned; refusing append to avoid "
       "corrupting the index sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("QUORVANE_DISK_MIN_FREE_BYTES", "0", 1);  // 0 reads as the 2 GiB default
    Harness h;
    c.setup(h);
    uint64_t last = h.node->raft_log().last_index();
    auto slot = h.propose("\x05" "x");
    h.run();
    ASSERT_TRUE(slot->has_value());
    ASSERT_FALSE(**slot);
    EXPECT_EQ((*slot)->error(), c.expected);
    EXPECT_EQ(h.node->raft_log().last_index(), last) << "a refused proposal leaves no trace in the log";
    ::unsetenv("QUORVANE_DISK_MIN_FREE_BYTES");
  }
}

TEST(RaftNode, TransferLeadershipTexts) {
  Harness h;
  h.make(Harness::three());
  auto transfer = [&](uint64_t target) {
    std::optional<std::expected<void, std::string>> out;
    h.node->enqueue(TransferLeadershipMsg{target, [&](std::expected<void, std::string> r) { out = r; }});
    h.run();
    return *out;
  };
  EXPECT_EQ(transfer(2).error(), "not leader (role=Follower, leader_hint=None)");
  RaftGroupConfig c = Harness::three();
  c.peers.push_back({4, "10.0.0.4:7379"});
  c.learners = {4};
  h = Harness();
  h.make(c);
  h.elect();
  EXPECT_TRUE(transfer(1).has_value());
  EXPECT_TRUE(h.env->sent.empty()) << "a transfer to itself sends nothing";
  EXPECT_EQ(transfer(9).error(), "target 9 is not a peer of this group");
  EXPECT_EQ(transfer(4).error(), "target 4 is a learner (non-voting) — promote it first");
  EXPECT_EQ(transfer(3).error(), "target 3 not caught up (match_index=0, last_index=1)");
  h.deliver(3, AppendEntriesResponse{h.node->current_term(), true, 0, 0, 1});
  h.run();
  h.env->sent.clear();
  EXPECT_TRUE(transfer(3).has_value());
  ASSERT_EQ(h.env->sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<TimeoutNowRequest>(h.env->sent[0].body));
  EXPECT_EQ(h.env->sent[0].to, 3u);
}

TEST(RaftNode, LearnerNeverCampaigns) {
  Harness h;
  RaftGroupConfig c = Harness::three(3);
  c.learners = {3};
  h.make(c);
  h.node->start();
  h.env->now += 100'000;
  h.run();
  h.deliver(1, TimeoutNowRequest{0, 1});
  h.run();
  EXPECT_EQ(h.node->role(), RaftRole::Follower);
  EXPECT_EQ(h.node->current_term(), 0u);
  for (const auto& m : h.env->sent) EXPECT_FALSE(std::holds_alternative<RequestVoteRequest>(m.body));
}

TEST(RaftNode, SteppingDownAnswersPendingProposalsLeadershipLost) {
  Harness h;
  h.make(Harness::three());
  h.elect();
  auto slot = h.propose("\x05" "p");
  h.run();
  EXPECT_FALSE(slot->has_value()) << "waiting for a majority";
  h.deliver(2, AppendEntriesResponse{h.node->current_term() + 1, false, 0, 0, 0});
  h.run();
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->error(), "leadership lost");
  EXPECT_EQ(h.node->role(), RaftRole::Follower);
  EXPECT_FALSE(h.node->cells()->is_leader);
}

TEST(RaftNode, ApplyBacksOffOnAFailingStateMachine) {
  Harness h;
  h.make(Harness::single());
  h.node->start();
  h.sm->failures_left = 3;
  auto slot = h.propose(KvStateMachine::put("k", "v"));
  h.run();
  std::vector<uint64_t> delays;
  for (int i = 0; i < 100 && !slot->has_value(); ++i) {
    if (h.node->apply_retry_at()) {
      uint64_t d = *h.node->apply_retry_at() - h.env->now;
      if (delays.empty() || delays.back() != d) delays.push_back(d);
      EXPECT_EQ(h.node->last_applied(), 1u) << "last_applied stays below the failing entry";
      EXPECT_EQ(h.node->pending_proposal_count(), 1u) << "the proposer is left pending";
      h.env->now = *h.node->apply_retry_at();
    } else {
      h.env->now += 100;
    }
    h.run();
  }
  EXPECT_EQ(delays, (std::vector<uint64_t>{200, 400, 800}));
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ(**slot, "applied 2");
  EXPECT_EQ(h.node->apply_attempts(), 0u);
  EXPECT_EQ(h.sm->kv.at("k"), "v");
}

TEST(RaftNode, StartUpFromReplayedState) {
  struct Case {
    const char* name;
    uint64_t hs_term;
    std::optional<uint64_t> vote;
    uint64_t snap, snap_term, entries, entry_term, replay_commit;
    uint64_t term, commit;
    std::optional<uint64_t> vote_after;
    int writes;
  };
  const Case cases[] = {
      {"term lags the log", 5, 2, 0, 0, 3, 7, 3, 7, 3, std::nullopt, 1},
      {"term matches", 7, 2, 0, 0, 3, 7, 3, 7, 3, 2, 0},
      {"commit below snapshot", 7, std::nullopt, 100, 7, 20, 7, 90, 7, 100, std::nullopt, 0},
      {"commit past the log", 7, std::nullopt, 100, 7, 20, 7, 150, 7, 120, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    wal::ReplayedLog r;
    r.current_term = c.hs_term;
    r.voted_for = c.vote;
    r.snapshot_index = c.snap;
    r.snapshot_term = c.snap_term;
    for (uint64_t i = 1; i <= c.entries; ++i) r.entries.push_back({c.snap + i, c.entry_term, "\x05"});
    r.commit_index = c.replay_commit;
    h.make(Harness::three(), r);
    EXPECT_EQ(h.node->current_term(), c.term);
    EXPECT_EQ(h.node->voted_for(), c.vote_after);
    EXPECT_EQ(h.node->commit_index(), c.commit);
    EXPECT_EQ(h.node->last_applied(), c.commit);
    EXPECT_EQ(h.storage->hard_state_writes, c.writes);
  }
}

TEST(RaftNode, CorruptionEndsTheNode) {
  Harness h;
  h.make(Harness::single());
  h.node->start();
  h.storage->corrupt = true;
  h.propose("\x05" "x");
  try {
    h.run();
    FAIL() << "no fatal error";
  } catch (const RaftFatal& e) {
    EXPECT_STREQ(e.what(), "raft WAL: unrecoverable corruption while persist entries: Corruption: bad block");
  }
}

TEST(RaftNode, VotesAreGrantedOnlyOnceDurable) {
  Harness h;
  h.make(Harness::three());
  h.storage->fail_hard_state = true;
  h.deliver(2, RequestVoteRequest{1, 2, 0, 0, false});
  h.run();
  ASSERT_FALSE(h.env->sent.empty());
  auto* r = std::get_if<RequestVoteResponse>(&h.env->sent.back().body);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->vote_granted);
  EXPECT_EQ(h.node->voted_for(), std::nullopt);
  h.storage->fail_hard_state = false;
  h.deliver(2, RequestVoteRequest{1, 2, 0, 0, false});
  h.run();
  r = std::get_if<RequestVoteResponse>(&h.env->sent.back().body);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->vote_granted);
  EXPECT_EQ(h.storage->hard_state, (HardState{1, 2}));
  h.deliver(3, RequestVoteRequest{1, 3, 5, 1, false});
  h.run();
  r = std::get_if<RequestVoteResponse>(&h.env->sent.back().body);
  EXPECT_FALSE(r->vote_granted) << "one vote per term";
}

}  // namespace
}  // namespace quorvane::raft::node

namespace quorvane::raft::node {
namespace {

TEST(RaftNodeLoad, FairShareTable) {
  struct Case {
    uint64_t led, hosted, members;
    FairShare expected;
  };
  const Case cases[] = {
      {0, 10, 3, FairShare::Below},  {2, 10, 3, FairShare::Below},  {3, 10, 3, FairShare::Within},
      {4, 10, 3, FairShare::Within}, {5, 10, 3, FairShare::Above},  {0, 0, 3, FairShare::Undetermined},
      {1, 5, 0, FairShare::Undetermined},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leadership_fair_share(c.led, c.hosted, c.members), c.expected) << c.led << "/" << c.hosted;
  }
}

TEST(RaftNodeLoad, ElectionTimeoutStretchAndLeaderCounting) {
  auto load = std::make_shared<LeadershipLoad>();
  auto env = std::make_shared<testing::FakeEnvironment>();
  RaftGroupConfig c;
  c.peers = {{1, "a"}, {2, "b"}, {3, "c"}};
  c.election_timeout_min_ms = 1000;
  c.election_timeout_max_ms = 2000;
  RaftNode n(c, nullptr, nullptr, env, std::nullopt, load);
  n.start();
  EXPECT_EQ(load->groups_hosted.load(), 1u);
  struct Case {
    uint64_t led, hosted;
    uint64_t extra;
  };
  // hosted 10 over 3 members: fair share 3 to 4.
  const Case cases[] = {{1, 10, 0}, {3, 10, 500}, {5, 10, 1000}};
  for (const auto& k : cases) {
    load->groups_led = k.led;
    load->groups_hosted = k.hosted;
    env->next_random = 7;  // 1000 + 7
    EXPECT_EQ(n.next_election_timeout(), 1007 + k.extra) << k.led;
  }
  c.election_timeout_max_ms = 1000;
  RaftNode same(c, nullptr, nullptr, env, std::nullopt, load);
  load->groups_led = 3;
  EXPECT_EQ(same.next_election_timeout(), 1000u) << "Within adds max(0, 1) / 2 = 0";
  load->groups_led = 5;
  EXPECT_EQ(same.next_election_timeout(), 1001u) << "Above adds 1";

  // Winning an election counts once; stepping down and closing undo it.
  load->groups_led = 0;
  load->groups_hosted = 1;
  env->now += 10'000;
  n.run_once();
  n.enqueue(PeerMsg{{2, 1, RequestVoteResponse{0, true, true}}});
  n.run_once();
  n.enqueue(PeerMsg{{2, 1, RequestVoteResponse{1, true, false}}});
  n.run_once();
  ASSERT_EQ(n.role(), RaftRole::Leader);
  EXPECT_EQ(load->groups_led.load(), 1u);
  n.enqueue(PeerMsg{{3, 1, RequestVoteResponse{1, true, false}}});
  n.run_once();
  EXPECT_EQ(load->groups_led.load(), 1u);
  n.close();
  EXPECT_EQ(load->groups_led.load(), 0u);
  EXPECT_EQ(load->groups_hosted.load(), 0u);
}

}  // namespace
}  // namespace quorvane::raft::node
