// Log segments leave the disk once every row they hold is in a table file:
// this run's segments after the flush that covers them, and segments of
// earlier runs once the MANIFEST's minimum log number has passed them.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/wal/wal_rotation.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

class DbWalCleanupTest : public DbFixture {
 protected:
  std::vector<uint64_t> segments() {
    std::vector<uint64_t> out;
    auto names = fault->list_dir(options.path + "/wal");
    EXPECT_TRUE(names.has_value());
    if (!names) return out;
    for (const auto& n : *names) {
      if (auto number = engine::wal::parse_wal_file_name(n)) out.push_back(*number);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void write_rows(ColumnFamilyId cf, int n, std::string_view tag) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(db->put(cf, fmt::format("{}{:03}", tag, i), fmt::format("{}-value-{}", tag, i)));
    }
  }
  void expect_rows(ColumnFamilyId cf, int n, std::string_view tag) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(get(cf, fmt::format("{}{:03}", tag, i)), fmt::format("{}-value-{}", tag, i)) << tag << i;
    }
  }
};

TEST_F(DbWalCleanupTest, EarlierRunSegmentsGoOnlyOnceEveryFamilyFlushedTheirRows) {
  open();
  write_rows(1, 50, "a");
  write_rows(2, 50, "b");
  ASSERT_TRUE(db->close());
  const auto first_run = segments();
  ASSERT_FALSE(first_run.empty());

  open();  // replays the first run's rows into the memtables
  expect_rows(1, 50, "a");
  expect_rows(2, 50, "b");
  const auto reopened = segments();
  for (uint64_t n : first_run) {
    EXPECT_TRUE(std::find(reopened.begin(), reopened.end(), n) != reopened.end()) << n;
  }

  // Family 2 still needs the old segments.
  ASSERT_TRUE(db->flush(1));
  auto after_one = segments();
  EXPECT_TRUE(std::find(after_one.begin(), after_one.end(), first_run.front()) != after_one.end())
      << "a segment holding unflushed rows of family 2 was deleted";

  ASSERT_TRUE(db->flush(2));
  auto after_both = segments();
  for (uint64_t n : first_run) {
    EXPECT_TRUE(std::find(after_both.begin(), after_both.end(), n) == after_both.end()) << "segment " << n << " kept";
  }

  ASSERT_TRUE(db->close());
  open();
  expect_rows(1, 50, "a");
  expect_rows(2, 50, "b");
}

TEST_F(DbWalCleanupTest, ThisRunsSegmentsDoNotPileUpAcrossFlushes) {
  open();
  for (int round = 0; round < 8; ++round) {
    write_rows(1, 20, fmt::format("r{}-", round));
    ASSERT_TRUE(db->flush(1));
  }
  // The current segment and the one prepared ahead, plus at most one that
  // is being retired: never one per flush.
  EXPECT_LE(segments().size(), 3u);
  ASSERT_TRUE(db->close());
  open();
  for (int round = 0; round < 8; ++round) expect_rows(1, 20, fmt::format("r{}-", round));
}

TEST_F(DbWalCleanupTest, SegmentsAlreadyBelowTheMinimumGoAtOpen) {
  open();
  write_rows(1, 30, "x");
  ASSERT_TRUE(db->flush(1));
  const uint64_t min_log = db->durable_versions()->min_log_number();
  ASSERT_GT(min_log, 1u);
  ASSERT_TRUE(db->close());
  // A stray segment numbered below the minimum (left by a crash between the
  // MANIFEST edit and the delete).
  const std::string stray = options.path + "/wal/" + engine::wal::wal_file_name(min_log - 1);
  ASSERT_TRUE(util::atomic_write_file(*fault, stray, "not a log").has_value());
  open();
  auto now = segments();
  EXPECT_TRUE(std::find(now.begin(), now.end(), min_log - 1) == now.end());
  expect_rows(1, 30, "x");
}

}  // namespace
}  // namespace quorvane::db
