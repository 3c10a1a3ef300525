// Write backpressure: the leader's admission checks and the daemon that asks
// for flushes while the in-memory log is large.
#include "raft/node/backpressure.h"

#include <cstdlib>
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

constexpr uint64_t MiB = 1 << 20;

class FakeHooks final : public FlushHooks {
 public:
  std::optional<uint64_t> flushed_index(uint64_t) override { return flushed; }
  void force_flush() override { ++flushes; }
  std::optional<std::string> lsm_backpressure() override { return lsm; }
  std::optional<uint64_t> flushed;
  int flushes = 0;
  std::optional<std::string> lsm;
};

class HookedMachine final : public StateMachine {
 public:
  std::expected<std::string, std::string> apply(uint64_t, uint64_t, std::string_view) override { return "ok"; }
  std::shared_ptr<FlushHooks> flush_hooks() override { return hooks; }
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
};

TEST(BackpressureDaemonSetting, Values) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{nullptr, true}, {"", true},     {"0", false},    {"off", false}, {"Off", false},
                        {"OFF", false},  {"false", true}, {"00", true},    {"1", true},    {"\xff\xfe", true},
                        {" off", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(backpressure_daemon_enabled(c.value), c.on);
  }
}

struct DaemonFixture {
  std::shared_ptr<std::atomic<uint64_t>> resident = std::make_shared<std::atomic<uint64_t>>(300 * MiB);
  std::shared_ptr<std::atomic<uint64_t>> applied = std::make_shared<std::atomic<uint64_t>>(1000);
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  std::unique_ptr<BackpressureDaemon> daemon;

  explicit DaemonFixture(uint64_t start_ms, std::optional<uint64_t> flushed = 990) {
    hooks->flushed = flushed;
    daemon = std::make_unique<BackpressureDaemon>(3, 512 * MiB, resident, applied, hooks, start_ms);
  }
};

TEST(BackpressureDaemon, FlushesAtOnceThenAtMostEveryFiveSeconds) {
  const uint64_t start = 1'000'000;
  DaemonFixture f(start);
  // Each pass: seconds after start, flushes seen so far.
  const std::pair<uint64_t, int> passes[] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 2}, {7, 2}};
  for (auto [sec, flushes] : passes) {
    SCOPED_TRACE(sec);
    EXPECT_EQ(f.daemon->pass(start + sec * 1000), std::optional<uint64_t>(1000));
    EXPECT_EQ(f.hooks->flushes, flushes);
  }
}

TEST(BackpressureDaemon, NoFlushWhenNotNeeded) {
  struct Case {
    const char* name;
    uint64_t resident;
    std::optional<uint64_t> flushed;
    uint64_t start_ms;
    uint64_t sleep;
  };
  const Case cases[] = {
      {"flushed equals applied", 300 * MiB, 1000, 1'000'000, 1000},
      {"no flushed index counts as flushed", 300 * MiB, std::nullopt, 1'000'000, 1000},
      {"below the soft limit", 256 * MiB - 1, 990, 1'000'000, 5000},
      // A clock younger than a minute starts the window now.
      {"young clock holds the first flush back", 300 * MiB, 990, 10'000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonFixture f(c.start_ms, c.flushed);
    f.resident->store(c.resident);
    EXPECT_EQ(f.daemon->pass(c.start_ms + 1000), std::optional<uint64_t>(c.sleep));
    EXPECT_EQ(f.daemon->pass(c.start_ms + 2000), std::optional<uint64_t>(c.sleep));
    EXPECT_EQ(f.hooks->flushes, 0);
  }
}

TEST(BackpressureDaemon, EndsOnceItsNodeIsGone) {
  DaemonFixture f(1'000'000);
  EXPECT_TRUE(f.daemon->pass(1'001'000).has_value());
  f.resident.reset();
  EXPECT_EQ(f.daemon->pass(1'002'000), std::nullopt);
  EXPECT_EQ(f.hooks->flushes, 1);
}

struct Node {
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<HookedMachine> sm = std::make_shared<HookedMachine>();
  std::unique_ptr<RaftNode> node;

  explicit Node(uint64_t high, std::shared_ptr<StateMachine> machine = nullptr) {
    RaftGroupConfig c;
    c.group_id = 4;
    c.backpressure_high_bytes = high;
    node = std::make_unique<RaftNode>(c, machine ? machine : sm, std::make_shared<MemStorage>(), env);
    node->start();
    run();
  }
  void run() {
    for (int i = 0; i < 10000 && node->run_once(); ++i) {
    }
  }
  ProposalResult propose(std::string data) {
    std::optional<ProposalResult> out;
    node->enqueue(ProposeMsg{std::move(data), [&](ProposalResult r) { out = std::move(r); }});
    run();
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::unexpected(std::string("no answer")));
  }
};

