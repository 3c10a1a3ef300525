// The committed-entry feed: what is published, in which order, to whom, and
// what a receiver that falls behind learns.
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "node_test_util.h"
#include "raft/node/raft_node.h"
#include "raft/node/runner.h"

namespace quorvane::raft::node {
namespace {

using testing::FakeEnvironment;
using testing::KvStateMachine;
using testing::MemStorage;
using util::BroadcastError;
using util::BroadcastReceiver;

// A one-member group: it leads as its loop starts, and its election no-op
// is entry 1.
struct Single {
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<MemStorage> storage = std::make_shared<MemStorage>();
  std::shared_ptr<KvStateMachine> sm = std::make_shared<KvStateMachine>();
  std::unique_ptr<RaftNode> node;

  Single() {
    RaftGroupConfig c;
    c.group_id = 4;
    node = std::make_unique<RaftNode>(c, sm, storage, env);
  }
  void run() {
    for (int i = 0; i < 10000 && node->run_once(); ++i) {
    }
  }
  void propose(std::vector<std::string> payloads) {
    for (auto& p : payloads) node->enqueue(ProposeMsg{std::move(p), nullptr});
    run();
  }
};

// Every value pending on the receiver, stopping at the first error.
struct Drained {
  std::vector<AppliedEntry> entries;
  std::optional<BroadcastError> error;
};
Drained drain(BroadcastReceiver<AppliedEntry>& rx) {
  Drained out;
  for (;;) {
    auto got = rx.try_recv();
    if (!got) {
      out.error = got.error();
      return out;
    }
    out.entries.push_back(std::move(*got));
  }
}

std::string payload(int i) { return KvStateMachine::put(fmt::format("k{}", i), fmt::format("v{}", i)); }

TEST(RaftNodeFeed, PublishesAppliedEntriesInOrderWithoutTheNoOp) {
  Single s;
  auto rx = s.node->subscribe_committed();
  s.run();
  ASSERT_EQ(s.node->role(), RaftRole::Leader);
  ASSERT_EQ(s.node->last_applied(), 1u) << "the election no-op is applied";
  s.propose({payload(1), payload(2), payload(3)});
  ASSERT_EQ(s.node->last_applied(), 4u);

  auto got = drain(rx);
  ASSERT_EQ(got.entries.size(), 3u);
  for (size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(got.entries[n].index, n + 2);
    EXPECT_EQ(got.entries[n].term, s.node->current_term());
    ASSERT_NE(got.entries[n].payload, nullptr);
    EXPECT_EQ(*got.entries[n].payload, payload(static_cast<int>(n) + 1));
  }
  // Nothing else pending: the channel is open and empty.
  EXPECT_EQ(got.error, BroadcastError::closed());
  EXPECT_FALSE(rx.is_closed());
}

TEST(RaftNodeFeed, EveryReceiverGetsTheSameEntriesAndOnlyThoseAppliedAfterSubscribing) {
  Single s;
  s.run();
  // Applied while nobody listens: not kept for anybody.
  s.propose({payload(1), payload(2)});
  auto early = s.node->subscribe_committed();
  s.propose({payload(3)});
  auto late = s.node->subscribe_committed();
  s.propose({payload(4), payload(5)});

  auto a = drain(early);
  auto b = drain(late);
  std::vector<uint64_t> a_idx, b_idx;
  for (auto& e : a.entries) a_idx.push_back(e.index);
  for (auto& e : b.entries) b_idx.push_back(e.index);
  EXPECT_EQ(a_idx, (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(b_idx, (std::vector<uint64_t>{5, 6}));
  ASSERT_EQ(a.entries.size(), 3u);
  ASSERT_EQ(b.entries.size(), 2u);
  EXPECT_EQ(a.entries[1].payload, b.entries[0].payload) << "receivers share one copy of the payload";
}

TEST(RaftNodeFeed, FailingApplyPublishesOnlyOnceItSucceeds) {
  Single s;
  s.run();
  auto rx = s.node->subscribe_committed();
  s.sm->failures_left = 2;
  s.propose({payload(1)});
  EXPECT_EQ(s.node->last_applied(), 1u);
  EXPECT_TRUE(drain(rx).entries.empty()) << "published before it was applied";
  for (int retry = 0; retry < 2; ++retry) {
    ASSERT_TRUE(s.node->apply_retry_at().has_value());
    s.env->now = *s.node->apply_retry_at();
    s.run();
  }
  ASSERT_EQ(s.node->last_applied(), 2u);
  auto got = drain(rx);
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_EQ(got.entries[0].index, 2u);
}

TEST(RaftNodeFeed, ReceiverBeyondCapacityLearnsHowManyItLost) {
  Single s;
  s.run();
  auto rx = s.node->subscribe_committed();
  std::vector<std::string> ps;
  for (int i = 1; i <= 300; ++i) ps.push_back(payload(i));
  s.propose(ps);
  ASSERT_EQ(s.node->last_applied(), 301u);

  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), BroadcastError::lagged(300 - kCommittedFeedCapacity));
  // Then the oldest kept entry: proposal 45, at index 46.
  auto got = drain(rx);
  ASSERT_EQ(got.entries.size(), kCommittedFeedCapacity);
  EXPECT_EQ(got.entries.front().index, 46u);
  EXPECT_EQ(*got.entries.front().payload, payload(45));
  EXPECT_EQ(got.entries.back().index, 301u);
}

TEST(RaftNodeFeed, ClosingTheNodeClosesTheFeedAfterWhatIsKept) {
  Single s;
  s.run();
  auto rx = s.node->subscribe_committed();
  s.propose({payload(1)});
  s.node->close();
  EXPECT_FALSE(rx.is_closed()) << "the kept entry is still to be read";
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->index, 2u);
  EXPECT_TRUE(rx.is_closed());
}

// Another thread subscribes through the runner; the entry is on the feed by
// the time its proposer is answered.
TEST(RaftNodeFeed, RunnerSubscriberSeesEntriesBeforeTheirProposersAreAnswered) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  {
    RaftNodeRunner runner(io, std::make_unique<RaftNode>(RaftGroupConfig{}, std::make_shared<KvStateMachine>(), nullptr,
                                                         std::make_shared<SystemEnvironment>(nullptr)));
    auto rx = runner.subscribe_committed();
    for (int i = 1; i <= 3; ++i) {
      auto result = runner.propose(payload(i)).get();
      ASSERT_TRUE(result) << result.error();
      auto got = rx.try_recv();
      ASSERT_TRUE(got) << "entry " << i << " not on the feed when its proposer was answered";
      EXPECT_EQ(*got->payload, payload(i));
    }
    runner.shutdown();
    EXPECT_TRUE(rx.is_closed());
  }
  work.reset();
  io_thread.join();
}

}  // namespace
}  // namespace quorvane::raft::node
