// A manual flush that fails leaves its memtable waiting; the next flush of
// the family must write it too, oldest first, so that no row is stranded in
// memory and no older row ends up in a newer table.
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "db/flush/flush_test_util.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

class DbFlushRetryTest : public DbFixture {};

TEST_F(DbFlushRetryTest, KeyValueFlushAfterAFailureWritesTheOlderMemtableFirst) {
  open();
  ASSERT_TRUE(db->put(1, "k", "old"));
  ASSERT_TRUE(db->put(1, "only-old", "1"));
  fault->inject({.op = util::FaultOp::Open, .path_contains = ".sst"});
  ASSERT_FALSE(db->flush(1).has_value());

  ASSERT_TRUE(db->put(1, "k", "new"));
  ASSERT_TRUE(db->flush(1));
  EXPECT_EQ(db->durable_versions()->cf_handle(1)->files(0).size(), 2u) << "both memtables in tables";
  EXPECT_EQ(get(1, "k"), "new");

  open();  // reopen: every row comes from tables and what the log still holds
  EXPECT_EQ(get(1, "k"), "new");
  EXPECT_EQ(get(1, "only-old"), "1");
}

TEST_F(DbFlushRetryTest, GraphFlushAfterAFailureTakesTheWaitingRowsAlong) {
  open();
  auto writer = std::make_shared<flush::testing::FakeGraphTableWriter>();
  db->install_graph_table_writer(writer);
  db->register_graph_flush_config("social", {.dim = 2});
  const std::string adj_a = std::string(1, '\x01') + "a";
  const std::string adj_b = std::string(1, '\x01') + "b";
  ASSERT_TRUE(db->put(3, adj_a, "first"));
  writer->fail = true;
  ASSERT_FALSE(db->flush(3).has_value());
  writer->fail = false;

  ASSERT_TRUE(db->put(3, adj_b, "second"));
  ASSERT_TRUE(db->flush(3));
  auto calls = writer->calls();
  ASSERT_EQ(calls.size(), 2u);
  // Rows arrive newest memtable first.
  EXPECT_EQ(calls[1].buckets, (flush::RoleBuckets{{0, {{"b", "second"}, {"a", "first"}}}}));
  EXPECT_EQ(db->graph_sst_paths(3).value().size(), 1u);
  EXPECT_EQ(db->memtables().cf_memtables(3)->flushing.size(), 0u);
}

}  // namespace
}  // namespace quorvane::db
