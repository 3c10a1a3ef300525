// The advisory commit-index write and its failures, and the rate-limited
// warning of a follower asking for a snapshot heal.
#include <memory>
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

RaftGroupConfig single() {
  RaftGroupConfig c;
  c.group_id = 4;
  return c;
}

void run(RaftNode& node) {
  for (int i = 0; i < 10000 && node.run_once(); ++i) {
  }
}

TEST(RaftNodeCommitIndexWrite, FailureIsLoggedAndRetriedUntilItLands) {
  auto env = std::make_shared<FakeEnvironment>();
  auto storage = std::make_shared<MemStorage>();
  RaftNode node(single(), std::make_shared<KvStateMachine>(), storage, env);
  storage->fail_commit = true;
  ::testing::internal::CaptureStderr();
  node.start();
  run(node);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(node.commit_index(), 1u);  // the election no-op
  EXPECT_EQ(node.persisted_commit_index(), 0u);
  EXPECT_EQ(storage->commit, 0u);
  EXPECT_GE(count_of(log, "[raft] persist_commit_index failed: "), 1u) << log;

  // The commit index has not moved, yet the next pass writes again.
  storage->fail_commit = false;
  int writes = storage->commit_writes;
  env->now += 1000;
  run(node);
  EXPECT_GT(storage->commit_writes, writes);
  EXPECT_EQ(node.persisted_commit_index(), 1u);
  EXPECT_EQ(storage->commit, 1u);

  // Once written, an unchanged commit index writes nothing.
  writes = storage->commit_writes;
  env->now += 1000;
  run(node);
  EXPECT_EQ(storage->commit_writes, writes);
}

TEST(RaftNodeCommitIndexWrite, WithoutStorageFollowsTheCommitIndex) {
  auto env = std::make_shared<FakeEnvironment>();
  RaftNode node(single(), std::make_shared<KvStateMachine>(), nullptr, env);
  node.start();
  node.enqueue(ProposeMsg{KvStateMachine::put("a", "1"), nullptr});
  run(node);
  EXPECT_EQ(node.commit_index(), 2u);
  EXPECT_EQ(node.persisted_commit_index(), 2u);
}

TEST(RaftNodeSnapshotHeal, AppendBelowTheSnapshotWarnsOncePer30Seconds) {
  auto env = std::make_shared<FakeEnvironment>();
  RaftGroupConfig c;
  c.peers = {{1, "a"}, {2, "b"}, {3, "c"}};
  c.node_id = 1;
  c.group_id = 6;
  wal::ReplayedLog replayed;
  replayed.snapshot_index = 10;
  replayed.snapshot_term = 2;
  replayed.current_term = 2;
  replayed.commit_index = 10;
  RaftNode node(c, std::make_shared<KvStateMachine>(), std::make_shared<MemStorage>(), env, replayed);
  node.start();

  std::vector<AppendEntriesResponse> replies;
  auto send = [&](uint64_t prev_index, uint64_t prev_term) {
    AppendEntriesRequest req{3, 2, prev_index, prev_term, 0, {}};
    node.enqueue(PeerMsg{{2, 1, req}, [&](PeerBody b) { replies.push_back(std::get<AppendEntriesResponse>(b)); }});
    run(node);
  };
  const std::string warning =
      "[raft 6] rejecting AppendEntries from leader 2: prev=10 is at/below our compacted snapshot_index=10 on a "
      "different history (commit=10, last_index=10) — requesting snapshot heal";
  struct Step {
    uint64_t advance_ms;
    size_t warnings;
  };
  // Repeats within 30 s are silent; 29.999 s later is still "29 whole
  // seconds", 30 s later warns again.
  const Step steps[] = {{0, 1}, {0, 0}, {29'999, 0}, {1, 1}, {5'000, 0}};
  for (const auto& s : steps) {
    env->now += s.advance_ms;
    ::testing::internal::CaptureStderr();
    send(10, 1);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, warning), s.warnings) << log;
    ASSERT_FALSE(replies.empty());
    EXPECT_FALSE(replies.back().success);
    EXPECT_EQ(replies.back().conflict_index, 1u);
  }
  // Below the snapshot point: that prefix is committed, so it matches the
  // leader's log; the leader goes on right after the point (answering 1
  // would send it to a snapshot this replica refuses, as it is not above
  // its commit index: a deadlock the simulator found).
  ::testing::internal::CaptureStderr();
  send(5, 1);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(log, "rejecting AppendEntries"), 0u) << log;
  EXPECT_FALSE(replies.back().success);
  EXPECT_EQ(replies.back().conflict_index, 11u);
  // At the snapshot point on the same history: accepted.
  send(10, 2);
  EXPECT_TRUE(replies.back().success);
}

}  // namespace
}  // namespace quorvane::raft::node
