#include <gtest/gtest.h>

#include "engine/version/compaction_strategy.h"
#include "engine/version/version_set.h"
#include "util/test_temp_dir.h"
#include "version_test_util.h"

namespace quorvane::engine::version {
namespace {

using testing::file;
using testing::ikey;

std::vector<uint64_t> numbers(const LevelFiles& files) {
  std::vector<uint64_t> out;
  for (const auto& f : files) out.push_back(f->file_number);
  return out;
}

// Builds a version from (level, file) pairs.
VersionPtr version_of(std::vector<std::pair<uint8_t, FileMetaDataPtr>> files) {
  VersionEdit e;
  for (const auto& [level, f] : files) e.add_files.emplace_back(level, *f);
  // Keep the callers' flags: share being_compacted with the given records.
  for (size_t i = 0; i < files.size(); ++i) e.add_files[i].second.being_compacted = files[i].second->being_compacted;
  return Version::apply(*Version::empty(std::nullopt, nullptr), e);
}

// n level-0 files over disjoint ranges.
std::vector<std::pair<uint8_t, FileMetaDataPtr>> level0_files(int n, uint64_t first_number = 100) {
  std::vector<std::pair<uint8_t, FileMetaDataPtr>> out;
  for (int i = 0; i < n; ++i) {
    out.emplace_back(0, file(first_number + i, fmt::format("a{:02}", i), fmt::format("a{:02}z", i)));
  }
  return out;
}

TEST(LevelTargetsTest, StaticAndDynamic) {
  struct Case {
    std::string name;
    bool dynamic;
    double multiplier;
    uint64_t level3_size;  // 0: level 3 empty
    std::vector<uint64_t> expect;
  };
  const std::vector<Case> cases = {
      {"static", false, 10, 50000, {100, 1000, 10000}},
      {"dynamic from level 3", true, 10, 50000, {500, 5000, 50000}},
      {"dynamic never below base", true, 10, 50, {100, 100, 100}},
      {"dynamic with empty levels", true, 10, 0, {100, 1000, 10000}},
      {"multiplier 1 counts as 10", true, 1.0, 50000, {500, 5000, 50000}},
  };
  for (const auto& c : cases) {
    LevelCompactionStrategy s;
    s.max_level_sizes = {100, 1000, 10000};
    s.level_compaction_dynamic_size = c.dynamic;
    s.level_multiplier = c.multiplier;
    auto v = c.level3_size ? version_of({{3, file(1, "a", "b", c.level3_size)}}) : version_of({});
    EXPECT_EQ(s.level_targets(*v), c.expect) << c.name;
  }
}

TEST(LevelPickerTest, ScoresChooseTheLevelUnderMostPressure) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint8_t, FileMetaDataPtr>> files;
    std::optional<int> expect_level;
  };
  auto with = [](std::vector<std::pair<uint8_t, FileMetaDataPtr>> a, std::vector<std::pair<uint8_t, FileMetaDataPtr>> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"three level-0 files: below trigger 4", level0_files(3), std::nullopt},
      {"four level-0 files: score 1.0", level0_files(4), 0},
      {"level 1 (3.0) beats level 0 (2.0)", with(level0_files(8), {{1, file(1, "b", "c", 300)}}), 1},
      {"level 1 exactly at target", {{1, file(1, "b", "c", 100)}}, std::nullopt},
      {"equal scores: the lower level", {{2, file(1, "b", "c", 2000)}, {3, file(2, "b", "c", 20000)}}, 2},
      {"graph files do not score", {{1, file(1, "b", "c", 300, FileType::GraphSst)}}, std::nullopt},
  };
  LevelCompactionStrategy s;
  s.max_level_sizes = {100, 1000, 10000};
  s.level0_file_num_compaction_trigger = 4;
  for (const auto& c : cases) {
    auto best = s.best_level(*version_of(c.files), {}, std::nullopt, std::nullopt);
    EXPECT_EQ(best ? std::optional<int>(best->first) : std::nullopt, c.expect_level) << c.name;
  }
  // Registered inputs are not eligible: four level-0 files minus one.
  auto v = version_of(level0_files(4));
  EXPECT_FALSE(s.best_level(*v, {100}, std::nullopt, std::nullopt));
  // A level-0 plan takes every eligible level-0 file.
  auto plan = s.pick_from(v, 1, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->upper_files.size(), 4u);
  EXPECT_EQ(plan->output_level, 1u);
}

