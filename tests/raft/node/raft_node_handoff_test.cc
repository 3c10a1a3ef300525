// Inbox handoffs that are not proposals: the two digest queries, TimeoutNow,
// heartbeat replies, the leader-contact cell, and what every handoff gets
// from a node that is gone.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "node_test_util.h"
#include "raft/node/raft_node.h"
#include "raft/node/runner.h"

namespace quorvane::raft::node {
namespace {

using testing::FakeEnvironment;
using testing::MemStorage;

const std::array<uint8_t, 16> kDigest{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A state machine whose digests the test sets.
class DigestMachine final : public StateMachine {
 public:
  std::expected<std::string, std::string> apply(uint64_t, uint64_t, std::string_view) override {
    return std::string("ok");
  }
  std::optional<OpStreamDigest> op_stream_digest() override { return op; }
  std::function<StateDigestReply()> state_digest_source() override { return source; }

  std::optional<OpStreamDigest> op;
  std::function<StateDigestReply()> source;
};

struct Node {
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<MemStorage> storage = std::make_shared<MemStorage>();
  std::shared_ptr<DigestMachine> sm = std::make_shared<DigestMachine>();
  std::unique_ptr<RaftNode> node;

  explicit Node(uint64_t members, uint64_t self = 1, std::set<uint64_t> learners = {}) {
    RaftGroupConfig c;
    c.peers.clear();
    for (uint64_t id = 1; id <= members; ++id) c.peers.push_back({id, fmt::format("10.0.0.{}:7379", id)});
    c.node_id = self;
    c.group_id = 4;
    c.learners = std::move(learners);
    c.election_timeout_min_ms = c.election_timeout_max_ms = 50'000;
    node = std::make_unique<RaftNode>(c, sm, storage, env);
    node->start();
  }
  void run() {
    for (int i = 0; i < 10000 && node->run_once(); ++i) {
    }
  }
  void deliver(uint64_t from, PeerBody body) { node->enqueue(PeerMsg{{from, node->config().node_id, std::move(body)}}); }
  // Node 1 of three, elected with the votes of 2 and 3.
  void elect() {
    env->now += 60'000;
    run();
    for (bool pre : {true, false}) {
      for (uint64_t voter : {2, 3}) deliver(voter, RequestVoteResponse{node->current_term(), true, pre});
      run();
    }
    ASSERT_EQ(node->role(), RaftRole::Leader);
  }
  TimeoutNowResponse timeout_now(uint64_t term) {
    std::optional<PeerBody> out;
    node->enqueue(PeerMsg{{2, node->config().node_id, TimeoutNowRequest{term, 2}}, [&](PeerBody b) { out = b; }});
    run();
    EXPECT_TRUE(out.has_value());
    return out ? std::get<TimeoutNowResponse>(*out) : TimeoutNowResponse{};
  }
  std::string summary_of(uint64_t peer) {
    for (const auto& line : node->progress_summary())
      if (line.starts_with(fmt::format("peer{}(", peer))) return line;
    return {};
  }
};

TEST(RaftNodeDigests, OpStreamDigestCarriesTheAppliedIndex) {
  Node n(1);
  n.run();
  ASSERT_EQ(n.node->last_applied(), 1u) << "the election no-op";
  std::optional<std::optional<OpStreamDigestReply>> out;
  n.node->enqueue(OpStreamDigestMsg{[&](std::optional<OpStreamDigestReply> r) { out = r; }});
  n.run();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::nullopt) << "a machine that keeps no digest";

  n.sm->op = OpStreamDigest{kDigest, 1, 1};
  out.reset();
  n.node->enqueue(OpStreamDigestMsg{[&](std::optional<OpStreamDigestReply> r) { out = r; }});
  n.run();
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_EQ(**out, (OpStreamDigestReply{1, kDigest, 1, 1}));
}

TEST(RaftNodeDigests, StateDigestRunsOffTheLoopAndAFailedJobAnswersNothing) {
  Node n(1);
  n.run();
  n.env->defer_blocking = true;
  auto ask = [&] {
    auto out = std::make_shared<std::optional<std::optional<StateDigestReply>>>();
    n.node->enqueue(StateDigestMsg{[out](std::optional<StateDigestReply> r) { *out = r; }});
    return out;
  };

  auto none = ask();
  n.run();
  ASSERT_TRUE(none->has_value()) << "without a digest job the answer is immediate";
  EXPECT_EQ(**none, std::nullopt);
  EXPECT_TRUE(n.env->blocking.empty());

  const StateDigestReply expected{"a", "z", kDigest, 42};
  n.sm->source = [&] { return expected; };
  auto some = ask();
  std::optional<CommittedEntries> read;
  n.node->enqueue(ReadCommittedMsg{1, 10, [&](CommittedEntries c) { read = c; }});
  n.run();
  EXPECT_FALSE(some->has_value()) << "the digest job has not run yet";
  EXPECT_TRUE(read.has_value()) << "the loop went on with the next message";
  ASSERT_EQ(n.env->blocking.size(), 1u);
  n.env->blocking.front()();
  n.env->blocking.pop_front();
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ(**some, expected);

  n.sm->source = []() -> StateDigestReply { throw std::runtime_error("state read failed"); };
  auto failed = ask();
  n.run();
  ASSERT_EQ(n.env->blocking.size(), 1u);
  n.env->blocking.front()();
  ASSERT_TRUE(failed->has_value());
  EXPECT_EQ(**failed, std::nullopt);
}

TEST(RaftNodeTimeoutNow, Answers) {
  struct Case {
    const char* name;
    uint64_t members, self;
    std::set<uint64_t> learners;
    bool lead, fail_hard_state;
    int64_t term_offset;  // of the request, against the node's term
    bool accepted;
    int64_t term_after;  // of the node and the answer, against its term before
  };
  const Case cases[] = {
      {"stale term", 3, 1, {}, false, false, -1, false, 0},
      {"current term", 3, 1, {}, false, false, 0, true, 1},
      {"newer term: follower of it first, then a candidate", 3, 1, {}, false, false, 5, true, 6},
      {"leader", 3, 1, {}, true, false, 0, false, 0},
      {"learner", 3, 3, {3}, false, false, 0, false, 0},
      {"new term not durable", 3, 1, {}, false, true, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n(c.members, c.self, c.learners);
    n.deliver(2, AppendEntriesRequest{3, 2, 0, 0, 0, {}});  // term 3, leader 2
    n.run();
    if (c.lead) n.elect();
    n.env->sent.clear();
    n.storage->fail_hard_state = c.fail_hard_state;
    uint64_t before = n.node->current_term();
    auto r = n.timeout_now(before + c.term_offset);
    EXPECT_EQ(r.accepted, c.accepted);
    EXPECT_EQ(n.node->current_term(), before + c.term_after);
    EXPECT_EQ(r.term, n.node->current_term());
    bool asked_for_votes = false;
    for (const auto& m : n.env->sent) {
      if (auto* v = std::get_if<RequestVoteRequest>(&m.body)) asked_for_votes |= !v->pre_vote;
    }
    EXPECT_EQ(asked_for_votes, c.accepted) << "an accepted TimeoutNow starts a real election, without pre-vote";
  }
}

TEST(RaftNodeHeartbeatReply, HigherTermStepsDownCurrentTermCountsStaleIsIgnored) {
  Node n(3);
  n.elect();
  uint64_t t = n.node->current_term();
  EXPECT_EQ(n.summary_of(2), "peer2(next=1 match=0 last_ack=never)");
  n.node->enqueue(PeerContactMsg{2, t - 1});
  n.run();
  EXPECT_EQ(n.summary_of(2), "peer2(next=1 match=0 last_ack=never)") << "a stale reply changes nothing";
  n.env->now += 3000;
  n.node->enqueue(PeerContactMsg{2, t});
  n.run();
  EXPECT_EQ(n.summary_of(2), "peer2(next=1 match=0 last_ack=0s)");

  n.storage->fail_hard_state = true;
  n.node->enqueue(PeerContactMsg{3, t + 2});
  n.run();
  EXPECT_EQ(n.node->role(), RaftRole::Follower) << "steps down even though the new term is not durable";
  EXPECT_EQ(n.node->current_term(), t + 2);
  EXPECT_FALSE(n.node->cells()->is_leader);
}

TEST(RaftNodeLeaderContact, WallClockOfTheLastAcceptedAppend) {
  Node n(3, 2);
  EXPECT_EQ(n.node->cells()->last_leader_contact_ms.load(), 0u);
  n.deliver(1, AppendEntriesRequest{2, 1, 0, 0, 0, {{1, 2, "e"}}});
  n.run();
  EXPECT_EQ(n.node->cells()->last_leader_contact_ms.load(), n.env->wall);
  uint64_t first = n.env->wall;
  n.env->wall += 5000;
  n.deliver(1, AppendEntriesRequest{1, 1, 0, 0, 0, {}});  // a stale term: refused
  n.run();
  EXPECT_EQ(n.node->cells()->last_leader_contact_ms.load(), first);
  n.deliver(1, AppendEntriesRequest{2, 1, 1, 2, 1, {}});
  n.run();
  EXPECT_EQ(n.node->cells()->last_leader_contact_ms.load(), first + 5000);
}

TEST(RaftNodeRunnerHandoffs, DigestsThroughThePoolAndEveryHandoffOfAGoneNode) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  auto pool = std::make_shared<util::BlockingPool>("test-digest", 1);
  auto sm = std::make_shared<DigestMachine>();
  const StateDigestReply expected{"", "\xff", kDigest, 7};
  sm->source = [&] { return expected; };
  sm->op = OpStreamDigest{kDigest, 1, 1};
  RaftNodeRunner runner(io, std::make_unique<RaftNode>(RaftGroupConfig{}, sm, std::make_shared<MemStorage>(),
                                                       std::make_shared<SystemEnvironment>(nullptr, "", pool)));
  auto digest = runner.state_digest().get();
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, expected);
  auto op = runner.op_stream_digest().get();
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->op_digest, kDigest);

