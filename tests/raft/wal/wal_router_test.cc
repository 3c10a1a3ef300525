// The WAL router: lane choice, retired lanes, lane migration across lane
// count changes and restarts, and the merge of a shard's logs over lanes.
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "raft/wal/wal_router.h"
#include "wal_test_util.h"

namespace quorvane::raft::wal {
namespace {

class WalRouterTest : public testing::TempDirTest {
 protected:
  void TearDown() override {
    for (auto& r : opened) r->shutdown();
    testing::TempDirTest::TearDown();
  }
  std::string root() const { return path("raft.wal"); }
  std::shared_ptr<WalRouter> open_router(uint64_t lanes) {
    auto r = WalRouter::open(root(), false, lanes);
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return nullptr;
    opened.push_back(*r);
    return *r;
  }
  void close(std::shared_ptr<WalRouter>& r) {
    r->shutdown();
    std::erase(opened, r);
    r.reset();
  }
  std::vector<std::shared_ptr<WalRouter>> opened;
};

std::vector<LogEntry> entries(uint64_t from, uint64_t to, uint64_t term, const std::string& tag) {
  std::vector<LogEntry> out;
  for (uint64_t i = from; i <= to; ++i) out.push_back({i, term, tag + std::to_string(i)});
  return out;
}

TEST_F(WalRouterTest, LaneChoiceDirectoriesAndSetting) {
  EXPECT_EQ(lane_dir("/r", 0), "/r");
  EXPECT_EQ(lane_dir("/r", 2), "/r/lane-02");
  EXPECT_EQ(lane_dir("/r", 63), "/r/lane-63");
  struct Case {
    const char* value;
    uint64_t lanes;
  };
  for (const auto& c : std::vector<Case>{{nullptr, 1}, {"0", 1}, {"4", 4}, {"100", 64}, {"x", 1}}) {
    if (c.value) ::setenv("QUORVANE_RAFT_WAL_LANES", c.value, 1);
    else ::unsetenv("QUORVANE_RAFT_WAL_LANES");
    EXPECT_EQ(wal_lanes_setting(), c.lanes) << (c.value ? c.value : "unset");
  }
  ::unsetenv("QUORVANE_RAFT_WAL_LANES");

  auto one = open_router(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->lanes().size(), 1u);
  EXPECT_TRUE(one->retired().empty());
  close(one);
  EXPECT_FALSE(std::filesystem::exists(path("raft.wal/lane-01"))) << "one lane opens only the root";

  std::filesystem::create_directories(path("raft.wal/lane-7"));
  write("raft.wal/lane-9", "a file, not a lane");
  auto four = open_router(4);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->lane_for(10)->dir(), lane_dir(root(), 2));
  EXPECT_EQ(four->lane_for(8)->dir(), root());
  ASSERT_EQ(four->retired().size(), 1u);
  EXPECT_EQ(four->retired()[0].number, 7u);
  EXPECT_EQ(four->retired()[0].wal->dir(), lane_dir(root(), 7)) << "opened under the two-digit name";
}

TEST_F(WalRouterTest, MergeFollowsRaftLogOrderNotLength) {
  auto log = [](uint64_t snap, uint64_t snap_term, std::vector<LogEntry> es, uint64_t term,
                std::optional<uint64_t> vote, uint64_t commit) {
    ReplayedLog g;
    g.snapshot_index = snap;
    g.snapshot_term = snap_term;
    for (auto& e : es) g.entry_classes.push_back(entry_class(e.data));
    g.entries = std::move(es);
    g.current_term = term;
    g.voted_for = vote;
    g.commit_index = commit;
    return g;
  };
  struct Case {
    const char* name;
    ReplayedLog acc, other;
    uint64_t want_last, want_last_term, want_snapshot, want_term, want_commit;
    std::optional<uint64_t> want_vote;
  };
  const std::vector<Case> cases = {
      {"longer log of an older term loses", log(0, 0, entries(1, 7, 2, "n"), 2, 1, 7),
       log(0, 0, entries(1, 10, 1, "o"), 1, 3, 10), 7, 2, 0, 2, 7, 1},
      {"same last term: the longer log wins", log(0, 0, entries(1, 5, 1, "a"), 1, std::nullopt, 5),
       log(0, 0, entries(1, 8, 1, "b"), 1, 2, 3), 8, 1, 0, 1, 3, 2},
      {"a released lane's floor neither cuts the winner nor raises its commit", log(0, 0, entries(1, 7, 2, "n"), 2, 1, 7),
       log(10, 1, {}, 1, 1, 10), 7, 2, 0, 2, 7, 1},
      {"a released lane never wins, even over a log cut back to a lower last term",
       log(0, 0, {{1, 1, "a"}, {2, 3, "b"}}, 6, 2, 2), log(10, 5, {}, 5, 1, 10), 2, 3, 0, 6, 2, 2},
      {"an empty log takes another lane's compacted snapshot point", log(0, 0, {}, 0, std::nullopt, 0),
       log(50, 4, {}, 4, 1, 50), 50, 4, 50, 4, 50, 1},
      {"a later snapshot point with newer entries wins", log(0, 0, entries(1, 3, 1, "a"), 1, 1, 3),
       log(20, 2, entries(21, 22, 3, "c"), 3, 2, 30), 22, 3, 20, 3, 22, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayedLog acc = c.acc;
    merge_replayed(acc, c.other);
    EXPECT_EQ(acc.snapshot_index + acc.entries.size(), c.want_last);
    EXPECT_EQ(acc.entries.empty() ? acc.snapshot_term : acc.entries.back().term, c.want_last_term);
    EXPECT_EQ(acc.entries.size(), acc.entry_classes.size());
    EXPECT_EQ(acc.snapshot_index, c.want_snapshot);
    EXPECT_EQ(acc.current_term, c.want_term);
    EXPECT_EQ(acc.voted_for, c.want_vote);
    EXPECT_EQ(acc.commit_index, c.want_commit);
  }
}

// A shard moves to another lane, its log is then rewritten there by a newer
// leader; the old lane keeps the stale entries in segments that another
// shard pins. A restart must neither copy the stale entries back nor let
// them win the merge, nor bring back the old term.
TEST_F(WalRouterTest, StaleEntriesOfALaneLeftBehindAreNeverResurrected) {
  constexpr uint64_t kMoved = 3;   // home lane 0 with one lane, lane 1 with two
  constexpr uint64_t kPinner = 2;  // stays in lane 0 and pins its segment
  {
    auto r = open_router(1);
    ASSERT_TRUE(r);
    auto& lane0 = *r->lanes()[0];
    ASSERT_TRUE(lane0.persist_hard_state(kMoved, 1, 1));
    ASSERT_TRUE(lane0.persist_entries(kMoved, entries(1, 10, 1, "old")));
    ASSERT_TRUE(lane0.persist_entries(kPinner, entries(1, 2, 1, "p")));
    close(r);
  }
  {
    auto r = open_router(2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->migrated_shards(), 1u);
    auto& lane1 = *r->lane_for(kMoved);
    ASSERT_EQ(lane1.dir(), lane_dir(root(), 1));
    // A leader of term 2 overwrites the suffix from index 6 on.
    ASSERT_TRUE(lane1.persist_hard_state(kMoved, 2, 5));
    ASSERT_TRUE(lane1.persist_entries(kMoved, entries(6, 7, 2, "new")));
    close(r);
  }
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    auto r = open_router(2);
    ASSERT_TRUE(r);
    auto g = r->load_shard(kMoved);
    ASSERT_TRUE(g) << g.error().to_string();
    std::vector<LogEntry> want = entries(1, 5, 1, "old");
    for (auto& e : entries(6, 7, 2, "new")) want.push_back(e);
    EXPECT_EQ(g->snapshot_index, 0u);
    EXPECT_EQ(g->entries, want);
    EXPECT_EQ(g->current_term, 2u);
    EXPECT_EQ(g->voted_for, 5u);
    auto home = r->lane_for(kMoved)->load_shard(kMoved);
    ASSERT_TRUE(home);
    EXPECT_EQ(home->entries, want) << "nothing was copied back into the home lane";
    EXPECT_EQ(home->current_term, 2u);
    auto pinner = r->load_shard(kPinner);
    ASSERT_TRUE(pinner);
    EXPECT_EQ(pinner->entries, entries(1, 2, 1, "p"));
    close(r);
  }
}

// A shard whose log was compacted away in its old lane (a floor, nothing
// live) must bring its snapshot point home: entries logged there afterwards
// start above it, and without it they would replay as a gap.
TEST_F(WalRouterTest, CompactedShardTakesItsSnapshotPointHome) {
  {
    auto r = open_router(1);
    ASSERT_TRUE(r);
    auto& lane0 = *r->lanes()[0];
    ASSERT_TRUE(lane0.persist_hard_state(3, 2, 1));
    ASSERT_TRUE(lane0.persist_entries(3, entries(1, 20, 2, "c")));
    ASSERT_TRUE(lane0.persist_truncate(3, 20, 2));
    close(r);
  }
  {
    auto r = open_router(2);
    ASSERT_TRUE(r);
    auto& home = *r->lane_for(3);
    EXPECT_EQ(home.manifest_floor(3), 20u);
    ASSERT_TRUE(home.persist_entries(3, entries(21, 25, 2, "n")));
    close(r);
  }
  auto r = open_router(2);
  ASSERT_TRUE(r);
  auto g = r->load_shard(3);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->snapshot_index, 20u);
  EXPECT_EQ(g->snapshot_term, 2u);
  EXPECT_EQ(g->entries, entries(21, 25, 2, "n"));
  EXPECT_EQ(g->current_term, 2u);
  EXPECT_EQ(g->voted_for, 1u);
}