TEST(LevelPickerTest, NoSecondLevel0PlanWhileLevel0IsCompacting) {
  LevelCompactionStrategy s;
  s.max_level_sizes = {100, 1000, 10000};
  s.level0_file_num_compaction_trigger = 4;
  // Six level-0 tables, five of them free: enough for the trigger, but a
  // second level-0 plan could install newer rows below older ones.
  auto files = level0_files(6);
  auto v = version_of(files);
  EXPECT_FALSE(s.best_level(*v, {100}, std::nullopt, std::nullopt)) << "a registered level-0 table";
  files[2].second->being_compacted->store(true);
  EXPECT_FALSE(s.best_level(*version_of(files), {}, std::nullopt, std::nullopt)) << "a flagged level-0 table";
  files[2].second->being_compacted->store(false);
  auto best = s.best_level(*version_of(files), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->first, 0);
  EXPECT_EQ(best->second.size(), 6u);
}

TEST(LevelPickerTest, RangeLimitedLevel0PlanTakesOverlappingTables) {
  LevelCompactionStrategy s;
  s.max_level_sizes = {100, 1000, 10000};
  s.level0_file_num_compaction_trigger = 2;
  // Only table 1 ("c".."m") overlaps the range [b, d); table 3 ("k".."z")
  // overlaps table 1 and table 4 ("n".."o") overlaps table 3: left behind,
  // either could shadow rows that the plan moves down. Table 5 stays.
  auto v = version_of({{0, file(1, "c", "m")}, {0, file(3, "k", "z")}, {0, file(4, "n", "o")},
                       {0, file(5, "0", "1")}});
  auto best = s.best_level(*v, {}, ikey("b"), ikey("d"));
  ASSERT_TRUE(best);
  EXPECT_EQ(best->first, 0);
  auto picked = numbers(best->second);
  std::sort(picked.begin(), picked.end());
  EXPECT_EQ(picked, (std::vector<uint64_t>{1, 3, 4}));
}

TEST(LevelPickerTest, BoundsLimitEligibleFiles) {
  auto f = file(1, "m", "p");
  EXPECT_FALSE(LevelCompactionStrategy::file_in_range(*f, ikey("q"), std::nullopt));
  EXPECT_TRUE(LevelCompactionStrategy::file_in_range(*f, ikey("n"), std::nullopt));
  EXPECT_FALSE(LevelCompactionStrategy::file_in_range(*f, std::nullopt, ikey("a")));
  EXPECT_TRUE(LevelCompactionStrategy::file_in_range(*f, std::nullopt, ikey("n")));
}

