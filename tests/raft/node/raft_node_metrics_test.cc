// The Raft metric series a node keeps up to date (label node_id).
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "metrics/families.h"
#include "node_test_util.h"
#include "raft/node/raft_node.h"

namespace quorvane::raft::node {
namespace {

using testing::FakeEnvironment;
using testing::KvStateMachine;
using testing::MemStorage;

struct Series {
  std::string node;
  uint64_t accepted() const { return metrics::raft_proposals_total().counter({node, "accepted"}).value(); }
  uint64_t rejected() const { return metrics::raft_proposals_total().counter({node, "rejected"}).value(); }
  uint64_t elections() const { return metrics::raft_elections_total().counter({node}).value(); }
  uint64_t leader_changes() const { return metrics::raft_leader_changes_total().counter({node}).value(); }
  uint64_t append_passes() const { return metrics::raft_append_entries_sent_total().counter({node}).value(); }
  int64_t is_leader() const { return metrics::raft_is_leader().gauge({node}).value(); }
  int64_t term() const { return metrics::raft_current_term().gauge({node}).value(); }
  int64_t commit() const { return metrics::raft_commit_index().gauge({node}).value(); }
  int64_t applied() const { return metrics::raft_last_applied().gauge({node}).value(); }
};

void run(RaftNode& node) {
  for (int i = 0; i < 10000 && node.run_once(); ++i) {
  }
}

TEST(RaftNodeMetrics, OneMemberGroupProposalsAndGauges) {
  RaftGroupConfig c;
  c.node_id = 9101;
  c.peers = {{9101, "a"}};
  auto env = std::make_shared<FakeEnvironment>();
  auto storage = std::make_shared<MemStorage>();
  auto sm = std::make_shared<KvStateMachine>();
  RaftNode node(c, sm, storage, env);
  Series m{"9101"};
  node.start();
  run(node);
  EXPECT_EQ(m.elections(), 1u);
  EXPECT_EQ(m.leader_changes(), 1u);
  EXPECT_EQ(m.is_leader(), 1);
  EXPECT_EQ(m.term(), static_cast<int64_t>(node.current_term()));

  auto propose = [&] { node.enqueue(ProposeMsg{KvStateMachine::put("k", "v"), nullptr}); };
  propose();
  propose();
  run(node);
  EXPECT_EQ(m.accepted(), 2u);
  EXPECT_EQ(m.rejected(), 0u);
  EXPECT_EQ(m.commit(), 3);
  EXPECT_EQ(m.applied(), 3);

  sm->refusal = "busy";
  propose();
  run(node);
  EXPECT_EQ(m.rejected(), 1u);
  sm->refusal.reset();

  // A failed write: the proposal handled alone is only rejected; the one
  // drained into the batch behind it is counted accepted at append, then
  // rejected when the batch write fails.
  storage->fail_entries = true;
  propose();
  propose();
  run(node);
  EXPECT_EQ(m.accepted(), 3u);
  EXPECT_EQ(m.rejected(), 3u);
  EXPECT_EQ(m.commit(), 3);
}

TEST(RaftNodeMetrics, ElectionsBroadcastPassesAndSteppingDown) {
  RaftGroupConfig c;
  c.node_id = 9201;
  c.peers = {{9201, "a"}, {2, "b"}, {3, "c"}};
  auto env = std::make_shared<FakeEnvironment>();
  RaftNode node(c, std::make_shared<KvStateMachine>(), std::make_shared<MemStorage>(), env);
  Series m{"9201"};
  node.start();
  env->now += 10'000;
  run(node);
  node.enqueue(PeerMsg{{2, 9201, RequestVoteResponse{node.current_term(), true, true}}});
  run(node);
  EXPECT_EQ(m.elections(), 1u);  // pre-vote is not an election
  node.enqueue(PeerMsg{{2, 9201, RequestVoteResponse{node.current_term(), true, false}}});
  run(node);
  ASSERT_EQ(node.role(), RaftRole::Leader);
  EXPECT_EQ(m.leader_changes(), 1u);
  EXPECT_EQ(m.is_leader(), 1);

  // One increment per pass, not per peer.
  uint64_t passes = m.append_passes();
  env->sent.clear();
  node.enqueue(ProposeMsg{KvStateMachine::put("k", "v"), nullptr});
  run(node);
  EXPECT_EQ(m.append_passes(), passes + 1);
  EXPECT_EQ(env->sent.size(), 2u);

  node.enqueue(PeerMsg{{2, 9201, AppendEntriesResponse{node.current_term() + 1, false, 0, 0, 0}}});
  run(node);
  EXPECT_EQ(m.is_leader(), 0);
  EXPECT_EQ(m.term(), static_cast<int64_t>(node.current_term()));
}

}  // namespace
}  // namespace quorvane::raft::node
