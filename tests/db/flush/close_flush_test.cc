#include <gtest/gtest.h>

#include "flush_test_util.h"

namespace quorvane::db::flush::testing {
namespace {

constexpr ColumnFamilyId kOrders = 10;
constexpr ColumnFamilyId kCustomers = 11;
constexpr ColumnFamilyId kPeople = 12;

struct Closer {
  std::atomic<bool> closed{false};
  int close_calls = 0;
  int vlog_syncs = 0;
  CloseSteps steps() {
    return CloseSteps{&closed,
                      [this] {
                        ++vlog_syncs;
                        return std::pair<uint64_t, uint64_t>{1, 1};
                      },
                      [this] {
                        ++close_calls;
                        closed = true;
                      }};
  }
};

// Close flushes the active memtable of every family holding data, then the
// value logs are synced and the database closed; a second close does nothing.
TEST(CloseFlushTest, FlushesEveryFamilyOnceAndClosesOnce) {
  FlushDb db;
  db.add_cf(kOrders, "orders");
  db.add_cf(kCustomers, "customers");
  db.add_cf(kPeople, "g:people", ColumnFamilyType::Graph);
  db.put(kOrders, "a", "1");
  db.put(kPeople, std::string("\x02n", 2), "row");
  db.put(kCustomers, "c", "1");
  auto waiting = db.freeze(kCustomers);  // frozen data, empty active: left alone
  Closer closer;
  flush_before_close(*db.flusher, closer.steps());
  EXPECT_EQ(db.versions->cf_handle(kOrders)->files(0).size(), 1u);
  EXPECT_EQ(db.versions->cf_handle(kPeople)->files(0).size(), 1u);
  EXPECT_TRUE(db.versions->cf_handle(kCustomers)->files(0).empty());
  EXPECT_EQ(db.unflushed(kCustomers), 1u);
  EXPECT_FALSE(db.flusher->close_flush_switch().load());
  EXPECT_EQ(closer.vlog_syncs, 1);
  EXPECT_EQ(closer.close_calls, 1);

  db.put(kOrders, "b", "2");
  const size_t records = db.manifest_records().size();
  flush_before_close(*db.flusher, closer.steps());
  EXPECT_EQ(closer.close_calls, 1);
  EXPECT_EQ(closer.vlog_syncs, 1);
  EXPECT_EQ(db.manifest_records().size(), records);
  EXPECT_EQ(db.memtables->cf_memtables(kOrders)->active->entry_count(), 1u);
}

// A failed flush at close ends the visit but not the close: the value logs
// are synced and close runs; the switch stays set so nothing new is queued.
TEST(CloseFlushTest, FailureStopsTheVisitButNotTheClose) {
  FlushDb db;
  db.add_cf(kOrders, "orders");
  db.add_cf(kCustomers, "customers");
  db.put(kOrders, "a", "1");
  db.put(kCustomers, "b", "2");
  db.fs->inject({.op = util::FaultOp::Open, .path_contains = ".sst.tmp"});
  Closer closer;
  flush_before_close(*db.flusher, closer.steps());
  EXPECT_TRUE(db.versions->cf_handle(kOrders)->files(0).empty());
  EXPECT_EQ(db.unflushed(kCustomers), 0u) << "the family after the failure was not even frozen";
  EXPECT_EQ(db.memtables->cf_memtables(kCustomers)->active->entry_count(), 1u);
  EXPECT_TRUE(db.flusher->close_flush_switch().load());
  EXPECT_EQ(closer.vlog_syncs, 1);
  EXPECT_EQ(closer.close_calls, 1);
}

// The forced flush skips families dropped meanwhile and stops at any other
// failure.
TEST(CloseFlushTest, ForceFlushSkipsDroppedFamiliesOnly) {
  FlushDb db;
  db.add_cf(kOrders, "orders");
  db.add_cf(kCustomers, "customers");
  db.put(kOrders, "a", "1");
  db.put(kCustomers, "b", "2");
  auto flush_one = [&](ColumnFamilyId cf) { return db.flusher->manual_flush(cf); };
  const ColumnFamilyId with_dropped[] = {99, kOrders};
  ASSERT_TRUE(force_flush_cfs(flush_one, with_dropped));
  EXPECT_EQ(db.versions->cf_handle(kOrders)->files(0).size(), 1u);

  db.put(kOrders, "c", "3");
  db.fs->inject({.op = util::FaultOp::Open, .path_contains = ".sst.tmp"});
  const ColumnFamilyId both[] = {kOrders, kCustomers};
  auto st = force_flush_cfs(flush_one, both);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, engine::DbErrorKind::Io);
  EXPECT_EQ(db.memtables->cf_memtables(kCustomers)->active->entry_count(), 1u) << "left unflushed";
  EXPECT_TRUE(force_flush_cfs(flush_one, {}));
}

TEST(CloseFlushTest, ManualFlushOfUnknownFamily) {
  FlushDb db;
  auto st = db.flusher->manual_flush(404);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, engine::DbErrorKind::UnknownColumnFamily);
}

TEST(PinnedColumnFamilyTest, CreationAtAChosenId) {
  FlushDb db;
  std::mutex lock;
  auto pin = [&](ColumnFamilyId id, const std::string& name) {
    return create_id_pinned_column_family(*db.versions, *db.memtables, lock, id, name, nullptr,
                                          ColumnFamilyType::User);
  };
  ASSERT_TRUE(pin(300, "customers"));
  EXPECT_TRUE(db.memtables->cf_memtables(300)) << "memtables exist before the call returns";

  auto clash = pin(300, "orders");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().to_string(),
            "Invalid argument: cannot create column family 'orders' at id 300: that id already holds 'customers'");

  ASSERT_TRUE(pin(301, "orders"));
  ASSERT_TRUE(pin(302, "orders")) << "the name exists elsewhere: nothing is created";
  EXPECT_EQ(db.versions->find_column_family(302), nullptr);
  ASSERT_TRUE(pin(301, "orders")) << "pinning again where it already is";

  db.reopen();
  ASSERT_NE(db.versions->find_column_family(300), nullptr);
  EXPECT_EQ(db.versions->find_column_family(300)->name, "customers");
  EXPECT_EQ(db.versions->find_column_family(301)->name, "orders");
}

}  // namespace
}  // namespace quorvane::db::flush::testing
