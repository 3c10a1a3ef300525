// Start-up clean-ups: which shards each one releases, dry runs, the pass
// counter of the idle-shard clean-up, and the orphan clean-up's refusal to
// run on a live set that may be missing shards.
#include <cstdlib>

#include <gtest/gtest.h>

#include "raft/wal/raft_wal.h"
#include "util/log.h"
#include "wal_test_util.h"

namespace quorvane::raft::wal {
namespace {

class RaftWalCleanupTest : public testing::TempDirTest {
 protected:
  void TearDown() override {
    if (wal) wal->shutdown();
    testing::TempDirTest::TearDown();
  }
  // Shard s gets entries 1..max of term `term` and, when floor > 0, a
  // truncate at floor.
  void shard(uint64_t s, uint64_t max, uint64_t floor, uint64_t term = 1) {
    std::vector<LogEntry> es;
    for (uint64_t i = 1; i <= max; ++i) es.push_back({i, term, "x"});
    ASSERT_TRUE(wal->persist_entries(s, es));
    if (floor > 0) {
      ASSERT_TRUE(wal->persist_truncate(s, floor, term));
    }
  }
  void open() {
    auto w = RaftWal::open(path("wal"), {});
    ASSERT_TRUE(w) << w.error().to_string();
    wal = *w;
  }
  std::shared_ptr<RaftWal> wal;
};

TEST_F(RaftWalCleanupTest, IdleShardsCandidatesThresholdAndDryRun) {
  open();
  shard(1, 120, 80);   // durable 120 covers the log, floor lags: candidate
  shard(2, 120, 80);   // durable 119: not idle
  shard(3, 120, 120);  // floor already at the maximum
  shard(4, 50, 0, 0);  // entries without a term: released with the hard state's term
  ASSERT_TRUE(wal->persist_hard_state(4, 6, std::nullopt));
  std::map<uint64_t, uint64_t> durable = {{1, 120}, {2, 119}, {3, 120}, {4, 50}};

  EXPECT_EQ(wal->idle_shard_cleanup(durable, 0, /*dry_run=*/true), 2u);
  EXPECT_EQ(wal->durability_floor(1), 80u) << "a dry run changes nothing";
  EXPECT_EQ(wal->idle_shard_cleanup(durable, 0, false), 2u);
  EXPECT_EQ(wal->durability_floor(1), 120u);
  EXPECT_EQ(wal->manifest_floor(1), 120u);
  EXPECT_EQ(wal->durability_floor(2), 80u);
  EXPECT_EQ(wal->durability_floor(4), 50u);
  auto g = wal->load_shard(4);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->snapshot_term, 6u) << "the hard state's term stands in for the missing one";
  EXPECT_EQ(wal->idle_shard_cleanup(durable, 0, false), 0u) << "released shards are no candidates any more";

  // With threshold 2 a shard goes in its third consecutive qualifying pass;
  // a pass in which it does not qualify starts the count again.
  shard(5, 10, 5);
  std::map<uint64_t, uint64_t> idle5 = {{5, 10}};
  EXPECT_EQ(wal->idle_shard_cleanup(idle5, 2, false), 0u);
  EXPECT_EQ(wal->idle_shard_cleanup(idle5, 2, false), 0u);
  EXPECT_EQ(wal->idle_shard_cleanup({{5, 9}}, 2, false), 0u);
  EXPECT_EQ(wal->idle_shard_cleanup(idle5, 2, false), 0u);
  EXPECT_EQ(wal->idle_shard_cleanup(idle5, 2, false), 0u);
  EXPECT_EQ(wal->durability_floor(5), 5u);
  EXPECT_EQ(wal->idle_shard_cleanup(idle5, 2, false), 1u);
  EXPECT_EQ(wal->durability_floor(5), 10u);
}

TEST_F(RaftWalCleanupTest, StaleSuffixNeedsAllThreeConditions) {
  open();
  shard(1, 130, 100);  // last 100, wal max 130, durable 130, floor 100: stale
  shard(2, 130, 99);   // floor 99 below the log's last index
  shard(3, 130, 100);  // durable 129 below the wal max
  shard(4, 130, 130);  // log last index equals the wal max
  std::map<uint64_t, uint64_t> last = {{1, 100}, {2, 100}, {3, 100}, {4, 130}};
  std::map<uint64_t, uint64_t> durable = {{1, 130}, {2, 130}, {3, 129}, {4, 130}};
  EXPECT_EQ(wal->stale_suffix_cleanup(last, durable, true), 1u);
  EXPECT_EQ(wal->durability_floor(1), 100u);
  EXPECT_EQ(wal->stale_suffix_cleanup(last, durable, false), 1u);
  EXPECT_EQ(wal->durability_floor(1), 130u);
  EXPECT_EQ(wal->durability_floor(2), 99u);
  EXPECT_EQ(wal->durability_floor(3), 100u);
  EXPECT_EQ(wal->stale_suffix_cleanup(last, durable, false), 1u)
      << "listed again while a segment summary holds its records; the floor stays";
  EXPECT_EQ(wal->manifest_floor(1), 130u);
}

TEST_F(RaftWalCleanupTest, OrphansAreReleasedOnlyAgainstACompleteLiveSet) {
  open();
  shard(1, 5, 0);
  shard(2, 5, 0);
  shard(7, 9, 0);
  struct Case {
    const char* name;
    LiveShardSet live;
    bool dry_run;
    uint64_t count;
    uint64_t floor7;
  };
  const std::vector<Case> cases = {
      {"an empty set (shard map not loaded) is refused", {}, false, 0, 0},
      {"an incomplete set is refused", {.shards = {1}, .complete = false, .reason = "shard map read failed"}, false,
       0, 0},
      {"dry run", {.shards = {1, 2}}, true, 1, 0},
      {"shard 7 is released through the largest index", {.shards = {1, 2}}, false, 1, UINT64_MAX},
      {"and listed again while a segment still names it", {.shards = {1, 2}}, false, 1, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wal->orphan_shard_cleanup(c.live, c.dry_run), c.count);
    EXPECT_EQ(wal->durability_floor(7), c.floor7);
    EXPECT_EQ(wal->durability_floor(1), 0u);
    EXPECT_EQ(wal->durability_floor(2), 0u);
  }
  EXPECT_EQ(wal->manifest_floor(7), UINT64_MAX);
  EXPECT_EQ(wal->orphan_shard_cleanup(std::set<uint64_t>{1, 2, 7}, false), 0u);
  auto g = wal->load_shard(1);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->entries.size(), 5u) << "live shards keep their logs";
}

TEST(RaftWalCleanupSwitch, ModesFromTheEnvironment) {
  constexpr const char* kVar = "QUORVANE_WAL_GC_ORPHAN_SHARDS";
  struct Case {
    const char* value;
    CleanupMode mode;
  };
  for (const auto& c : std::vector<Case>{{nullptr, CleanupMode::Off},
                                         {"dryrun", CleanupMode::DryRun},
                                         {"DRYRUN", CleanupMode::Run},
                                         {" dryrun", CleanupMode::Run},
                                         {"0", CleanupMode::Run},
                                         {"", CleanupMode::Run}}) {
    if (c.value) ::setenv(kVar, c.value, 1);
    else ::unsetenv(kVar);
    EXPECT_EQ(cleanup_mode(kVar), c.mode) << (c.value ? c.value : "unset");
  }
  ::unsetenv(kVar);
}

}  // namespace
}  // namespace quorvane::raft::wal
