#include "engine/version/compaction/executor.h"

#include <fstream>

#include <gtest/gtest.h>

#include "engine/version/compaction/compaction_fixture.h"
#include "util/fault_fs.h"

namespace quorvane::engine::version::compaction {
namespace {

using testing::CompactionFixture;
using testing::Entry;
using testing::with_expiry;

constexpr auto P = ValueType::Put;
constexpr auto D = ValueType::Delete;
constexpr auto M = ValueType::Merge;

std::vector<std::string> render(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(fmt::format("{}@{}:{}={}", e.user_key, e.seq, value_type_name(e.type), e.value));
  return out;
}

sst::FileMetaDataPtr testing_file(uint64_t number, const std::string& lo, const std::string& hi) {
  auto f = std::make_shared<sst::FileMetaData>();
  f->file_number = number;
  f->smallest_key = make_internal_key(lo, 9, ValueType::Put);
  f->largest_key = make_internal_key(hi, 1, ValueType::Put);
  return f;
}

CompactionPlan plan_of(LevelFiles upper, LevelFiles lower, uint64_t upper_level = 0, uint64_t lower_level = 1) {
  CompactionPlan p;
  p.upper_files = std::move(upper);
  p.lower_files = std::move(lower);
  p.upper_level = upper_level;
  p.lower_level = lower_level;
  p.output_level = lower_level;
  p.cf_id = 1;
  return p;
}

TEST(CompactionExecutorTest, BaseLevelAndSnapshotsDecideWhatSurvives) {
  struct Case {
    std::string name;
    std::vector<Entry> upper, lower;
    bool deeper_file;  // a level-2 file covering every key: not the base level
    std::vector<uint64_t> snapshots;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"puts at base, no snapshot: one put at seq 0", {{"a", 9, P, "new"}}, {{"a", 7, P, "old"}}, false, {},
       {"a@0:Put=new"}},
      {"puts off base: both kept", {{"a", 9, P, "new"}}, {{"a", 7, P, "old"}}, true, {},
       {"a@9:Put=new", "a@7:Put=old"}},
      {"snapshot keeps the older put", {{"a", 9, P, "new"}}, {{"a", 7, P, "old"}}, false, {8},
       {"a@9:Put=new", "a@7:Put=old"}},
      {"delete at base removes the key", {{"a", 9, D, ""}, {"b", 3, P, "x"}}, {{"a", 7, P, "old"}}, false, {},
       {"b@0:Put=x"}},
      {"delete below the oldest snapshot vanishes", {{"a", 5, D, ""}}, {{"a", 4, P, "old"}}, false, {8}, {}},
      {"delete above the snapshot stays with what it sees", {{"a", 9, D, ""}}, {{"a", 4, P, "old"}}, false, {8},
       {"a@9:Delete=", "a@4:Put=old"}},
      {"operands over a delete keep the tombstone off base",
       {{"a", 9, M, with_expiry(0, "m")}, {"a", 8, D, ""}}, {{"a", 4, P, "old"}}, true, {},
       {"a@9:Merge=" + with_expiry(0, "m"), "a@8:Delete=", "a@4:Put=old"}},
      {"operands over a delete at base drop the rest",
       {{"a", 9, M, with_expiry(0, "m")}, {"a", 8, D, ""}}, {{"a", 4, P, "old"}}, false, {},
       {"a@9:Merge=" + with_expiry(0, "m")}},
      {"operands fold into the put", {{"a", 9, M, with_expiry(0, "y")}, {"a", 8, M, with_expiry(0, "x")}},
       {{"a", 4, P, "v"}}, false, {}, {"a@0:Put=v+x+y"}},
  };
  for (const auto& c : cases) {
    CompactionFixture fx("cexec_rules");
    auto upper = fx.write_table(c.upper);
    auto lower = fx.write_table(c.lower);
    std::map<int, LevelFiles> levels{{0, {upper}}, {1, {lower}}};
    if (c.deeper_file) {
      auto deep = std::make_shared<sst::FileMetaData>();
      deep->file_number = 999;
      deep->smallest_key = make_internal_key("", 1, P);
      deep->largest_key = make_internal_key("zzzz", 1, P);
      levels[2] = {deep};
    }
    fx.install_levels(levels);
    for (uint64_t s : c.snapshots) fx.snapshots->acquire(s);
    auto result = fx.executor().run_level_compaction(plan_of({upper}, {lower}));
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().to_string();
    EXPECT_EQ(render(fx.read_all(result->new_files)), c.expected) << c.name;
    EXPECT_TRUE(result->trivially_moved.empty());
    ASSERT_EQ(result->removed_files.size(), 2u);
    EXPECT_EQ(result->removed_files.at(0), LevelFiles{upper});
    EXPECT_EQ(result->removed_files.at(1), LevelFiles{lower});
    if (c.expected.empty()) {
      EXPECT_TRUE(result->new_files.empty()) << c.name;
      // Nothing but the two inputs remains: the empty output was abandoned.
      EXPECT_EQ(fx.files_on_disk().size(), 2u) << c.name;
    }
  }
}

TEST(CompactionExecutorTest, TrivialMoveDoesNoIo) {
  CompactionFixture fx("cexec_move");
  auto file = fx.write_table({{"a", 1, P, "v"}});
  const uint64_t counter_before = fx.next_file.load();
  auto plan = plan_of({file}, {}, 2, 3);
  auto result = fx.executor().run_level_compaction(plan);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->new_files, LevelFiles{file});
  EXPECT_EQ(result->trivially_moved, std::vector<uint64_t>{file->file_number});
  ASSERT_EQ(result->removed_files.size(), 1u);
  EXPECT_EQ(result->removed_files.at(2), LevelFiles{file});
  EXPECT_EQ(fx.next_file.load(), counter_before);
  EXPECT_EQ(fx.files_on_disk().size(), 1u);
}

