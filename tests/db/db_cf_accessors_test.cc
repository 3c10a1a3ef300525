// Per-family statistics, family directories and value-log
// upkeep as the open database serves them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/shard/vlog.h"
#include "engine/shard/vlog_registry.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

class DbCfAccessorsTest : public DbFixture {};

TEST_F(DbCfAccessorsTest, ScanStatsCountMemtablesAndTablesPerFamily) {
  open();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(db->put(1, fmt::format("k{:02}", i), "value"));
  ASSERT_TRUE(db->flush(1));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db->put(1, fmt::format("m{}", i), "value"));
  ASSERT_TRUE(db->merge(2, "x", "a"));

  auto stats = db->cf_scan_stats();
  auto families = db->durable_versions()->column_families();
  ASSERT_EQ(stats.size(), families.size());
  for (size_t i = 0; i < stats.size(); ++i) EXPECT_EQ(stats[i].cf_id, families[i]->id) << i;
  auto of = [&](ColumnFamilyId id) {
    for (const auto& s : stats) {
      if (s.cf_id == id) return s;
    }
    ADD_FAILURE() << "no record for " << id;
    return cf::CfScanStats{};
  };
  const auto one = of(1);
  EXPECT_EQ(one.sst_file_count, 1u);
  EXPECT_EQ(one.sst_entry_count, 40u);
  EXPECT_GT(one.sst_total_bytes, 0u);
  EXPECT_EQ(one.memtable_entry_count, 5u);
  const auto two = of(2);
  EXPECT_EQ(two.sst_file_count, 0u);
  EXPECT_EQ(two.memtable_entry_count, 1u);
  EXPECT_EQ(of(3).cf_type, 2u);

  // A second flush shows up in the next call.
  ASSERT_TRUE(db->flush(1));
  EXPECT_EQ(db->cf_scan_stats().size(), stats.size());
  for (const auto& s : db->cf_scan_stats()) {
    if (s.cf_id == 1) {
      EXPECT_EQ(s.sst_file_count, 2u);
      EXPECT_EQ(s.sst_entry_count, 45u);
    }
  }
}

TEST_F(DbCfAccessorsTest, FamilyDirectories) {
  open();
  const std::string sst = options.path + "/sst";
  auto user = db->cf_dir(1);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(*user, sst);
  auto graph = db->cf_dir(3);
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(*graph, sst + "/cf-000003");
  EXPECT_TRUE(fault->exists(*graph).value_or(false));
  auto unknown = db->cf_dir(77);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, DbErrorKind::UnknownColumnFamily);
}

TEST_F(DbCfAccessorsTest, ValueLogsFoundOnDiskAreRegisteredSyncedAndCollected) {
  open();
  auto dir = db->cf_dir(3);
  ASSERT_TRUE(dir.has_value());
  const std::string log_dir = engine::shard::vlog_dir(*dir, std::nullopt);
  {
    auto log = engine::shard::Vlog::open(log_dir, fault);
    ASSERT_TRUE(log.has_value());
    ASSERT_TRUE((*log)->append(7, 1, std::string(64, 'v')).has_value());
    ASSERT_TRUE((*log)->sync().has_value());
  }
  auto& registry = db->vlog_registry();
  EXPECT_EQ(engine::shard::Vlog::registry_get(registry, 3, std::nullopt), nullptr);
  EXPECT_EQ(db->vlog_gc_tick(0), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(engine::shard::Vlog::registry_get(registry, 3, std::nullopt), nullptr) << "a zero budget did work";

  // Nothing is dead yet: the tick registers the log and reclaims nothing.
  EXPECT_EQ(db->vlog_gc_tick(4), (std::pair<uint64_t, uint64_t>{0, 0}));
  auto registered = engine::shard::Vlog::registry_get(registry, 3, std::nullopt);
  ASSERT_NE(registered, nullptr);
  EXPECT_TRUE(registered->is_live(7, 1));

  // A new record is unsynced until the family's logs are synced.
  ASSERT_TRUE(registered->append(8, 1, std::string(64, 'w')).has_value());
  EXPECT_TRUE(registered->oldest_unsynced_generation().has_value());
  ASSERT_TRUE(db->sync_cf_vlogs(3));
  EXPECT_FALSE(registered->oldest_unsynced_generation().has_value());
  EXPECT_EQ(db->sync_vlogs(), 0u);
}

}  // namespace
}  // namespace quorvane::db