TEST_F(WalRouterTest, FourLanesToTwoSurviveRestartsWithLogsIntact) {
  constexpr uint64_t kShards = 12;
  std::map<uint64_t, ReplayedLog> before;
  {
    auto r = open_router(4);
    ASSERT_TRUE(r);
    for (uint64_t s = 0; s < kShards; ++s) {
      auto& lane = *r->lane_for(s);
      ASSERT_TRUE(lane.persist_hard_state(s, s + 1, s % 3 == 0 ? std::nullopt : std::optional<uint64_t>(s % 3)));
      ASSERT_TRUE(lane.persist_entries(s, entries(1, 6 + s, 1, fmt::format("s{}-", s))));
      if (s % 2 == 0) {
        ASSERT_TRUE(lane.persist_truncate(s, 3, 1));
      }
      ASSERT_TRUE(lane.persist_commit_index(s, 5));
      ASSERT_TRUE(lane.wait_synced(lane.write_no_io_thread()));
    }
    for (uint64_t s = 0; s < kShards; ++s) {
      auto g = r->load_shard(s);
      ASSERT_TRUE(g);
      before[s] = *g;
    }
    close(r);
  }
  auto check = [&](WalRouter& r, const char* when) {
    for (uint64_t s = 0; s < kShards; ++s) {
      SCOPED_TRACE(fmt::format("{}: shard {}", when, s));
      auto g = r.load_shard(s);
      ASSERT_TRUE(g) << g.error().to_string();
      EXPECT_EQ(g->entries, before[s].entries);
      EXPECT_EQ(g->snapshot_index, before[s].snapshot_index);
      EXPECT_EQ(g->current_term, before[s].current_term);
      EXPECT_EQ(g->voted_for, before[s].voted_for);
      EXPECT_EQ(g->commit_index, before[s].commit_index);
      auto home = r.lane_for(s)->load_shard(s);
      ASSERT_TRUE(home);
      EXPECT_EQ(home->entries, before[s].entries) << "the home lane alone holds the log";
      EXPECT_EQ(home->current_term, before[s].current_term);
    }
  };
  {
    auto r = open_router(2);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->retired().size(), 2u);
    EXPECT_EQ(r->retired()[0].number, 2u);
    EXPECT_EQ(r->retired()[1].number, 3u);
    // Shards 2, 3, 6, 7, 10, 11 lay in lanes 2 and 3; shards 1, 5, 9 keep lane 1.
    EXPECT_EQ(r->migrated_shards(), 6u);
    check(*r, "after the lane change");
    // The moved shards go on writing in their new lanes.
    for (uint64_t s = 0; s < kShards; ++s) {
      uint64_t next = before[s].snapshot_index + before[s].entries.size() + 1;
      auto more = entries(next, next + 1, 2, "more");
      ASSERT_TRUE(r->lane_for(s)->persist_entries(s, more));
      for (auto& e : more) {
        before[s].entries.push_back(e);
        before[s].entry_classes.push_back(entry_class(e.data));
      }
    }
    close(r);
  }
  for (int restart = 0; restart < 2; ++restart) {
    auto r = open_router(2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->migrated_shards(), 0u) << "released lanes hold nothing to move";
    check(*r, "after a restart");
    close(r);
  }
}

