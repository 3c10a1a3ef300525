// The flushed index: stamps of the shard in the memtables, flush evidence,
// unstamped data, the floor after installs, and the background flush.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "metrics/registry.h"
#include "raft/sm/db_sm.h"

namespace quorvane::raft::sm {
namespace {

using engine::batch::WriteBatch;

class FlushedIndexTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    open();
  }
  std::shared_ptr<DbSM> make_sm(uint64_t shard, std::vector<ColumnFamilyId> cfs,
                                std::shared_ptr<util::BlockingPool> pool = nullptr) {
    auto range = std::make_shared<ShardRangeCell>();
    range->range.shard_id = shard;
    auto m = std::make_shared<DbSM>(db, std::move(pool));
    m->with_range(range).with_cf_ids(cfs);
    return m;
  }
  void apply_put(DbSM& m, uint64_t index, ColumnFamilyId cf, std::string key) {
    WriteBatch b;
    b.put(cf, key, "v");
    ASSERT_EQ(m.apply_entry(b.encode(), index).kind, ApplyResult::Kind::Applied);
  }
};

TEST_F(FlushedIndexTest, NothingKnownGivesNone) {
  EXPECT_FALSE(flushed_index(*db, {}, 10, 7));
  EXPECT_FALSE(flushed_index(*db, {77, 78}, 10, 7)) << "families unknown to the database are skipped";
  EXPECT_FALSE(flushed_index(*db, {1}, 10, 0)) << "shard 0 with nothing buffered";
  EXPECT_FALSE(make_sm(7, {})->flushed_index());
}

TEST_F(FlushedIndexTest, OldestStampBoundsTheFloor) {
  auto m = make_sm(7, {1, 2});
  apply_put(*m, 1, 1, "a");
  EXPECT_EQ(m->flushed_index(), 0u) << "oldest stamp 1 gives 0";
  apply_put(*m, 2, 2, "b");
  apply_put(*m, 3, 1, "c");
  EXPECT_EQ(m->flushed_index(), 0u);
  ASSERT_TRUE(db->flush(1));
  EXPECT_EQ(m->flushed_index(), 1u) << "family 2 still holds index 2 unflushed";
  ASSERT_TRUE(db->flush(2));
  EXPECT_FALSE(m->flushed_index()) << "nothing buffered: no floor to prove";
  apply_put(*m, 9, 2, "d");
  EXPECT_EQ(m->flushed_index(), 8u);
  EXPECT_EQ(m->flush_handle()->flushed_index(9), 8u);
  // Another shard's stamps do not pin this one.
  auto other = make_sm(8, {2});
  EXPECT_FALSE(other->flushed_index());
}

TEST_F(FlushedIndexTest, FloorRaisesAKnownIndexOnly) {
  auto m = make_sm(7, {1});
  EXPECT_FALSE(m->flushed_index_with_floor());
  m->set_flushed_index_floor(50);
  EXPECT_FALSE(m->flushed_index_with_floor()) << "unknown stays unknown";
  apply_put(*m, 51, 1, "a");
  EXPECT_EQ(m->flushed_index(), 50u);
  apply_put(*m, 52, 1, "b");
  m->set_flushed_index_floor(60);
  EXPECT_EQ(m->flushed_index_with_floor(), 60u);
}

TEST_F(FlushedIndexTest, UnstampedBytesClampToTheWatermark) {
  auto m = make_sm(7, {1, 2});
  EXPECT_FALSE(m->has_unstamped_buffered_bytes());
  ASSERT_TRUE(db->put(1, "local", "write"));  // a write no shard stamped
  EXPECT_TRUE(m->has_unstamped_buffered_bytes());
  auto* family = metrics::default_registry().find("quorvane_raft_unattributed_buffered_bytes_total");
  const uint64_t counted = family ? family->counter({"1"}).value() : 0;
  EXPECT_EQ(m->flushed_index(), 0u) << "no watermark yet: 0, not none";
  family = metrics::default_registry().find("quorvane_raft_unattributed_buffered_bytes_total");
  ASSERT_NE(family, nullptr);
  EXPECT_EQ(family->counter({"1"}).value(), counted + 1) << "each detection is counted for its family";
  ASSERT_TRUE(persist_flush_evidence(*db, {1, 2}, 7, 40));
  ASSERT_TRUE(persist_flush_evidence(*db, {2}, 7, 45));
  EXPECT_EQ(m->flushed_index(), 40u) << "the smallest watermark of the known families";
  // Shard 0 has no stamps to read: the memtables' log position bounds it.
  const uint64_t log = db->memtables().cf_memtables(1)->active->log_number();
  EXPECT_EQ(flushed_index(*db, {1}, 0, 0), log == 0 ? 0 : log - 1);
}

TEST_F(FlushedIndexTest, ForceFlushEmptiesTheShardsMemtables) {
  auto pool = std::make_shared<util::BlockingPool>("flush-test", 1);
  auto m = make_sm(7, {1}, pool);
  apply_put(*m, 1, 1, "a");
  apply_put(*m, 2, 1, "b");
  ASSERT_EQ(m->flushed_index(), 0u);
  m->force_flush();
  pool->shutdown();  // lets the queued job finish
  EXPECT_FALSE(m->flushed_index());
  EXPECT_EQ(db->durable_versions()->flush_evidence(1, 7), 2u) << "the flush records the shard's highest index";
  EXPECT_EQ(get(1, "a"), "v");
}

}  // namespace
}  // namespace quorvane::raft::sm