TEST(CompactionExecutorTest, EmptyUpperListStillReportsItsLevel) {
  CompactionFixture fx("cexec_empty_upper");
  auto a = fx.write_table({{"a", 1, P, "v"}});
  auto b = fx.write_table({{"b", 2, P, "w"}});
  auto result = fx.executor().run_level_compaction(plan_of({}, {a, b}, 1, 2));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->removed_files.at(1).empty());
  EXPECT_EQ(result->removed_files.at(2).size(), 2u);
  EXPECT_EQ(render(fx.read_all(result->new_files)), (std::vector<std::string>{"a@0:Put=v", "b@0:Put=w"}));
}

TEST(CompactionExecutorTest, DamagedInputFailsAndKeepsInputs) {
  CompactionFixture fx("cexec_damaged");
  std::vector<Entry> many;
  for (int i = 0; i < 200; ++i) many.push_back({fmt::format("key{:04}", i), uint64_t(i + 1), P, "value"});
  auto upper = fx.write_table({{"key0001", 500, P, "x"}});
  auto lower = fx.write_table(many);
  fx.job.target_file_size = 512;  // several outputs would be finished before the damage is met
  // Damage a block in the middle of the lower table.
  auto reader = sst::SstReader::open(*fx.fs, lower->file_number, fx.path_of(lower->file_number), fx.job.block_cache, nullptr);
  ASSERT_TRUE(reader.has_value());
  const std::string lower_path = fx.path_of(lower->file_number);
  const auto size_before = std::filesystem::file_size(lower_path);
  {
    std::fstream f(lower_path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size_before / 2));
    f.put('\x7f');
    f.put('\x01');
  }
  auto before = fx.files_on_disk();
  auto result = fx.executor().run_level_compaction(plan_of({upper}, {lower}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DbErrorKind::Corruption) << result.error().to_string();
  EXPECT_EQ(fx.files_on_disk(), before);  // inputs kept, no output left behind
  EXPECT_TRUE(std::filesystem::exists(fx.path_of(upper->file_number)));
}

