// Leader bookkeeping: snapshot transfer results, the commit rule over
// voters and learners, and the per-peer progress summary.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_test_util.h"
#include "raft/node/raft_node.h"

namespace quorvane::raft::node {
namespace {

using testing::FakeEnvironment;
using testing::KvStateMachine;
using testing::MemStorage;

struct Leader {
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<MemStorage> storage = std::make_shared<MemStorage>();
  std::shared_ptr<KvStateMachine> sm = std::make_shared<KvStateMachine>();
  std::unique_ptr<RaftNode> node;

  // Members 1..n, node 1 elected leader with the votes of node 2 (and 3 when
  // a majority needs it).
  explicit Leader(uint64_t members, std::set<uint64_t> learners = {}) {
    RaftGroupConfig c;
    c.peers.clear();
    for (uint64_t id = 1; id <= members; ++id) c.peers.push_back({id, fmt::format("10.0.0.{}:7379", id)});
    c.learners = std::move(learners);
    c.node_id = 1;
    c.group_id = 9;
    node = std::make_unique<RaftNode>(c, sm, storage, env);
    node->start();
    env->now += 10'000;
    run();
    for (uint64_t voter : {2, 3}) deliver(voter, RequestVoteResponse{node->current_term(), true, true});
    run();
    for (uint64_t voter : {2, 3}) deliver(voter, RequestVoteResponse{node->current_term(), true, false});
    run();
    EXPECT_EQ(node->role(), RaftRole::Leader);
  }
  void run() {
    for (int i = 0; i < 10000 && node->run_once(); ++i) {
    }
  }
  void deliver(uint64_t from, PeerBody body) { node->enqueue(PeerMsg{{from, 1, std::move(body)}}); }
  void ack(uint64_t from, uint64_t last_index) {
    deliver(from, AppendEntriesResponse{node->current_term(), true, 0, 0, last_index});
    run();
  }
  void propose(int n) {
    for (int i = 0; i < n; ++i) node->enqueue(ProposeMsg{KvStateMachine::put("k", "v"), nullptr});
    run();
  }
};

TEST(RaftNodeSnapshotResult, TermAndRoleGuards) {
  struct Case {
    const char* name;
    int64_t term_delta;
    bool success;
    RaftRole role_after;
    bool ack_recorded;
  };
  const Case cases[] = {
      {"higher term steps down", +1, true, RaftRole::Follower, false},
      {"lower term is ignored", -1, true, RaftRole::Leader, false},
      {"failed transfer only counts as heard", 0, false, RaftRole::Leader, true},
      {"successful transfer", 0, true, RaftRole::Leader, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Leader l(3);
    uint64_t term = l.node->current_term();
    uint64_t match_before = l.node->match_index_of(3);
    l.node->enqueue(SnapshotResultMsg{3, term + c.term_delta, c.success, 50});
    l.run();
    EXPECT_EQ(l.node->role(), c.role_after);
    EXPECT_EQ(l.node->current_term(), c.term_delta > 0 ? term + 1 : term);
    if (c.role_after != RaftRole::Leader) continue;
    auto lines = l.node->progress_summary();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].find("last_ack=never") == std::string::npos, c.ack_recorded) << lines[1];
    bool raised = c.term_delta == 0 && c.success;
    EXPECT_EQ(l.node->match_index_of(3), raised ? 50 : match_before);
    if (raised) {
      EXPECT_EQ(l.node->next_index_of(3), 51u);
    }
  }
}

TEST(RaftNodeSnapshotResult, AfterSteppingDownChangesNothing) {
  Leader l(3);
  uint64_t term = l.node->current_term();
  l.deliver(2, AppendEntriesResponse{term + 1, false, 0, 0, 0});
  l.run();
  ASSERT_EQ(l.node->role(), RaftRole::Follower);
  l.node->on_snapshot_result(3, term + 1, true, 50);
  EXPECT_EQ(l.node->match_index_of(3), 0u);
  EXPECT_EQ(l.node->current_term(), term + 1);
}

TEST(RaftNodeSnapshotResult, NeverLowersWhatReplicationRaised) {
  Leader l(3);
  l.propose(5);
  uint64_t last = l.node->raft_log().last_index();
  l.ack(3, last);
  ASSERT_EQ(l.node->match_index_of(3), last);
  uint64_t next = l.node->next_index_of(3);
  l.node->on_snapshot_result(3, l.node->current_term(), true, 2);
  EXPECT_EQ(l.node->match_index_of(3), last);
  EXPECT_EQ(l.node->next_index_of(3), next);
}

TEST(RaftNodeCommit, CountsVotersOnly) {
  // Five voters: the leader and two acknowledgements make a majority.
  {
    Leader l(5);
    l.propose(1);
    uint64_t last = l.node->raft_log().last_index();
    l.ack(2, last);
    EXPECT_LT(l.node->commit_index(), last);
    l.ack(4, last);
    EXPECT_EQ(l.node->commit_index(), last);
  }
  // A learner ahead of every voter does not count.
  {
    Leader l(3, {3});
    ASSERT_EQ(l.node->config().quorum(), 2u);
    l.propose(3);
    uint64_t last = l.node->raft_log().last_index();
    uint64_t before = l.node->commit_index();
    l.ack(3, last);
    EXPECT_EQ(l.node->commit_index(), before);
    l.ack(2, last);
    EXPECT_EQ(l.node->commit_index(), last);
  }
}

TEST(PeerProgressSummary, Lines) {
  RaftGroupConfig cfg;
  cfg.peers = {{1, "a"}, {3, "b"}, {4, "c"}, {5, "d"}};
  cfg.learners = {4};
  std::map<uint64_t, uint64_t> next{{3, 120}, {4, 1}, {5, 7}};
  std::map<uint64_t, uint64_t> match{{3, 119}};
  const uint64_t now = 100'000;
  std::map<uint64_t, uint64_t> acks{{3, now - 999}, {5, now - 61'500}};
  const std::vector<uint64_t> peers{3, 4, 5, 6};
  EXPECT_EQ(peer_progress_summary(peers, next, match, acks, cfg, now),
            (std::vector<std::string>{
                "peer3(next=120 match=119 last_ack=0s)",
                "peer4(next=1 match=0 last_ack=never learner)",
                "peer5(next=7 match=0 last_ack=61s)",
                "peer6(next=0 match=0 last_ack=never)",
            }));
  EXPECT_TRUE(peer_progress_summary({}, next, match, acks, cfg, now).empty());
}

}  // namespace
}  // namespace quorvane::raft::node