TEST(LevelPickerTest, LowerLevelCapOfEight) {
  // Upper files of level 2 and 12 files of level 3 in their range.
  std::vector<std::pair<uint8_t, FileMetaDataPtr>> files;
  for (int i = 0; i < 12; ++i) files.emplace_back(3, file(100 + i, fmt::format("k{:02}a", i), fmt::format("k{:02}b", i)));
  auto within = file(1, "k00", "k05");  // ends before the 8th lower file's largest key
  auto beyond = file(2, "k06", "k11");
  files.emplace_back(2, within);
  files.emplace_back(2, beyond);
  LevelCompactionStrategy s;
  auto v = version_of(files);
  auto plan = s.build_plan(*v, 1, 2, {v->files(2)[0], v->files(2)[1]});
  ASSERT_TRUE(plan);
  EXPECT_EQ(numbers(plan->upper_files), (std::vector<uint64_t>{1}));
  EXPECT_EQ(plan->lower_files.size(), 8u);

  auto only_beyond = s.build_plan(*v, 1, 2, {v->files(2)[1], file(3, "k00", "k12")});
  ASSERT_TRUE(only_beyond);
  EXPECT_EQ(only_beyond->lower_files.size(), 12u) << "capping would drop every upper file";

  // A level-0 plan is never capped.
  std::vector<std::pair<uint8_t, FileMetaDataPtr>> l0 = {{0, file(50, "k00", "k12")}};
  for (int i = 0; i < 12; ++i) l0.emplace_back(1, file(100 + i, fmt::format("k{:02}a", i), fmt::format("k{:02}b", i)));
  auto v0 = version_of(l0);
  auto plan0 = s.build_plan(*v0, 1, 0, v0->files(0));
  ASSERT_TRUE(plan0);
  EXPECT_EQ(plan0->lower_files.size(), 12u);
}

