#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "simulator.h"
#include "support/lincheck/lincheck.h"
#include "util/log.h"

namespace quorvane::raft::sim {
namespace {

namespace lc = support::lincheck;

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

// The fault mix of one seed: 3 or 5 voters, a learner in a share of the
// seeds, two groups in another share, pre-vote mostly on.
SimOptions seed_options(uint64_t seed) {
  SimOptions o;
  o.seed = seed;
  o.nodes = seed % 3 == 0 ? 5 : 3;
  o.learners = seed % 5 == 1 ? 1 : 0;
  o.groups = seed % 4 == 2 ? 2 : 1;
  o.pre_vote = seed % 7 != 0;
  return o;
}

struct SeedOutcome {
  std::string failure;  // empty: clean
  uint64_t terms = 0;   // terms that had a leader, per group
  uint64_t crashes = 0;
  uint64_t rotations = 0;
  uint64_t truncations = 0;
  uint64_t installs = 0;
};

// One seed: random faults and clients, then healing and settling; every
// invariant held throughout, the history is linearizable, and every group
// commits again once healed.
SeedOutcome run_seed(const SimOptions& o, uint64_t run_ms = 6000) {
  SeedOutcome out;
  Simulator sim(o);
  sim.run_for(run_ms);
  sim.stop_clients_and_settle(1500);
  out.terms = sim.terms_with_leader() / static_cast<uint64_t>(o.groups);
  out.crashes = sim.crash_count();
  out.rotations = sim.rotation_count();
  out.truncations = sim.truncation_count();
  out.installs = sim.total_snapshot_installs();
  auto done = [&](std::string why) {
    out.failure = fmt::format("seed {}: {}", o.seed, why);
    return out;
  };
  if (sim.violation()) return done(*sim.violation());
  auto verdict = lc::check(sim.history());
  if (verdict.verdict != lc::Verdict::linearizable) return done(verdict.explanation);
  // Once healed, every group commits again (storage still fails now and
  // then, so a proposal may need a retry).
  for (int g = 0; g < o.groups; ++g) {
    bool committed = false;
    for (int attempt = 0; attempt < 20 && !committed; ++attempt) {
      auto leader = sim.wait_for_leader(3000, g);
      if (!leader) return done(fmt::format("group {} has no leader after healing", g + 1));
      auto slot = std::make_shared<std::optional<node::ProposalResult>>();
      sim.propose(*leader, "\x05" "final", slot, g);
      for (int i = 0; i < 3000 && !slot->has_value(); ++i) sim.run_for(1, false, false);
      committed = slot->has_value() && slot->value().has_value();
    }
    if (!committed) return done(fmt::format("healed group {} does not commit", g + 1));
  }
  if (sim.violation()) return done(*sim.violation());
  if (std::getenv("QV_RAFT_SIM_VERBOSE")) {
    std::printf("seed %llu: %zu ops, %llu committed, %llu terms, %llu crashes, %llu rotations, %llu truncations\n",
                static_cast<unsigned long long>(o.seed), sim.history().size(),
                static_cast<unsigned long long>(sim.committed_count()), static_cast<unsigned long long>(out.terms),
                static_cast<unsigned long long>(sim.crash_count()), static_cast<unsigned long long>(sim.rotation_count()),
                static_cast<unsigned long long>(sim.truncation_count()));
  }
  return out;
}

// Log compaction on: small windows so that followers behind a crash or a
// partition fall below the leader's compacted index and need a snapshot.
SimOptions compacting(SimOptions o) {
  o.snapshot_threshold = 30 + o.seed % 3 * 20;
  o.snapshot_trailing = o.seed % 2 ? 10 : 0;
  return o;
}

class RaftSimSeeds : public ::testing::TestWithParam<int> {};

// 500 fixed seeds in 20 groups, so that ctest runs them in parallel.
TEST_P(RaftSimSeeds, InvariantsAndLinearizability) {
  for (uint64_t s = 0; s < 25; ++s) {
    uint64_t seed = static_cast<uint64_t>(GetParam()) * 25 + s + 1;
    auto outcome = run_seed(seed_options(seed));
    ASSERT_TRUE(outcome.failure.empty()) << outcome.failure;
  }
}
INSTANTIATE_TEST_SUITE_P(Fixed, RaftSimSeeds, ::testing::Range(0, 20));

// WAL mode: every host keeps three groups in one real Raft WAL behind the
// fault-injecting file layer, with 1 MiB segments that fill up (padded
// proposals), random rotations and truncations (so segments are sealed,
// hard states carried forward and old segments collected), injected append
// and fsync errors, crashes right after a failed fsync and crashes that keep
// a random part of the unsynced bytes; restarts replay the WAL.
SimOptions wal_options(uint64_t seed, const std::string& root, bool torn_tails) {
  SimOptions o = seed_options(seed);
  o.groups = 3;
  o.storage_failure = 0.002;
  o.wal_root = root;
  o.wal_rotation = true;
  o.payload_padding = 16384;
  o.torn_tails = torn_tails;
  return o;
}

class RaftSimWal : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           fmt::format("qv_raft_sim_wal_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ::setenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576", 1);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

TEST_F(RaftSimWal, CrashesRotationAndCollectionOnTheRealWal) {
  SeedOutcome total;
  for (uint64_t seed : {3, 8, 13, 21}) {
    std::filesystem::remove_all(root);
    auto outcome = run_seed(wal_options(seed, root.string(), /*torn_tails=*/false), 2500);
    ASSERT_TRUE(outcome.failure.empty()) << outcome.failure;
    total.crashes += outcome.crashes;
    total.rotations += outcome.rotations;
    total.truncations += outcome.truncations;
  }
  // The mix did what it is there for.
  EXPECT_GT(total.crashes, 4u);
  EXPECT_GT(total.rotations, 4u);
  EXPECT_GT(total.truncations, 4u);
}

// Crashes that keep a random part of the unsynced bytes: a torn tail shorter
// than a record header once hid every record written after it at the next
// open (seen as "restarted at term T below its vote in term V").
TEST_F(RaftSimWal, TornTailsAcrossRestartsKeepSyncedRecords) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::filesystem::remove_all(root);
    auto outcome = run_seed(wal_options(seed, root.string(), /*torn_tails=*/true), 2500);
    EXPECT_TRUE(outcome.failure.empty()) << outcome.failure;
  }
}

