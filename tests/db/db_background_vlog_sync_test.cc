// The compaction tick's value-log sync on an open database: every store is
// synced even when one of them fails, and the failures are counted.
#include <string>

#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/shard/vlog.h"
#include "engine/shard/vlog_registry.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

class DbBackgroundVlogSyncTest : public DbFixture {};

TEST_F(DbBackgroundVlogSyncTest, PeriodicValueLogSyncSyncsEveryStoreAndCountsTheFailures) {
  open();
  auto dir = db->cf_dir(3);
  ASSERT_TRUE(dir.has_value());
  auto& registry = db->vlog_registry();
  auto first = engine::shard::Vlog::registry_open(registry, 3, std::nullopt, engine::shard::vlog_dir(*dir, std::nullopt));
  auto second = engine::shard::Vlog::registry_open(registry, 3, 0u, engine::shard::vlog_dir(*dir, 0u));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE((*first)->append(1, 1, std::string(16, 'a')).has_value());
  ASSERT_TRUE((*second)->append(2, 1, std::string(16, 'b')).has_value());

  // The store synced first fails; the other one must still be synced.
  fault->inject({.op = util::FaultOp::Sync, .path_contains = "/vlog/0/"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(db->sync_vlogs(), 1u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE((*first)->oldest_unsynced_generation().has_value()) << "its sync failed";
  EXPECT_FALSE((*second)->oldest_unsynced_generation().has_value()) << "a failed store stopped the others' sync";
  EXPECT_NE(err.find("[Vlog] sync-on-close failed:"), std::string::npos) << err;

  EXPECT_EQ(db->sync_vlogs(), 0u) << "the fault is spent";
  EXPECT_FALSE((*first)->oldest_unsynced_generation().has_value());
}

}  // namespace
}  // namespace quorvane::db
