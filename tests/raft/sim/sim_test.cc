#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "linearizability.h"
#include "util/log.h"
#include "simulator.h"

namespace quorvane::raft::sim {
namespace {

// The simulated faults make the nodes log thousands of lines per seed; keep
// them out of the test output unless QUORVANE_LOG asks for them.
class QuietLogs : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* directives = std::getenv("QUORVANE_LOG");
    util::set_log_filter(directives ? directives : "off");
  }
};
const auto* const quiet_logs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

// One seed: random faults and clients, then healing and settling; every
// invariant held throughout, the history is linearizable, and the group made
// progress once healed.
void run_seed(uint64_t seed) {
  SimOptions o;
  o.seed = seed;
  o.nodes = seed % 4 == 0 ? 5 : 3;
  o.pre_vote = seed % 7 != 0;
  Simulator sim(o);
  sim.run_for(3000);
  sim.stop_clients_and_settle(1500);
  if (std::getenv("QV_RAFT_SIM_VERBOSE")) {
    size_t indeterminate = 0;
    for (const auto& op : sim.history()) indeterminate += op.response ? 0 : 1;
    std::printf("seed %llu: %zu ops (%zu indeterminate), %llu committed, %zu terms\n",
                static_cast<unsigned long long>(seed), sim.history().size(), indeterminate,
                static_cast<unsigned long long>(sim.committed_count()), sim.leaders_by_term().size());
  }
  ASSERT_FALSE(sim.violation()) << *sim.violation();
  bool inconclusive = false;
  auto check = check_linearizable(sim.history(), &inconclusive);
  ASSERT_TRUE(check.ok) << "seed " << seed << ": history of key " << check.failing_key << " is not linearizable";
  EXPECT_FALSE(inconclusive) << "seed " << seed << ": the search ran out of budget";
  // Once healed, the group commits again (storage still fails now and then,
  // so a proposal may need a retry).
  bool committed = false;
  for (int attempt = 0; attempt < 20 && !committed; ++attempt) {
    auto leader = sim.wait_for_leader(3000);
    ASSERT_TRUE(leader) << "seed " << seed << ": no leader after healing";
    auto slot = std::make_shared<std::optional<node::ProposalResult>>();
    sim.propose(*leader, "\x05final", slot);
    for (int i = 0; i < 3000 && !slot->has_value(); ++i) sim.run_for(1, false, false);
    committed = slot->has_value() && slot->value().has_value();
  }
  EXPECT_TRUE(committed) << "seed " << seed << ": healed group does not commit";
  ASSERT_FALSE(sim.violation()) << *sim.violation();
}

class RaftSimSeeds : public ::testing::TestWithParam<int> {};

// 200 fixed seeds in 20 groups, so that ctest runs them in parallel.
TEST_P(RaftSimSeeds, InvariantsAndLinearizability) {
  for (uint64_t s = 0; s < 10; ++s) {
    uint64_t seed = static_cast<uint64_t>(GetParam()) * 10 + s + 1;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    run_seed(seed);
    if (HasFatalFailure()) return;
  }
}
INSTANTIATE_TEST_SUITE_P(Fixed, RaftSimSeeds, ::testing::Range(0, 20));

// On demand: QV_RAFT_SIM_SEEDS=10000 [QV_RAFT_SIM_FIRST_SEED=...] runs a soak
// and prints the first failing seed.
TEST(RaftSimSoak, ManySeeds) {
  const char* n = std::getenv("QV_RAFT_SIM_SEEDS");
  if (n == nullptr) GTEST_SKIP() << "set QV_RAFT_SIM_SEEDS to run the soak";
  const char* first = std::getenv("QV_RAFT_SIM_FIRST_SEED");
  uint64_t start = first ? std::strtoull(first, nullptr, 10) : 1000;
  uint64_t count = std::strtoull(n, nullptr, 10);
  for (uint64_t seed = start; seed < start + count; ++seed) {
    run_seed(seed);
    if (HasFatalFailure()) {
      std::printf("FAILING SEED: %llu\n", static_cast<unsigned long long>(seed));
      return;
    }
  }
}