// WAL mode with compaction: the nodes themselves truncate the real WAL
// behind what their machines hold, and restarts replay from the truncated
// point; followers behind it are caught up by snapshot.
TEST_F(RaftSimWal, CompactionAndSnapshotsOnTheRealWal) {
  ::setenv("QUORVANE_SHARD_SNAPSHOT_RESEND_SECS", "1", 1);
  uint64_t installs = 0;
  for (uint64_t seed : {4, 9, 14, 22}) {
    std::filesystem::remove_all(root);
    auto o = compacting(wal_options(seed, root.string(), /*torn_tails=*/false));
    auto outcome = run_seed(o, 2500);
    ASSERT_TRUE(outcome.failure.empty()) << outcome.failure;
    installs += outcome.installs;
  }
  ::unsetenv("QUORVANE_SHARD_SNAPSHOT_RESEND_SECS");
  EXPECT_GT(installs, 0u);
}

TEST_F(RaftSimWal, LeaderCrashesEveryRoundKeepVotesAndCommittedEntries) {
  auto o = wal_options(5, root.string(), /*torn_tails=*/false);
  o.nodes = 3;
  o.learners = 0;
  o.crashes = false;  // only the leaders' crashes below
  o.partitions = false;
  Simulator sim(o);
  for (int round = 0; round < 5; ++round) {
    sim.run_for(500);
    for (int g = 0; g < o.groups; ++g)
      if (auto l = sim.leader(g)) sim.crash(*l);
    sim.run_for(200);
  }
  sim.stop_clients_and_settle(2000);
  ASSERT_FALSE(sim.violation()) << *sim.violation();
  auto verdict = lc::check(sim.history());
  EXPECT_EQ(verdict.verdict, lc::Verdict::linearizable) << verdict.explanation;
  EXPECT_GT(sim.committed_count(0), 20u);
  EXPECT_GT(sim.crash_count(), 5u);
  EXPECT_GT(sim.rotation_count() + sim.truncation_count(), 0u);
}