TEST(WriteBackpressure, HighWatermark) {
  const std::string refusal =
      "WRITE_BACKPRESSURE: raft shard 4 unflushed log 1MiB exceeds high-watermark 1MiB (flush behind the write rate; "
      "retry with backoff)";
  struct Case {
    const char* name;
    uint64_t high;
    uint64_t first_size;
    bool second_admitted;
  };
  const Case cases[] = {
      {"exactly at the watermark admits", MiB, MiB, true},
      {"one byte above refuses", MiB, MiB + 1, false},
      {"0 turns the check off", 0, 4 * MiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n(c.high);
    ASSERT_TRUE(n.propose(std::string(c.first_size, 'x')).has_value());
    uint64_t last = n.node->raft_log().last_index();
    auto second = n.propose("y");
    EXPECT_EQ(second.has_value(), c.second_admitted);
    if (!c.second_admitted) {
      EXPECT_EQ(second.error(), refusal);
      EXPECT_EQ(n.node->raft_log().last_index(), last);  // nothing appended
    }
  }
}

TEST(WriteBackpressure, LsmRefusalComesFromTheFlushHooks) {
  Node n(MiB);
  n.sm->hooks->lsm = "LSM_BACKPRESSURE: cf=0 L0=20 \u2265 stop_trigger=20 (compaction behind; retry with backoff)";
  auto r = n.propose("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), *n.sm->hooks->lsm);
  n.sm->hooks->lsm.reset();
  EXPECT_TRUE(n.propose("a").has_value());
}

TEST(WriteBackpressure, DaemonStartsOnlyWhenAllowed) {
  unsetenv("QUORVANE_BACKPRESSURE_DAEMON");
  EXPECT_NE(Node(MiB).node->make_backpressure_daemon(), nullptr);
  EXPECT_EQ(Node(0).node->make_backpressure_daemon(), nullptr);
  EXPECT_EQ(Node(MiB, std::make_shared<KvStateMachine>()).node->make_backpressure_daemon(), nullptr);
  setenv("QUORVANE_BACKPRESSURE_DAEMON", "Off", 1);
  EXPECT_EQ(Node(MiB).node->make_backpressure_daemon(), nullptr);
  setenv("QUORVANE_BACKPRESSURE_DAEMON", "false", 1);
  EXPECT_NE(Node(MiB).node->make_backpressure_daemon(), nullptr);
  unsetenv("QUORVANE_BACKPRESSURE_DAEMON");
}

TEST(WriteBackpressure, DaemonSeesTheNodesLogAndOutlivesItOnlyBriefly) {
  Node n(2 * MiB);
  auto daemon = n.node->make_backpressure_daemon();
  ASSERT_NE(daemon, nullptr);
  n.sm->hooks->flushed = 0;
  ASSERT_TRUE(n.propose(std::string(MiB + 1, 'x')).has_value());  // above the 1 MiB soft limit
  uint64_t t = n.env->now;
  EXPECT_EQ(daemon->pass(t + 1000), std::optional<uint64_t>(1000));
  EXPECT_EQ(n.sm->hooks->flushes, 1);
  n.node.reset();
  EXPECT_EQ(daemon->pass(t + 2000), std::nullopt);
}

}  // namespace
}  // namespace quorvane::raft::node
