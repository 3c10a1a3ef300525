// Boot-safety flags (state-suspect, state-diverged, proven divergence), the
// divergence heal, durable and background truncation, and the tail rewrite.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "node_test_util.h"
#include "raft/node/raft_node.h"

namespace quorvane::raft::node {
namespace {

using testing::FakeEnvironment;
using testing::KvStateMachine;
using testing::MemStorage;

RaftGroupConfig three() {
  RaftGroupConfig c;
  c.peers = {{1, "10.0.0.1:7379"}, {2, "10.0.0.2:7379"}, {3, "10.0.0.3:7379"}};
  c.node_id = 1;
  c.group_id = 7;
  c.suspect_holdoff_ms = 5000;
  return c;
}

struct Boot {
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<MemStorage> storage = std::make_shared<MemStorage>();
  std::shared_ptr<KvStateMachine> sm = std::make_shared<KvStateMachine>();
  std::unique_ptr<RaftNode> node;

  void make(RaftGroupConfig c, std::optional<wal::ReplayedLog> replayed = std::nullopt) {
    node = std::make_unique<RaftNode>(std::move(c), sm, storage, env, std::move(replayed));
  }
  void run() {
    for (int i = 0; i < 100000 && node->run_once(); ++i) {
    }
  }
  PeerBody call(uint64_t from, PeerBody body) {
    std::optional<PeerBody> out;
    node->enqueue(PeerMsg{{from, 1, std::move(body)}, [&out](PeerBody b) { out = std::move(b); }});
    run();
    EXPECT_TRUE(out.has_value());
    return out ? *out : PeerBody{};
  }
  // True when an election timeout made the node ask for (pre-)votes.
  bool campaigns_after(uint64_t ms) {
    env->sent.clear();
    env->now += ms;
    run();
    for (const auto& m : env->sent)
      if (std::holds_alternative<RequestVoteRequest>(m.body)) return true;
    return false;
  }
};

wal::ReplayedLog replayed_log(uint64_t term, uint64_t entries) {
  wal::ReplayedLog r;
  r.current_term = term;
  for (uint64_t i = 1; i <= entries; ++i) r.entries.push_back({i, term, "old" + std::to_string(i)});
  r.commit_index = entries;
  return r;
}

TEST(RaftNodeBoot, FlagsFromTheBootInputs) {
  struct Case {
    bool multi, boot_suspect, boot_hole, proven;
    bool suspect, diverged, proven_flag;
  };
  const Case cases[] = {
      {true, false, false, false, false, false, false},
      {true, true, false, false, true, false, false},
      {true, false, true, false, true, true, false},
      {true, false, false, true, true, true, true},
      {true, true, true, true, true, true, true},
      // A one-member group ignores every boot flag.
      {false, true, true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "multi=" << c.multi << " suspect=" << c.boot_suspect
                                      << " hole=" << c.boot_hole << " proven=" << c.proven);
    Boot b;
    RaftGroupConfig cfg = three();
    if (!c.multi) cfg.peers = {{1, "10.0.0.1:7379"}};
    cfg.boot_suspect = c.boot_suspect;
    cfg.boot_hole = c.boot_hole;
    cfg.proven_diverged = c.proven;
    b.make(cfg);
    EXPECT_EQ(b.node->state_suspect(), c.suspect);
    EXPECT_EQ(b.node->state_diverged(), c.diverged);
    EXPECT_EQ(b.node->cells()->suspect_flag.load(), c.suspect);
    EXPECT_EQ(b.node->cells()->diverged_flag.load(), c.diverged);
    EXPECT_EQ(b.node->cells()->proven_diverged_flag.load(), c.proven_flag);
    if (!c.multi) {
      b.node->start();
      EXPECT_EQ(b.node->role(), RaftRole::Leader) << "a one-member group leads at once whatever the flags";
    }
  }
}

TEST(RaftNodeBoot, HoldOffsGateCandidacy) {
  {
    SCOPED_TRACE("suspect: waits suspect_holdoff_ms from construction");
    Boot b;
    auto cfg = three();
    cfg.boot_suspect = true;
    b.make(cfg);
    b.node->start();
    EXPECT_FALSE(b.campaigns_after(2500));
    auto r = std::get<TimeoutNowResponse>(b.call(2, TimeoutNowRequest{b.node->current_term(), 2}));
    EXPECT_FALSE(r.accepted) << "a suspect node refuses TimeoutNow";
    EXPECT_TRUE(b.campaigns_after(5000));
  }
  {
    SCOPED_TRACE("boot hole: waits the boot-hole hold-off");
    Boot b;
    auto cfg = three();
    cfg.boot_hole = true;
    b.make(cfg);
    b.node->start();
    EXPECT_FALSE(b.campaigns_after(200'000));
    EXPECT_TRUE(b.campaigns_after(boot_hole_holdoff_ms()));
  }
  {
    SCOPED_TRACE("proven: no hold-off releases it");
    Boot b;
    auto cfg = three();
    cfg.proven_diverged = true;
    b.make(cfg);
    b.node->start();
    EXPECT_FALSE(b.campaigns_after(boot_hole_holdoff_ms() + 10'000'000));
  }
}

TEST(RaftNodeBoot, DivergedNodeRefusesVotesAndPartialAppendsThenHealsFromTheFullLog) {
  Boot b;
  auto cfg = three();
  cfg.proven_diverged = true;
  b.make(cfg, replayed_log(2, 3));
  b.node->start();
  ASSERT_EQ(b.node->last_applied(), 3u);

  auto pre = std::get<RequestVoteResponse>(b.call(2, RequestVoteRequest{3, 2, 10, 3, true}));
  EXPECT_FALSE(pre.vote_granted);
  auto real = std::get<RequestVoteResponse>(b.call(2, RequestVoteRequest{3, 2, 10, 3, false}));
  EXPECT_FALSE(real.vote_granted);
  EXPECT_EQ(b.node->current_term(), 2u) << "a diverged node's refusal writes no new term";

  auto partial = std::get<AppendEntriesResponse>(b.call(2, AppendEntriesRequest{2, 2, 3, 2, 3, {{4, 2, "x"}}}));
  EXPECT_FALSE(partial.success);
  EXPECT_EQ(partial.conflict_index, 1u) << "asks the leader for its log from index 1";
  auto heartbeat = std::get<AppendEntriesResponse>(b.call(2, AppendEntriesRequest{2, 2, 0, 0, 3, {}}));
  EXPECT_FALSE(heartbeat.success);
  EXPECT_TRUE(b.node->state_diverged());
  EXPECT_EQ(b.node->raft_log().last_index(), 3u);

  auto healed = std::get<AppendEntriesResponse>(
      b.call(2, AppendEntriesRequest{2, 2, 0, 0, 2, {{1, 2, KvStateMachine::put("a", "1")}, {2, 2, "new2"}}}));
  EXPECT_TRUE(healed.success);
  EXPECT_FALSE(b.node->state_diverged());
  EXPECT_FALSE(b.node->state_suspect());
  EXPECT_FALSE(b.node->cells()->diverged_flag.load());
  EXPECT_FALSE(b.node->cells()->suspect_flag.load());
  EXPECT_FALSE(b.node->cells()->proven_diverged_flag.load());
  EXPECT_EQ(b.node->raft_log().last_index(), 2u) << "the local history is replaced, not merged";
  EXPECT_EQ(b.node->raft_log().entry_at(2)->data, "new2");
  EXPECT_EQ(b.node->commit_index(), 2u);
  EXPECT_EQ(b.node->last_applied(), 2u) << "replayed from index 1";
  EXPECT_EQ(b.sm->kv.at("a"), "1");
  EXPECT_EQ(b.sm->opaque.at(2), "new2");
}

TEST(RaftNodePersistence, TruncateThroughTheFailurePolicy) {
  Boot b;
  b.make(three());
  ASSERT_TRUE(b.node->persist_truncate(5, 2));
  EXPECT_EQ(b.storage->truncated_to, 5u);
  b.storage->fail_truncate = true;
  auto failed = b.node->persist_truncate(6, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, engine::DbErrorKind::Io);
  b.storage->corrupt = true;
  try {
    (void)b.node->persist_truncate(7, 2);
    FAIL() << "corruption must end the node";
  } catch (const RaftFatal& e) {
    EXPECT_EQ(std::string(e.what()), "raft WAL: unrecoverable corruption while persist truncate: Corruption: bad block");
  }
  Boot memory_only;
  memory_only.node = std::make_unique<RaftNode>(three(), memory_only.sm, nullptr, memory_only.env);
  EXPECT_TRUE(memory_only.node->persist_truncate(5, 2));
  EXPECT_FALSE(memory_only.node->tail_rewrite());
}

TEST(RaftNodePersistence, BackgroundTruncationRunsOnceAndReleasesTheStorage) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    auto storage = std::make_shared<MemStorage>();
    storage->fail_truncate = fail;
    {
      util::BlockingPool pool("raft-test", 1);
      background_persist_truncate(pool, storage, 7, 40, 3, kCompactionTruncateFailed);
      pool.shutdown();
    }
    EXPECT_EQ(storage->truncate_calls.load(), 1) << "never retried";
    EXPECT_EQ(storage->truncated_to, fail ? 0u : 40u);
    EXPECT_EQ(storage.use_count(), 1) << "the job lets go of the storage";
  }
}

class TailRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (std::filesystem::temp_directory_path() /
           ("qv_raft_tail_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    std::filesystem::remove_all(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(TailRewriteTest, RewritesTheUnflushedTailOnceAndReplaysTheSameLog) {
  auto wal = *wal::RaftWal::open(dir, {});
  auto storage = std::make_shared<WalStorage>(wal);
  std::vector<LogEntry> entries;
  for (uint64_t i = 1; i <= 5; ++i) entries.push_back({i, 1, "v" + std::to_string(i)});
  ASSERT_TRUE(wal->persist_hard_state(7, 1, 1));
  ASSERT_TRUE(wal->persist_entries(7, entries));
  ASSERT_TRUE(wal->persist_truncate(7, 2, 1));
  auto replayed = wal->load_shard(7);
  ASSERT_TRUE(replayed);

  auto env = std::make_shared<FakeEnvironment>();
  RaftGroupConfig cfg = three();
  cfg.peers = {{1, "10.0.0.1:7379"}};
  RaftNode node(cfg, std::make_shared<KvStateMachine>(), storage, env, *replayed);
  ASSERT_EQ(wal->manifest_floor(7), 2u);
  EXPECT_TRUE(node.tail_rewrite());
  EXPECT_FALSE(node.tail_rewrite()) << "this very tail is already in the active segment";
  wal.reset();
  storage.reset();

  auto reopened = *wal::RaftWal::open(dir, {});
  auto again = reopened->load_shard(7);
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->entries.empty());
  EXPECT_EQ(again->entries.back().index, 5u);
  EXPECT_EQ(again->entries.back().data, "v5");
  EXPECT_EQ(again->current_term, 1u);
}

TEST_F(TailRewriteTest, RefusesATailAboveTheByteLimit) {
  auto wal = *wal::RaftWal::open(dir, {});
  std::vector<LogEntry> entries{{1, 1, std::string(wal_rewrite_max_bytes(), 'x')}, {2, 1, "y"}};
  ASSERT_TRUE(wal->persist_entries(7, entries));
  auto replayed = wal->load_shard(7);
  ASSERT_TRUE(replayed);
  RaftGroupConfig cfg = three();
  cfg.peers = {{1, "10.0.0.1:7379"}};
  RaftNode node(cfg, std::make_shared<KvStateMachine>(), std::make_shared<WalStorage>(wal),
                std::make_shared<FakeEnvironment>(), *replayed);
  EXPECT_FALSE(node.tail_rewrite());
}

}  // namespace
}  // namespace quorvane::raft::node

namespace quorvane::raft::node {
namespace {

TEST(RaftNodeLeadershipWatch, FollowsLeadershipAndClose) {
  auto env = std::make_shared<FakeEnvironment>();
  RaftGroupConfig cfg;
  cfg.node_id = 4;
  cfg.peers = {{4, "10.0.0.4:7379"}};
  RaftNode node(cfg, std::make_shared<KvStateMachine>(), std::make_shared<MemStorage>(), env);
  auto rx = node.leadership_watch();
  EXPECT_EQ(rx.borrow(), std::nullopt);
  node.start();
  EXPECT_EQ(rx.borrow_and_update(), std::optional<uint64_t>(4));
  for (int i = 0; i < 10 && node.run_once(); ++i) {
  }
  auto late = node.leadership_watch();
  EXPECT_EQ(late.borrow(), std::optional<uint64_t>(4)) << "a late subscriber sees the current leader";
  node.close();
  EXPECT_EQ(rx.borrow(), std::nullopt) << "a closed node leads nothing";
}

}  // namespace
}  // namespace quorvane::raft::node