TEST(CompactionExecutorTest, MissingInputIsNotFound) {
  CompactionFixture fx("cexec_missing");
  auto a = fx.write_table({{"a", 1, P, "v"}});
  auto b = fx.write_table({{"b", 1, P, "v"}});
  std::filesystem::remove(fx.path_of(b->file_number));
  auto result = fx.executor().run_level_compaction(plan_of({a}, {b}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DbErrorKind::Io);
  EXPECT_EQ(result.error().io_code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(result.error().message,
            fmt::format("compaction input SST {:06}.sst missing from disk (path={}), likely removed by a concurrent "
                        "compaction on a stale version snapshot",
                        b->file_number, fx.path_of(b->file_number)));
  EXPECT_EQ(fx.files_on_disk().size(), 1u);
}

TEST(CompactionExecutorTest, WriteFailureRemovesEveryOutput) {
  auto fault = std::make_shared<util::FaultFileSystem>(util::default_file_system());
  CompactionFixture fx("cexec_write_fail", fault);
  std::vector<Entry> upper_entries, lower_entries;
  for (int i = 0; i < 100; ++i) {
    upper_entries.push_back({fmt::format("k{:03}", i), uint64_t(1000 + i), P, std::string(40, 'u')});
    lower_entries.push_back({fmt::format("k{:03}", i), uint64_t(1 + i), P, std::string(40, 'l')});
  }
  auto upper = fx.write_table(upper_entries);
  auto lower = fx.write_table(lower_entries);
  fx.job.target_file_size = 1024;
  const auto before = fx.files_on_disk();
  // The third output's sync fails after two outputs were completed.
  fault->inject({.op = util::FaultOp::Sync, .path_contains = ".sst.tmp", .skip = 2});
  auto result = fx.executor().run_level_compaction(plan_of({upper}, {lower}));
  ASSERT_FALSE(result.has_value()) << result->new_files.size() << " outputs, faults left " << fault->pending_faults();
  EXPECT_EQ(result.error().kind, DbErrorKind::Io);
  EXPECT_EQ(fx.files_on_disk(), before);
}

TEST(CompactionExecutorTest, OutputsAreCutBetweenUserKeysOnly) {
  CompactionFixture fx("cexec_cut");
  fx.snapshots->acquire(50);  // keeps several versions of every key
  std::vector<Entry> upper_entries, lower_entries;
  for (int i = 0; i < 30; ++i) {
    const std::string key = fmt::format("k{:02}", i);
    upper_entries.push_back({key, uint64_t(100 + i), P, std::string(30, 'n')});
    upper_entries.push_back({key, uint64_t(60 + i), M, with_expiry(0, "op")});
    lower_entries.push_back({key, uint64_t(10 + i), P, std::string(30, 'o')});
  }
  auto upper = fx.write_table(upper_entries);
  auto lower = fx.write_table(lower_entries);
  fx.job.target_file_size = 100;
  auto result = fx.executor().run_level_compaction(plan_of({upper}, {lower}));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_GT(result->new_files.size(), 3u);
  for (size_t i = 1; i < result->new_files.size(); ++i) {
    EXPECT_LT(result->new_files[i - 1]->largest_user_key(), result->new_files[i]->smallest_user_key());
  }
  auto all = fx.read_all(result->new_files);
  // Per key: the newest put, then the operand and the old put, which the
  // snapshot at 50 keeps apart.
  EXPECT_EQ(all.size(), 90u);
}

TEST(CompactionExecutorTest, BoundariesFollowTheFileBounds) {
  auto f = [](uint64_t n, std::string lo, std::string hi) { return testing_file(n, lo, hi); };
  struct Case {
    std::string name;
    LevelFiles upper, lower;
    uint64_t max_sub;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"V=10 M=4: positions 2,4,6",
       {},
       {f(1, "a", "b"), f(2, "c", "d"), f(3, "e", "f"), f(4, "g", "h"), f(5, "i", "j")},
       4,
       {"c", "e", "g"}},
      {"V=3 M=8: positions 1,2", {}, {f(1, "a", "b"), f(2, "b", "c")}, 8, {"b", "c"}},
      {"V=2 M=4: the larger key", {}, {f(1, "a", "b")}, 4, {"b"}},
      {"one distinct lower key: upper keys added", {f(1, "m", "z")}, {f(2, "q", "q")}, 2, {"q"}},
      {"no lower files: upper keys", {f(1, "a", "c"), f(2, "d", "f")}, {}, 2, {"d"}},
      {"one key only: no split", {}, {f(1, "a", "a")}, 4, {}},
  };
  for (const auto& c : cases) {
    CompactionPlan p;
    p.upper_files = c.upper;
    p.lower_files = c.lower;
    EXPECT_EQ(subcompaction_boundaries(p, c.max_sub), c.expected) << c.name;
  }
}

TEST(CompactionExecutorTest, SubcompactionsEqualOnePass) {
  std::vector<Entry> a, b, c;
  for (int i = 0; i < 90; ++i) {
    const std::string key = fmt::format("k{:03}", i);
    (i % 3 == 0 ? a : i % 3 == 1 ? b : c).push_back({key, uint64_t(200 + i), M, with_expiry(0, "m")});
    c.push_back({key, uint64_t(1 + i), P, "base" + std::to_string(i)});
  }
  std::vector<std::string> expected;
  for (uint64_t max_sub : {1, 4}) {
    CompactionFixture fx("cexec_sub");
    auto fa = fx.write_table(a);
    auto fb = fx.write_table(b);
    auto fc = fx.write_table(c);
    fx.job.max_subcompactions = max_sub;
    fx.job.target_file_size = 64;
    auto result = fx.executor().run_level_compaction(plan_of({fa, fb}, {fc}));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    auto got = render(fx.read_all(result->new_files));
    EXPECT_EQ(got.size(), 90u);
    if (max_sub == 1) {
      expected = got;
    } else {
      EXPECT_EQ(got, expected);
    }
  }
}

}  // namespace
}  // namespace quorvane::engine::version::compaction