TEST_F(WalRouterTest, ReleaseOfADeadShard) {
  auto r = open_router(2);
  ASSERT_TRUE(r);
  r->release_dead_shard(4);  // nothing logged for it: nothing written
  EXPECT_EQ(r->lane_for(4)->durability_floor(4), 0u);
  EXPECT_EQ(r->lane_for(4)->manifest_floor(4), 0u);
  ASSERT_TRUE(r->lane_for(5)->persist_entries(5, entries(1, 9, 2, "d")));
  r->release_dead_shard(5);
  EXPECT_EQ(r->lane_for(5)->durability_floor(5), 9u);
  EXPECT_EQ(r->lane_for(5)->manifest_floor(5), 9u);
  auto g = r->load_shard(5);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->snapshot_index, 9u);
  EXPECT_EQ(g->snapshot_term, 2u);
  EXPECT_TRUE(g->entries.empty());
}

TEST_F(WalRouterTest, StartupCleanupsFollowTheirSwitchesOnEveryLane) {
  ::setenv("QUORVANE_RAFT_WAL_LANES", "2", 1);
  auto opened_router = WalRouter::open_with_settings(root());
  ::unsetenv("QUORVANE_RAFT_WAL_LANES");
  ASSERT_TRUE(opened_router) << opened_router.error().to_string();
  auto r = *opened_router;
  opened.push_back(r);
  ASSERT_EQ(r->lanes().size(), 2u);
  for (uint64_t s : {1, 2, 3, 4}) ASSERT_TRUE(r->lane_for(s)->persist_entries(s, entries(1, 10, 1, "c")));
  WalRouter::StartupCleanupInputs in{.live = {.shards = {1, 2}},
                                     .log_last_index = {{1, 10}, {2, 10}},
                                     .durable_index = {{1, 10}, {2, 4}}};
  auto floors = [&] {
    std::vector<uint64_t> out;
    for (uint64_t s : {1, 2, 3, 4}) out.push_back(r->lane_for(s)->durability_floor(s));
    return out;
  };
  struct Step {
    const char* orphan;
    const char* idle;
    std::vector<uint64_t> floors;
  };
  const std::vector<Step> steps = {
      {nullptr, nullptr, {0, 0, 0, 0}},
      {"dryrun", "dryrun", {0, 0, 0, 0}},
      {"1", nullptr, {0, 0, UINT64_MAX, UINT64_MAX}},  // orphans 3 and 4, in both lanes
      {nullptr, "", {10, 0, UINT64_MAX, UINT64_MAX}},  // shard 1 is idle; shard 2 is not durable
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(fmt::format("orphan={} idle={}", step.orphan ? step.orphan : "unset", step.idle ? step.idle : "unset"));
    for (auto [var, value] : {std::pair{"QUORVANE_WAL_GC_ORPHAN_SHARDS", step.orphan},
                              std::pair{"QUORVANE_WAL_GC_IDLE_SHARDS", step.idle}}) {
      if (value) ::setenv(var, value, 1);
      else ::unsetenv(var);
    }
    r->run_startup_cleanups(in);
    EXPECT_EQ(floors(), step.floors);
  }
  ::unsetenv("QUORVANE_WAL_GC_ORPHAN_SHARDS");
  ::unsetenv("QUORVANE_WAL_GC_IDLE_SHARDS");
}

}  // namespace
}  // namespace quorvane::raft::wal
