// A one-member group on a real Raft WAL, driven by the production runner:
// proposals commit, and a restart from the WAL restores term, vote and log.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "node_test_util.h"
#include "raft/node/runner.h"

namespace quorvane::raft::node {
namespace {

using testing::KvStateMachine;

class RaftNodeWalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (std::filesystem::temp_directory_path() /
           ("qv_raft_node_wal_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    std::filesystem::remove_all(dir);
  }
  void TearDown() override {
    work.reset();
    io_thread.join();
    std::filesystem::remove_all(dir);
  }

  struct Started {
    std::shared_ptr<wal::RaftWal> wal;
    std::shared_ptr<KvStateMachine> sm;
    std::unique_ptr<RaftNodeRunner> runner;
  };
  Started start(uint64_t group) {
    Started s;
    s.wal = *wal::RaftWal::open(dir, {});
    auto replayed = s.wal->load_shard(group);
    EXPECT_TRUE(replayed);
    RaftGroupConfig cfg;
    cfg.group_id = group;
    cfg.reapply_from_snapshot = true;
    s.sm = std::make_shared<KvStateMachine>();
    auto node = std::make_unique<RaftNode>(cfg, s.sm, std::make_shared<WalStorage>(s.wal),
                                           std::make_shared<SystemEnvironment>(nullptr, dir), *replayed);
    s.runner = std::make_unique<RaftNodeRunner>(io, std::move(node));
    return s;
  }
  std::string dir;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread io_thread{[this] { io.run(); }};
};

TEST_F(RaftNodeWalTest, RestartRestoresTermVoteAndLog) {
  {
    auto s = start(11);
    std::vector<std::future<ProposalResult>> futures;
    for (int i = 0; i < 40; ++i) futures.push_back(s.runner->propose(KvStateMachine::put("k" + std::to_string(i), "v")));
    for (auto& f : futures) {
      auto r = f.get();
      ASSERT_TRUE(r) << r.error();
    }
    EXPECT_EQ(s.sm->kv.size(), 40u);
    EXPECT_EQ(s.runner->cells()->current_term.load(), 1u);
    s.runner->shutdown();
    auto late = s.runner->propose("x").get();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "raft node closed");
    s.wal->shutdown();
  }
  {
    auto wal = *wal::RaftWal::open(dir, {});
    auto g = wal->load_shard(11);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->current_term, 1u);
    EXPECT_EQ(g->voted_for, 1u);
    EXPECT_EQ(g->entries.size(), 41u) << "the no-op and 40 proposals";
    EXPECT_EQ(g->commit_index, 41u);
    wal->shutdown();
  }
  auto s = start(11);
  auto r = s.runner->propose(KvStateMachine::put("after", "restart")).get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "applied 43") << "41 restored entries, then the new term's no-op";
  EXPECT_EQ(s.runner->cells()->current_term.load(), 2u);
  EXPECT_EQ(s.sm->kv.size(), 41u) << "the restored log is applied again from the snapshot point";
  auto committed = s.runner->read_committed(1, 100).get();
  EXPECT_EQ(committed.entries.size(), 41u);
  s.runner->shutdown();
  s.wal->shutdown();
}

}  // namespace
}  // namespace quorvane::raft::node

namespace quorvane::raft::node {
namespace {

// Proposals posted while the node is busy persisting reach it together, so
// a one-member group writes them in a few batches, not one fsync each.
TEST(RaftNodeRunner, PostedProposalsAreGroupCommitted) {
  class SlowStorage final : public RaftStorage {
   public:
    engine::DbResult<void> persist_entries(uint64_t, std::span<const LogEntry> entries) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(mu);
      batches.push_back(entries.size());
      return {};
    }
    engine::DbResult<void> persist_hard_state(uint64_t, const HardState&) override { return {}; }
    engine::DbResult<void> persist_truncate(uint64_t, uint64_t, uint64_t) override { return {}; }
    void persist_commit_index(uint64_t, uint64_t) override {}
    bool writer_dead() const override { return false; }
    std::mutex mu;
    std::vector<size_t> batches;
  };
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  auto storage = std::make_shared<SlowStorage>();
  {
    RaftNodeRunner runner(io, std::make_unique<RaftNode>(RaftGroupConfig{}, std::make_shared<KvStateMachine>(), storage,
                                                         std::make_shared<SystemEnvironment>(nullptr)));
    std::vector<std::future<ProposalResult>> futures;
    for (int i = 0; i < 200; ++i) futures.push_back(runner.propose("\x05" + std::to_string(i)));
    for (auto& f : futures) ASSERT_TRUE(f.get());
  }
  work.reset();
  io_thread.join();
  std::lock_guard lock(storage->mu);
  size_t total = 0;
  for (size_t b : storage->batches) total += b;
  EXPECT_EQ(total, 201u) << "the no-op and 200 proposals";
  EXPECT_LE(storage->batches.size(), 10u) << "proposals were persisted one by one";
}

}  // namespace
}  // namespace quorvane::raft::node

namespace quorvane::raft::node {
namespace {

TEST(RaftNodeRunner, InboundCallHandoffsAndTheGoneNode) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  RaftGroupConfig cfg;
  cfg.peers = {{1, "a"}, {2, "b"}, {3, "c"}};
  cfg.election_timeout_min_ms = cfg.election_timeout_max_ms = 60'000;
  auto storage = std::make_shared<testing::MemStorage>();
  RaftNodeRunner runner(io, std::make_unique<RaftNode>(cfg, std::make_shared<KvStateMachine>(), storage,
                                                       std::make_shared<SystemEnvironment>(nullptr)));
  auto ok = runner.append_entries(2, AppendEntriesRequest{3, 2, 0, 0, 1, {{1, 3, "\x05" "e"}}}).get();
  EXPECT_EQ(ok.term, 3u);
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.last_index, 1u);
  ASSERT_EQ(storage->durable.size(), 1u) << "answered only once durable";
  auto vote = runner.request_vote(3, RequestVoteRequest{4, 3, 1, 3, false}).get();
  EXPECT_TRUE(vote.vote_granted);
  EXPECT_EQ(storage->hard_state, (HardState{4, 3}));
  auto tn = runner.timeout_now(2, TimeoutNowRequest{1, 2}).get();
  EXPECT_FALSE(tn.accepted) << "a stale term";
  EXPECT_EQ(tn.term, 4u);

  runner.shutdown();
  auto gone = runner.append_entries(2, AppendEntriesRequest{5, 2, 1, 3, 1, {}}).get();
  EXPECT_EQ(gone.term, 0u);
  EXPECT_FALSE(gone.success);
  EXPECT_EQ(gone.conflict_term, 0u);
  EXPECT_EQ(gone.conflict_index, 0u);
  auto gone_vote = runner.request_vote(3, RequestVoteRequest{9, 3, 1, 3, false}).get();
  EXPECT_EQ(gone_vote.term, 0u);
  EXPECT_FALSE(gone_vote.vote_granted);
  auto closed = runner.propose("x").get();
  EXPECT_EQ(closed.error(), "raft node closed");
  work.reset();
  io_thread.join();
}

}  // namespace
}  // namespace quorvane::raft::node