TEST(LevelPickerTest, BusyLowerFileMakesTheSeedFail) {
  auto big = file(1, "a", "c", 400);
  auto small = file(2, "x", "y", 300);
  auto lower_busy = file(10, "a", "b");
  auto lower_free = file(11, "x", "x");
  lower_busy->being_compacted->store(true);
  LevelCompactionStrategy s;
  s.max_level_sizes = {100};
  auto v = version_of({{1, big}, {1, small}, {2, lower_busy}, {2, lower_free}});
  auto plan = s.pick_from(v, 1, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(numbers(plan->upper_files), (std::vector<uint64_t>{2})) << "the next-largest seed";
  EXPECT_EQ(numbers(plan->lower_files), (std::vector<uint64_t>{11}));
}

TEST(LevelPickerTest, SeedExpandsOverOverlappingFilesOfItsLevel) {
  // Level 0 files overlap; on level 1 a seed expands over overlapping files.
  auto a = file(1, "a", "f", 500);
  auto b = file(2, "e", "h", 100);
  auto c = file(3, "g", "k", 100);
  auto d = file(4, "x", "z", 100);
  LevelCompactionStrategy s;
  s.max_level_sizes = {100};
  // Level 1 files must not overlap in a real tree, but the expansion rule is
  // about ranges; give it a chain a-b-c.
  auto v = version_of({{1, a}, {1, b}, {1, c}, {1, d}});
  auto plan = s.pick_from(v, 1, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan);
  auto ups = numbers(plan->upper_files);
  std::sort(ups.begin(), ups.end());
  EXPECT_EQ(ups, (std::vector<uint64_t>{1, 2, 3}));
}

TEST(LevelPickerTest, LastLevelUnderPressureGivesNothing) {
  LevelCompactionStrategy s;
  s.max_level_sizes = {1, 1, 1, 1, 1, 1};
  s.small_sweep_file_bytes = 1000;
  auto v = version_of({{6, file(1, "a", "b", 10)}, {6, file(2, "c", "d", 10)}});
  EXPECT_FALSE(s.pick_from(v, 1, {}, std::nullopt, std::nullopt));
}

TEST(SmallFileRulesTest, WholeTreeMergeAndSweep) {
  LevelCompactionStrategy merge;
  merge.small_family_total_bytes = 1000;
  merge.small_family_file_num = 2;
  auto v = version_of({{1, file(1, "a", "b", 10)}, {2, file(2, "c", "d", 10)}});
  auto plan = merge.pick_from(v, 1, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->upper_level, 1u);
  EXPECT_EQ(numbers(plan->upper_files), (std::vector<uint64_t>{1}));

  LevelCompactionStrategy sweep;
  sweep.small_sweep_file_bytes = 50;
  // Three small level-0 files, one of them busy: no plan at all.
  auto busy = file(3, "c", "d", 10);
  auto v0 = version_of({{0, file(1, "a", "b", 10)}, {0, file(2, "b", "c", 10)}, {0, busy}, {1, file(9, "x", "y", 10)}});
  EXPECT_FALSE(sweep.pick_from(v0, 1, {3}, std::nullopt, std::nullopt));
  // A level 1-5 file qualifies alone.
  auto v1 = version_of({{3, file(1, "a", "b", 10)}, {3, file(2, "c", "d", 500)}});
  auto p1 = sweep.pick_from(v1, 1, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(p1);
  EXPECT_EQ(numbers(p1->upper_files), (std::vector<uint64_t>{1}));
  // Level 6: runs of consecutive small files; a large file breaks a run, a
  // graph file does not.
  auto v6 = version_of({{6, file(1, "a", "a", 10)},
                        {6, file(2, "b", "b", 900)},
                        {6, file(3, "c", "c", 10)},
                        {6, file(4, "d", "d", 10, FileType::GraphSst)},
                        {6, file(5, "e", "e", 10)}});
  auto p6 = sweep.pick_from(v6, 1, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(p6);
  EXPECT_EQ(numbers(p6->upper_files), (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(p6->output_level, 6u);
  EXPECT_TRUE(p6->lower_files.empty());
}

class RegistryTest : public ::testing::Test {
 protected:
  quorvane::testing::TempDir dir{"compaction_registry"};
  std::shared_ptr<util::FileSystem> fs = util::default_file_system();
  DbPaths paths = DbPaths::for_directory(dir.str());
  std::shared_ptr<VersionSet> vs;

  void SetUp() override {
    auto r = VersionSet::recover(fs, paths, nullptr);
    ASSERT_TRUE(r);
    vs = *r;
    ASSERT_TRUE(vs->insert_cf(open_column_family(2, ColumnFamilyType::User, "other", nullptr, nullptr)));
    for (ColumnFamilyId cf : {1u, 2u}) {
      VersionEdit e;
      e.cf_id = cf;
      e.add_files.emplace_back(1, *file(cf * 100 + 1, "a", "f"));
      e.add_files.emplace_back(1, *file(cf * 100 + 2, "m", "p"));
      e.add_files.emplace_back(2, *file(cf * 100 + 3, "b", "n"));
      sst::FileMetaData g = *file(cf * 100 + 4, "a", "z", 10, FileType::GraphSst);
      e.add_files.emplace_back(3, g);
      sst::FileMetaData g2 = *file(cf * 100 + 5, "a", "z", 10, FileType::GraphSst);
      e.add_files.emplace_back(3, g2);
      ASSERT_TRUE(vs->log_and_apply({e}, false));
    }
  }
  FileMetaDataPtr at(ColumnFamilyId cf, int level, uint64_t number) {
    for (const auto& f : vs->cf_handle(cf)->files(level)) {
      if (f->file_number == number) return f;
    }
    return nullptr;
  }
  CompactionPlan plan(ColumnFamilyId cf, int level, LevelFiles upper, LevelFiles lower = {}) {
    CompactionPlan p;
    p.cf_id = cf;
    p.upper_level = level;
    p.lower_level = level + 1;
    p.output_level = level + 1;
    p.upper_files = std::move(upper);
    p.lower_files = std::move(lower);
    return p;
  }
};

TEST_F(RegistryTest, ConflictsByFileAndRange) {
  auto first = plan(1, 1, {at(1, 1, 101)}, {at(1, 2, 103)});
  ASSERT_TRUE(vs->try_register_compaction(first));
  EXPECT_TRUE(at(1, 1, 101)->is_being_compacted());
  EXPECT_TRUE(at(1, 2, 103)->is_being_compacted());
  // Shares file 103.
  EXPECT_FALSE(vs->try_register_compaction(plan(1, 2, {at(1, 2, 103)})));
  // Disjoint files, overlapping range (m..p meets b..n).
  EXPECT_FALSE(vs->try_register_compaction(plan(1, 1, {at(1, 1, 102)})));
  EXPECT_FALSE(at(1, 1, 102)->is_being_compacted()) << "a refusal sets no flag";
  // The same plan in another family is independent.
  EXPECT_TRUE(vs->try_register_compaction(plan(2, 1, {at(2, 1, 202)})));
  // All-graph plans never conflict by range; a shared number still refuses.
  auto graph = plan(1, 3, {at(1, 3, 104)});
  graph.lower_level = 3;
  ASSERT_TRUE(vs->try_register_compaction(graph));
  auto graph2 = plan(1, 3, {at(1, 3, 104), at(1, 3, 105)});
  graph2.lower_level = 3;
  EXPECT_FALSE(vs->try_register_compaction(graph2));
  EXPECT_EQ(vs->files_being_compacted(1), (std::unordered_set<uint64_t>{101, 103, 104}));
  // Empty plans are refused.
  EXPECT_FALSE(vs->try_register_compaction(plan(1, 1, {})));
}

TEST_F(RegistryTest, StalePlansAndFinishing) {
  auto moved = at(1, 1, 101);
  VersionEdit move;
  move.cf_id = 1;
  move.delete_file(1, 101);
  move.add_files.emplace_back(2, *moved);
  ASSERT_TRUE(vs->log_and_apply({move}, false));
  EXPECT_FALSE(vs->try_register_compaction(plan(1, 1, {moved}))) << "file 101 is no longer in L1";

  auto p = plan(1, 1, {at(1, 1, 102)}, {at(1, 2, 103)});
  ASSERT_TRUE(vs->try_register_compaction(p));
  auto reordered = plan(1, 1, {at(1, 2, 103)}, {at(1, 1, 102)});
  vs->finish_compaction(reordered);
  EXPECT_FALSE(at(1, 1, 102)->is_being_compacted()) << "flags are cleared";
  EXPECT_EQ(vs->files_being_compacted(1).size(), 2u) << "the entry stays: the order differs";
  EXPECT_EQ(vs->stale_compactions(std::chrono::seconds(0)).size(), 1u);
  EXPECT_TRUE(vs->stale_compactions(std::chrono::hours(1)).empty());

  EXPECT_FALSE(vs->force_finish_compaction(1, {999}));
  at(1, 1, 102)->being_compacted->store(true);
  EXPECT_TRUE(vs->force_finish_compaction(1, {102, 103}));
  EXPECT_FALSE(at(1, 1, 102)->is_being_compacted());
  EXPECT_TRUE(vs->files_being_compacted(1).empty());
}

TEST_F(RegistryTest, OrphanFlagsAndLiveFiles) {
  auto running = plan(1, 1, {at(1, 1, 102)});
  ASSERT_TRUE(vs->try_register_compaction(running));
  at(1, 1, 101)->being_compacted->store(true);  // an orphaned flag
  EXPECT_EQ(vs->clear_orphaned_compaction_flags(1), 1u);
  EXPECT_TRUE(at(1, 1, 102)->is_being_compacted());
  EXPECT_FALSE(at(1, 1, 101)->is_being_compacted());
  EXPECT_EQ(vs->clear_orphaned_compaction_flags(77), 0u);

  // A running compaction's inputs stay live after they left the version.
  VersionEdit remove;
  remove.cf_id = 1;
  remove.delete_file(1, 102);
  ASSERT_TRUE(vs->log_and_apply({remove}, false));
  auto live = vs->live_file_numbers();
  EXPECT_TRUE(live.contains(102));
  EXPECT_TRUE(live.contains(201));
  EXPECT_EQ(live.size(), 10u);
}

TEST_F(RegistryTest, PickThroughTheVersionSetSkipsRegisteredFiles) {
  LevelCompactionStrategy s;
  s.max_level_sizes = {100, 10000};
  auto p = s.pick(*vs, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->upper_level, 1u);
  ASSERT_TRUE(vs->try_register_compaction(*p));
  EXPECT_FALSE(s.pick(*vs, 77)) << "unknown family";
}

}  // namespace
}  // namespace quorvane::engine::version