  runner.shutdown();
  auto read = runner.read_committed(1, 10).get();
  EXPECT_TRUE(read.entries.empty());
  EXPECT_EQ(read.commit_index, 0u);
  EXPECT_EQ(read.last_applied, 0u);
  EXPECT_EQ(runner.state_digest().get(), std::nullopt);
  EXPECT_EQ(runner.op_stream_digest().get(), std::nullopt);
  EXPECT_EQ(runner.transfer_leadership(2).get().error(), "raft node closed");
  auto tn = runner.timeout_now(2, TimeoutNowRequest{9, 2}).get();
  EXPECT_EQ(tn.term, 0u);
  EXPECT_FALSE(tn.accepted);
  work.reset();
  io_thread.join();
  pool->shutdown();
}

// Messages still queued when the node closes are answered as by a gone node.
TEST(RaftNodeClose, QueuedQueriesAreAnswered) {
  Node n(3);
  std::optional<CommittedEntries> read;
  std::optional<std::optional<StateDigestReply>> state;
  std::optional<std::optional<OpStreamDigestReply>> op;
  n.sm->op = OpStreamDigest{kDigest, 1, 1};
  n.node->enqueue(ShutdownMsg{});
  n.node->enqueue(ReadCommittedMsg{1, 10, [&](CommittedEntries c) { read = c; }});
  n.node->enqueue(StateDigestMsg{[&](std::optional<StateDigestReply> r) { state = r; }});
  n.node->enqueue(OpStreamDigestMsg{[&](std::optional<OpStreamDigestReply> r) { op = r; }});
  n.run();
  EXPECT_TRUE(n.node->closed());
  ASSERT_TRUE(read && state && op);
  EXPECT_TRUE(read->entries.empty());
  EXPECT_EQ(*state, std::nullopt);
  EXPECT_EQ(*op, std::nullopt);
}

}  // namespace
}  // namespace quorvane::raft::node