// On demand: QV_RAFT_SIM_SEEDS=20000 [QV_RAFT_SIM_FIRST_SEED=...]
// [QV_RAFT_SIM_WAL=1 [QV_RAFT_SIM_TORN=0]] runs a soak, lists every failing
// seed (and goes on) and prints seeds per second and terms per seed.
TEST(RaftSimSoak, ManySeeds) {
  const char* n = std::getenv("QV_RAFT_SIM_SEEDS");
  if (n == nullptr) GTEST_SKIP() << "set QV_RAFT_SIM_SEEDS to run the soak";
  const char* first = std::getenv("QV_RAFT_SIM_FIRST_SEED");
  uint64_t start = first ? std::strtoull(first, nullptr, 10) : 1000;
  uint64_t count = std::strtoull(n, nullptr, 10);
  bool wal = std::getenv("QV_RAFT_SIM_WAL") != nullptr;
  // QV_RAFT_SIM_COMPACT=1: log compaction and snapshot catch-up on.
  bool compact = std::getenv("QV_RAFT_SIM_COMPACT") != nullptr;
  if (compact) ::setenv("QUORVANE_SHARD_SNAPSHOT_RESEND_SECS", "1", 1);
  const char* torn = std::getenv("QV_RAFT_SIM_TORN");
  bool torn_tails = torn == nullptr || std::string(torn) != "0";
  auto root = std::filesystem::temp_directory_path() / fmt::format("qv_raft_sim_soak_{}", ::getpid());
  if (wal) ::setenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576", 1);
  std::vector<uint64_t> terms;
  std::vector<std::string> failures;
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t seed = start; seed < start + count; ++seed) {
    if (wal) std::filesystem::remove_all(root);
    SimOptions o = wal ? wal_options(seed, root.string(), torn_tails) : seed_options(seed);
    auto outcome = run_seed(compact ? compacting(o) : o);
    terms.push_back(outcome.terms);
    if (!outcome.failure.empty()) {
      failures.push_back(outcome.failure);
      std::printf("FAILING SEED: %llu: %s\n", static_cast<unsigned long long>(seed), outcome.failure.c_str());
      std::fflush(stdout);
    }
  }
  if (wal) std::filesystem::remove_all(root);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::sort(terms.begin(), terms.end());
  uint64_t sum = 0;
  for (uint64_t t : terms) sum += t;
  std::printf("SOAK: %llu seeds from %llu in %.1f s (%.2f seeds/s); terms with a leader per seed: median %llu, "
              "mean %.1f, min %llu; %zu failing\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(start), secs, count / secs,
              static_cast<unsigned long long>(terms[terms.size() / 2]), static_cast<double>(sum) / terms.size(),
              static_cast<unsigned long long>(terms.front()), failures.size());
  EXPECT_TRUE(failures.empty()) << failures.size() << " failing seeds, first: " << failures.front();
}

class RaftSimCompaction : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ::setenv("QUORVANE_SHARD_SNAPSHOT_RESEND_SECS", "1", 1); }
  void TearDown() override { ::unsetenv("QUORVANE_SHARD_SNAPSHOT_RESEND_SECS"); }
};

// 100 seeds in 4 groups with compaction and snapshot catch-up under the full
// fault mix: every invariant, linearizability, and every installed snapshot
// holds exactly the committed state at its index (checked as it lands).
TEST_P(RaftSimCompaction, InvariantsAndLinearizability) {
  uint64_t installs = 0;
  for (uint64_t s = 0; s < 25; ++s) {
    uint64_t seed = 5000 + static_cast<uint64_t>(GetParam()) * 25 + s;
    auto outcome = run_seed(compacting(seed_options(seed)));
    ASSERT_TRUE(outcome.failure.empty()) << outcome.failure;
    installs += outcome.installs;
  }
  // The mix did what it is there for: followers fell behind the compacted
  // index and were caught up by snapshot.
  EXPECT_GT(installs, 5u);
}
INSTANTIATE_TEST_SUITE_P(Fixed, RaftSimCompaction, ::testing::Range(0, 4));