// The same, with every node on a real Raft WAL behind the fault-injecting
// file layer: injected append/fsync errors, crashes that drop unsynced bytes
// at a random point, restarts that replay the WAL.
TEST(RaftSimWal, CrashesThroughTheFaultInjectingFileLayer) {
  auto root = std::filesystem::temp_directory_path() / ("qv_raft_sim_wal_" + std::to_string(::getpid()));
  for (uint64_t seed : {3, 8, 13}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::filesystem::remove_all(root);
    SimOptions o;
    o.seed = seed;
    o.storage_failure = 0.002;
    o.wal_root = root.string();
    {
      Simulator sim(o);
      for (int round = 0; round < 4; ++round) {
        sim.run_for(600);
        if (auto l = sim.leader()) sim.crash(*l);
        sim.run_for(200);
      }
      sim.stop_clients_and_settle(2000);
      ASSERT_FALSE(sim.violation()) << *sim.violation();
      EXPECT_TRUE(check_linearizable(sim.history()).ok);
      EXPECT_GT(sim.committed_count(), 20u);
    }
  }
  std::filesystem::remove_all(root);
}

TEST(RaftSimScenario, PreVoteKeepsAPartitionedNodeFromDisruptingTheLeader) {
  SimOptions o;
  o.seed = 42;
  o.loss = o.duplicate = 0;
  o.storage_failure = 0;
  Simulator sim(o);
  auto leader = sim.wait_for_leader();
  ASSERT_TRUE(leader);
  sim.run_for(500, false, false);
  uint64_t term = sim.node(*leader)->current_term();
  uint64_t isolated = *leader % 3 + 1;
  sim.partition({isolated});
  sim.run_for(3000, false, false);
  EXPECT_EQ(sim.node(isolated)->current_term(), term) << "pre-vote fails, so the term does not grow";
  sim.heal();
  sim.run_for(1000, false, false);
  EXPECT_EQ(sim.leader(), leader);
  EXPECT_EQ(sim.node(*leader)->current_term(), term) << "the healed node did not force a new election";
  ASSERT_FALSE(sim.violation()) << *sim.violation();
}

TEST(RaftSimScenario, WithoutPreVoteThePartitionedNodeInflatesItsTerm) {
  SimOptions o;
  o.seed = 43;
  o.loss = o.duplicate = 0;
  o.storage_failure = 0;
  o.pre_vote = false;
  Simulator sim(o);
  auto leader = sim.wait_for_leader();
  ASSERT_TRUE(leader);
  uint64_t term = sim.node(*leader)->current_term();
  uint64_t isolated = *leader % 3 + 1;
  sim.partition({isolated});
  sim.run_for(3000, false, false);
  EXPECT_GT(sim.node(isolated)->current_term(), term + 3);
  ASSERT_FALSE(sim.violation()) << *sim.violation();
}

TEST(RaftSimScenario, LeaderCutOffFromTheMajorityStepsDownByLease) {
  SimOptions o;
  o.seed = 44;
  o.loss = o.duplicate = 0;
  o.storage_failure = 0;
  Simulator sim(o);
  auto old_leader = sim.wait_for_leader();
  ASSERT_TRUE(old_leader);
  uint64_t term = sim.node(*old_leader)->current_term();
  auto slot = std::make_shared<std::optional<node::ProposalResult>>();
  sim.partition({*old_leader});
  sim.propose(*old_leader, "\x05stranded", slot);
  sim.run_for(1200, false, false);
  EXPECT_EQ(sim.node(*old_leader)->role(), RaftRole::Follower) << "no quorum heard within the lease window";
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->error(), "leadership lost");
  auto new_leader = sim.leader();
  ASSERT_TRUE(new_leader);
  EXPECT_NE(*new_leader, *old_leader);
  EXPECT_GT(sim.node(*new_leader)->current_term(), term);
  ASSERT_FALSE(sim.violation()) << *sim.violation();
}

