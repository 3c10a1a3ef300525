// The flush command on an open database's flush pool, and the accessors
// background work and the node's statistics use: family directory names and
// the table files registered checkpoints pin.
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

class DbBackgroundFlushTest : public DbFixture {};
class DbBackgroundAccessorsTest : public DbFixture {};

TEST_F(DbBackgroundFlushTest, AFailedBackgroundFlushIsLoggedAsAFlushError) {
  options.write_buffer_size = 4 << 10;
  open();
  fault->inject({.op = util::FaultOp::Open, .path_contains = ".sst", .times = util::kForever});
  ::testing::internal::CaptureStderr();
  // Enough rows for at least one memtable switch, which queues a flush job.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(db->put(1, fmt::format("key{:04}", i), std::string(64, 'x')));
  }
  // Close runs every queued flush before the pool stops.
  ASSERT_TRUE(db->close());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Flush error: Io("), std::string::npos) << err;
}

TEST_F(DbBackgroundAccessorsTest, DirectoryNamesAndCheckpointPins) {
  open();
  EXPECT_EQ(db->cf_dir_name(3), "cf-000003") << "graph family";
  EXPECT_EQ(db->cf_dir_name(1), std::nullopt) << "key-value family";
  EXPECT_EQ(db->cf_dir_name(77), std::nullopt) << "unknown id";

  EXPECT_TRUE(db->checkpoint_pinned_files().empty()) << "no checkpoint registered";
  auto a = db->checkpoint_pins().add({4, 9});
  auto b = db->checkpoint_pins().add({9, 12});
  EXPECT_EQ(db->checkpoint_pinned_files(), (std::set<uint64_t>{4, 9, 12}));
  db->checkpoint_pins().release(a);
  EXPECT_EQ(db->checkpoint_pinned_files(), (std::set<uint64_t>{9, 12}));
  db->checkpoint_pins().release(b);
  EXPECT_TRUE(db->checkpoint_pinned_files().empty());
}

}  // namespace
}  // namespace quorvane::db