// A long write load under faults: no member's log ever holds more than a
// small multiple of the compaction window, while thousands of entries are
// committed.
TEST_F(RaftSimCompaction, LogsStayBoundedUnderALongWriteLoad) {
  SimOptions o = seed_options(77);
  o.snapshot_threshold = 50;
  o.snapshot_trailing = 10;
  o.clients = 6;
  Simulator sim(o);
  sim.run_for(40'000);
  sim.stop_clients_and_settle(1500);
  ASSERT_FALSE(sim.violation()) << *sim.violation();
  EXPECT_GT(sim.committed_count(), 1000u);
  EXPECT_LT(sim.most_live_entries(), 600u) << "of " << sim.committed_count() << " committed";
  auto verdict = lc::check(sim.history());
  EXPECT_EQ(verdict.verdict, lc::Verdict::linearizable) << verdict.explanation;
}

SimOptions calm(uint64_t seed, int nodes = 3) {
  SimOptions o;
  o.seed = seed;
  o.nodes = nodes;
  o.loss = o.duplicate = 0;
  o.storage_failure = 0;
  o.slow_fsync = 0;
  return o;
}

// The classic case of an entry of an earlier term that must not be
// committed by counting replicas (5 nodes): S1 leads and gets an entry to S2
// only; S1 crashes; S5 wins the next term with S3 and S4 and keeps its own
// entry at that index; S5 crashes; S1 comes back, wins a later term and
// copies its old entry to S3 (now on a majority) but not yet an entry of its
// own term; S1 crashes; S5 comes back and wins, replacing the old entry. The
// old entry was never committed, so nothing committed is overwritten.
TEST(RaftSimScenario, AnEarlierTermsEntryOnAMajorityIsNotCommittedByCounting) {
  auto o = calm(77, 5);
  o.min_delay_ms = 1;
  o.max_delay_ms = 2;
  Simulator sim(o);
  auto run = [&](uint64_t ms) { sim.run_for(ms, false, false); };
  auto elect = [&](uint64_t id) {
    for (int i = 0; i < 10 && sim.leader() != id; ++i) {
      sim.campaign_now(id);
      run(10);
    }
    return sim.leader() == id;
  };
  ASSERT_TRUE(elect(1));
  run(60);
  uint64_t t1 = sim.node(1)->current_term();
  ASSERT_EQ(sim.node(3)->commit_index(), 1u);

  // An entry of term t1 reaches S2 only.
  for (uint64_t to : {3, 4, 5}) sim.block(1, to);
  auto slot = std::make_shared<std::optional<node::ProposalResult>>();
  sim.propose(1, "\x05" "old", slot);
  run(10);
  ASSERT_EQ(sim.node(2)->raft_log().last_index(), 2u);
  ASSERT_EQ(sim.node(3)->raft_log().last_index(), 1u);

  // S5 wins the next term with S3 and S4; its appends go nowhere.
  sim.crash(1, /*stay_down=*/true);
  sim.heal();
  sim.set_tamper([](PeerMessage& m) { return !(m.from == 5 && std::holds_alternative<node::AppendEntriesRequest>(m.body)); });
  ASSERT_TRUE(elect(5));
  uint64_t t5 = sim.node(5)->current_term();
  ASSERT_EQ(sim.node(5)->raft_log().term_at(2), t5);

  // S1 comes back and wins a later term; what it sends stops at index 2.
  sim.crash(5, /*stay_down=*/true);
  sim.set_tamper([](PeerMessage& m) {
    if (auto* a = std::get_if<node::AppendEntriesRequest>(&m.body); a && m.from == 1) {
      std::erase_if(a->entries, [](const node::LogEntry& e) { return e.index > 2; });
    }
    return true;
  });
  sim.restart(1);
  ASSERT_TRUE(elect(1));
  uint64_t t_late = sim.node(1)->current_term();
  ASSERT_GT(t_late, t5);
  run(30);
  ASSERT_EQ(sim.node(3)->raft_log().term_at(2), t1) << "the old entry is on S1, S2 and S3";
  EXPECT_EQ(sim.node(1)->commit_index(), 1u) << "an entry of term " << t1 << " counted into a commit in term "
                                             << t_late;

  // S5 comes back and wins: its entry of term t5 replaces the old one.
  sim.crash(1, /*stay_down=*/true);
  sim.set_tamper(nullptr);
  sim.restart(5);
  ASSERT_TRUE(elect(5));
  run(100);
  EXPECT_EQ(sim.node(2)->raft_log().term_at(2), t5);
  EXPECT_EQ(sim.node(3)->raft_log().term_at(2), t5);
  ASSERT_FALSE(sim.violation()) << *sim.violation();
  EXPECT_TRUE(sim.committed_entry(2));
}

TEST(RaftSimScenario, PreVoteKeepsAPartitionedNodeFromDisruptingTheLeader) {
  Simulator sim(calm(42));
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
  auto o = calm(43);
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
  Simulator sim(calm(44));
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

// A leader that can send but never hears back (one-way partition) loses its
// lease; the others elect a new leader among themselves.
TEST(RaftSimScenario, OneWayPartitionAroundTheLeader) {
  Simulator sim(calm(48));
  auto old_leader = sim.wait_for_leader();
  ASSERT_TRUE(old_leader);
  for (uint64_t id = 1; id <= 3; ++id)
    if (id != *old_leader) sim.block(id, *old_leader);
  sim.run_for(1500, false, false);
  EXPECT_NE(sim.node(*old_leader)->role(), RaftRole::Leader);
  sim.heal();
  auto l = sim.wait_for_leader();
  ASSERT_TRUE(l);
  sim.run_for(500, false, false);
  ASSERT_FALSE(sim.violation()) << *sim.violation();
}

TEST(RaftSimScenario, TransferWaitsForALaggingFollowerToCatchUp) {
  Simulator sim(calm(45));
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
  Simulator sim(calm(46));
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
  auto verdict = lc::check(sim.history());
  EXPECT_EQ(verdict.verdict, lc::Verdict::linearizable) << verdict.explanation;
}

// A learner replicates every committed entry but never votes or leads, even
// when the voters keep failing.
TEST(RaftSimScenario, LearnersFollowButNeverVoteOrLead) {
  SimOptions o;
  o.seed = 49;
  o.nodes = 3;
  o.learners = 1;
  Simulator sim(o);
  sim.run_for(3000);
  sim.stop_clients_and_settle(1500);
  ASSERT_FALSE(sim.violation()) << *sim.violation();
  EXPECT_EQ(sim.granted_vote_messages(4), 0u);
  auto l = sim.wait_for_leader();
  ASSERT_TRUE(l);
  sim.run_for(500, false, false);
  EXPECT_EQ(sim.node(4)->commit_index(), sim.node(*l)->commit_index());
}

std::string put(int i) { return fmt::format("\x05P\x1fk{}\x1fv{}\x1f\x1f{}", i % 7, i, i); }

// A follower cut off while the leader writes far past its compaction
// threshold cannot be sent the entries it lacks: it is caught up by one
// snapshot holding exactly the leader's state, then by appends; meanwhile
// every member's log stays within threshold + trailing entries.
TEST(RaftSimScenario, FollowerBehindTheCompactedIndexCatchesUpBySnapshot) {
  // A transfer lost in the partition is tried again after a second.
  ::setenv("QUORVANE_SHARD_SNAPSHOT_RESEND_SECS", "1", 1);
  auto o = calm(61);
  o.snapshot_threshold = 20;
  o.snapshot_trailing = 5;
  Simulator sim(o);
  auto leader = sim.wait_for_leader();
  ASSERT_TRUE(leader);
  uint64_t lagging = *leader % 3 + 1;
  sim.partition({lagging});
  uint64_t most_live = 0;
  for (int i = 0; i < 200; ++i) {
    auto slot = std::make_shared<std::optional<node::ProposalResult>>();
    sim.propose(*leader, put(i), slot);
    for (int t = 0; t < 100 && !slot->has_value(); ++t) sim.run_for(1, false, false);
    ASSERT_TRUE(slot->has_value() && **slot) << i;
    for (uint64_t id = 1; id <= 3; ++id) most_live = std::max(most_live, sim.node(id)->raft_log().live_count());
  }
  // Bounded: the threshold, the trailing window and what arrives between
  // two passes (compaction re-checks every 5 s of virtual time at most).
  EXPECT_LE(most_live, 20u + 5u + 200u);
  sim.run_for(6000, false, false);  // past the 5 s re-check: compaction catches up
  auto* l = sim.node(*leader);
  EXPECT_GT(l->raft_log().snapshot_index(), sim.node(lagging)->raft_log().last_index());
  EXPECT_LE(l->raft_log().live_count(), 20u + 5u);
  EXPECT_EQ(l->wal_truncate_marker(), l->raft_log().snapshot_index());
  EXPECT_EQ(sim.snapshot_installs(lagging), 0u);

  sim.heal();
  sim.run_for(1000, false, false);
  EXPECT_EQ(sim.snapshot_installs(lagging), 1u);
  EXPECT_EQ(sim.node(lagging)->commit_index(), l->commit_index());
  EXPECT_EQ(sim.node(lagging)->last_applied(), l->last_applied());
  EXPECT_EQ(sim.state_of(lagging), sim.state_of(*leader));
  ASSERT_FALSE(sim.violation()) << *sim.violation();

  // After the install it follows by appends and survives a restart from its
  // truncated storage.
  auto slot = std::make_shared<std::optional<node::ProposalResult>>();
  sim.propose(*leader, put(1000), slot);
  sim.run_for(300, false, false);
  ASSERT_TRUE(slot->has_value() && **slot);
  sim.crash(lagging, /*stay_down=*/true);
  sim.restart(lagging);
  sim.run_for(500, false, false);
  EXPECT_EQ(sim.state_of(lagging), sim.state_of(*leader));
  EXPECT_EQ(sim.snapshot_installs(lagging), 1u);
  ASSERT_FALSE(sim.violation()) << *sim.violation();
  ::unsetenv("QUORVANE_SHARD_SNAPSHOT_RESEND_SECS");
}

}  // namespace
}  // namespace quorvane::raft::sim