TEST(RaftSimScenario, TransferWaitsForALaggingFollowerToCatchUp) {
  SimOptions o;
  o.seed = 45;
  o.loss = o.duplicate = 0;
  o.storage_failure = 0;
  Simulator sim(o);
  auto leader = sim.wait_for_leader();
  ASSERT_TRUE(leader);
  uint64_t lagging = *leader % 3 + 1;
  sim.partition({lagging});
  for (int i = 0; i < 5; ++i) {
    auto slot = std::make_shared<std::optional<node::ProposalResult>>();
    sim.propose(*leader, "\x05w" + std::to_string(i), slot);
    sim.run_for(30, false, false);
    ASSERT_TRUE(slot->has_value() && **slot);
  }
  auto refused = sim.transfer(*leader, lagging);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(fmt::format("target {} not caught up (match_index=", lagging)))
      << refused.error();
  sim.heal();
  sim.run_for(300, false, false);
  ASSERT_EQ(sim.leader(), leader);
  ASSERT_TRUE(sim.transfer(*leader, lagging));
  sim.run_for(300, false, false);
  EXPECT_EQ(sim.leader(), lagging);
  ASSERT_FALSE(sim.violation()) << *sim.violation();
}

TEST(RaftSimScenario, VotesAreGrantedOnlyOnceDurable) {
  SimOptions o;
  o.seed = 46;
  o.loss = o.duplicate = 0;
  o.storage_failure = 0;
  Simulator sim(o);
  sim.set_storage_failure(2, 1.0, 0.0);
  sim.run_for(5000, false, false);
  EXPECT_EQ(sim.granted_vote_messages(2), 0u) << "node 2 can never make a vote durable";
  EXPECT_TRUE(sim.leader()) << "the two others still elect";
  EXPECT_NE(sim.leader(), 2u);
  ASSERT_FALSE(sim.violation()) << *sim.violation();
}

TEST(RaftSimScenario, CrashAndRestartKeepVotesAndCommittedEntries) {
  SimOptions o;
  o.seed = 47;
  o.storage_failure = 0.02;
  Simulator sim(o);
  for (int round = 0; round < 6; ++round) {
    sim.run_for(500);
    auto l = sim.leader();
    if (l) sim.crash(*l);
    sim.run_for(300);
    if (l) sim.restart(*l);
  }
  sim.stop_clients_and_settle(1500);
  ASSERT_FALSE(sim.violation()) << *sim.violation();
  EXPECT_GT(sim.committed_count(), 20u);
  EXPECT_TRUE(check_linearizable(sim.history()).ok);
}

TEST(Linearizability, CheckerFindsAndAcceptsHistories) {
  using O = Operation;
  struct Case {
    const char* name;
    std::vector<O> history;
    bool ok;
  };
  const Case cases[] = {
      {"sequential put then get", {{OpKind::Put, "k", "a", "", 0, 1, "ok"}, {OpKind::Get, "k", "", "", 2, 3, "a"}}, true},
      {"stale read after a completed put",
       {{OpKind::Put, "k", "a", "", 0, 1, "ok"}, {OpKind::Get, "k", "", "", 2, 3, ""}},
       false},
      {"concurrent put and get may read either",
       {{OpKind::Put, "k", "a", "", 0, 10, "ok"}, {OpKind::Get, "k", "", "", 1, 2, ""}},
       true},
      {"cas success must see the expected value",
       {{OpKind::Put, "k", "a", "", 0, 1, "ok"}, {OpKind::Cas, "k", "b", "x", 2, 3, "ok"}},
       false},
      {"indeterminate put may take effect later",
       {{OpKind::Put, "k", "a", "", 0, std::nullopt, ""}, {OpKind::Get, "k", "", "", 5, 6, "a"}},
       true},
      {"indeterminate put may never take effect",
       {{OpKind::Put, "k", "a", "", 0, std::nullopt, ""}, {OpKind::Get, "k", "", "", 5, 6, ""}},
       true},
      {"indeterminate put cannot act before its invocation",
       {{OpKind::Get, "k", "", "", 0, 1, "a"}, {OpKind::Put, "k", "a", "", 5, std::nullopt, ""}},
       false},
      {"keys are independent",
       {{OpKind::Put, "k", "a", "", 0, 1, "ok"}, {OpKind::Get, "j", "", "", 2, 3, ""}},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_linearizable(c.history).ok, c.ok) << c.name;
}

}  // namespace
}  // namespace quorvane::raft::sim
