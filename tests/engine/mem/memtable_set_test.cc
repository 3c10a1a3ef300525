#include "engine/mem/memtable_set.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mem/mem_metrics.h"
#include "util/coding.h"
#include "util/error.h"

namespace quorvane::engine::mem {
namespace {

using batch::WriteBatch;

std::vector<ColumnFamilyId> ids(std::initializer_list<ColumnFamilyId> l) { return l; }

TEST(MemTableSetTest, FreezePickFinishLifecycle) {
  auto cfs = ids({1, 2});
  MemTableSet set(10, cfs, 3);
  EXPECT_EQ(set.min_log_number(), 3u);
  auto active0 = set.cf_memtables(1)->active;
  EXPECT_EQ(active0->log_number(), 3u);
  EXPECT_EQ(active0->creation_sequence(), 10u);

  const uint64_t freezes = mem_metrics().memtable_freeze_total.load();
  auto f1 = set.freeze_active(1, 20, 4);
  ASSERT_TRUE(f1.has_value());
  EXPECT_EQ(*f1, active0);
  auto f2 = set.freeze_active(1, 30, 5);
  ASSERT_TRUE(f2.has_value());
  EXPECT_EQ(mem_metrics().memtable_freeze_total.load(), freezes + 2);
  EXPECT_EQ(set.frozen_count(1), 2u);
  EXPECT_EQ(set.cf_memtables(1)->active->log_number(), 5u);
  EXPECT_EQ(set.cf_memtables(1)->active->creation_sequence(), 30u);

  // Older frozen memtable first.
  EXPECT_EQ(set.pick_flush_candidate(1), *f1);
  EXPECT_EQ(set.pick_flush_candidate(1), *f2);
  EXPECT_EQ(set.pick_flush_candidate(1), nullptr);
  EXPECT_EQ(set.cf_memtables(1)->flushing.size(), 2u);

  const uint64_t flushes = mem_metrics().memtable_flush_total.load();
  ASSERT_TRUE(set.finish_flush(1, *f1).has_value());
  EXPECT_EQ(set.cf_memtables(1)->flushing, std::vector<MemTablePtr>{*f2});
  // A memtable in neither list changes nothing but still counts.
  auto stranger = std::make_shared<MemTable>(1, 0);
  ASSERT_TRUE(set.finish_flush(1, stranger).has_value());
  EXPECT_EQ(set.cf_memtables(1)->flushing.size(), 1u);
  EXPECT_EQ(mem_metrics().memtable_flush_total.load(), flushes + 2);

  // freeze_and_pick goes straight to flushing.
  auto fp = set.freeze_and_pick(2, 40, 6);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(set.pick_flush_candidate(2), nullptr);
  EXPECT_EQ(set.cf_memtables(2)->flushing.back(), *fp);

  auto missing = set.freeze_active(9, 1, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, DbErrorKind::UnknownColumnFamily);
  EXPECT_EQ(missing.error().message, "Unknown column family id: 9");
  auto missing_flush = set.finish_flush(9, *fp);
  ASSERT_FALSE(missing_flush.has_value());
  EXPECT_EQ(missing_flush.error().message, "Unknown CF id: 9");
}

TEST(MemTableSetTest, MinimumLogNumbers) {
  auto cfs = ids({1, 2});
  MemTableSet set(0, cfs, 7);
  // Nothing holds data yet.
  EXPECT_EQ(set.min_log_in_use({}), 0u);
  auto frozen = set.freeze_active(1, 1, 9);  // republishes; the set is still empty
  ASSERT_TRUE(frozen.has_value());
  // Column family 1 has a frozen (empty) memtable: it contributes log numbers 7 (frozen) and 9 (active).
  EXPECT_EQ(set.min_log_number(), 7u);
  EXPECT_EQ(set.min_log_in_use({}), 7u);
  std::vector<MemTablePtr> exclude = {*frozen};
  EXPECT_EQ(set.min_log_in_use(exclude), 0u);  // active is empty once the frozen one is excluded
  // Data in column family 2's active memtable (log 7).
  WriteBatch b;
  b.put(2, "k", "v");
  ASSERT_TRUE(set.apply_batch(1, b).has_value());
  EXPECT_EQ(set.min_log_in_use(exclude), 7u);
  // The flushing memtable of an otherwise empty family still counts, with the active's log number.
  MemTableSet other(0, cfs, 0);
  auto picked = other.freeze_and_pick(1, 1, 12);
  ASSERT_TRUE(picked.has_value());
  (*picked)->set_log_number(15);
  EXPECT_EQ(other.min_log_in_use({}), 12u);
}

TEST(MemTableSetTest, AppliedIndexAndLargestActive) {
  auto cfs = ids({7, 8});
  MemTableSet set(0, cfs, 0);
  set.note_applied(7, 10);
  set.note_applied(7, 4);
  EXPECT_EQ(set.last_applied(7), 10u);
  EXPECT_EQ(set.last_applied(8), 0u);
  EXPECT_EQ(set.log_number_for(7, 3), 10u);
  EXPECT_EQ(set.log_number_for(8, 3), 3u);
  auto frozen = set.freeze_active(7, 1, 12);
  ASSERT_TRUE(frozen.has_value());
  EXPECT_EQ(set.cf_memtables(7)->active->log_number(), 12u);
  auto frozen2 = set.freeze_active(7, 2, 5);
  ASSERT_TRUE(frozen2.has_value());
  EXPECT_EQ(set.cf_memtables(7)->active->log_number(), 10u);
  set.insert_cf(9, 3);
  set.note_applied(9, 33);
  set.insert_cf(9, 4);
  EXPECT_EQ(set.cf_memtables(9)->active->log_number(), 33u);

  auto largest = set.largest_active();
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->second, 0u);  // all empty still names a family
  WriteBatch b;
  b.put(8, "key", "value");
  ASSERT_TRUE(set.apply_batch(5, b).has_value());
  largest = set.largest_active();
  EXPECT_EQ(largest->first, 8u);
  EXPECT_GT(largest->second, 0u);
  EXPECT_EQ(set.total_memory(), largest->second);

  set.remove_cf(8);
  EXPECT_EQ(set.cf_memtables(8), nullptr);
  EXPECT_EQ(set.frozen_count(8), 0u);
  EXPECT_EQ(set.pick_flush_candidate(8), nullptr);
}

TEST(MemTableSetTest, GraphTimerRestartsAfterEmptying) {
  auto cfs = ids({4});
  MemTableSet set(0, cfs, 0);
  std::vector<ColumnFamilyId> graph = {4, 5};
  EXPECT_TRUE(set.graph_cfs_due_for_flush(graph, 1 << 20, std::chrono::hours(1)).empty());
  WriteBatch b;
  b.put(4, "k", "v");
  ASSERT_TRUE(set.apply_batch(1, b).has_value());
  // Zero delay: due at once; a byte threshold of 1 too.
  EXPECT_EQ(set.graph_cfs_due_for_flush(graph, 1 << 20, std::chrono::nanoseconds(0)), std::vector<ColumnFamilyId>{4});
  EXPECT_TRUE(set.graph_cfs_due_for_flush(graph, 1 << 20, std::chrono::hours(1)).empty());
  EXPECT_EQ(set.graph_cfs_due_for_flush(graph, 1, std::chrono::hours(1)), std::vector<ColumnFamilyId>{4});
  // Freeze: the active memtable is empty again; the timer is forgotten and restarts at the next write.
  ASSERT_TRUE(set.freeze_active(4, 2, 0).has_value());
  EXPECT_TRUE(set.graph_cfs_due_for_flush(graph, 1 << 20, std::chrono::nanoseconds(0)).empty());
  ASSERT_TRUE(set.apply_batch(3, b).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(set.graph_cfs_due_for_flush(graph, 1 << 20, std::chrono::milliseconds(50)).empty());
}

TEST(MemTableApplyTest, SequencesTypesAndPrefixes) {
  auto cfs = ids({1, 2});
  MemTableSet set(0, cfs, 0);
  WriteBatch b;
  b.put(1, "ttl", "v", 1700000000000);
  b.merge(2, "m", "op");
  b.del(1, "gone");
  b.put(2, "plain", "p");
  ASSERT_TRUE(set.apply_batch(100, b).has_value());
  auto one = set.cf_memtables(1)->active;
  auto two = set.cf_memtables(2)->active;
  auto ttl = one->seek(1000, "ttl");
  ASSERT_EQ(ttl.size(), 1u);
  EXPECT_EQ(ttl[0].search_key.sequence, 100u);
  EXPECT_EQ(ttl[0].search_key.value_type, uint8_t(ValueType::PutWithTTL));
  EXPECT_EQ(ttl[0].value, std::string("\x00\x68\xe5\xcf\x8b\x01\x00\x00v", 9));
  auto m = two->seek(1000, "m");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].search_key.sequence, 101u);
  EXPECT_EQ(m[0].search_key.value_type, uint8_t(ValueType::Merge));
  EXPECT_EQ(m[0].value, std::string("\0\0\0\0\0\0\0\0op", 10));
  auto gone = one->seek(1000, "gone");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].search_key.sequence, 102u);
  EXPECT_EQ(gone[0].search_key.value_type, uint8_t(ValueType::Delete));
  // Family 1: the PUT charged inline (round8(3 + 8 + 1) + 8 * height + 64) and the DELETE of a
  // multi-family batch through the generic insert (key + 89).
  const uint64_t fixed = 16 + 64 + (4 + 89);
  EXPECT_GE(one->approximate_bytes(), fixed + 8);
  EXPECT_LE(one->approximate_bytes(), fixed + 8 * 12);
  EXPECT_EQ((one->approximate_bytes() - fixed) % 8, 0u);
  auto plain = two->seek(1000, "plain");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].search_key.value_type, uint8_t(ValueType::Put));
  EXPECT_EQ(plain[0].value, "p");
  EXPECT_EQ(one->entry_count(), 2u);
  EXPECT_EQ(two->entry_count(), 2u);
}

TEST(MemTableApplyTest, SingleFamilyChargesOnceAndCountsTheBatch) {
  auto cfs = ids({1});
  MemTableSet set(0, cfs, 0);
  WriteBatch b;
  b.put(1, "a", "1");
  b.del(1, "b");
  b.merge(1, "c", "3");
  ASSERT_TRUE(set.apply_batch(10, b).has_value());
  auto active = set.cf_memtables(1)->active;
  EXPECT_EQ(active->entry_count(), 3u);
  // Each inline charge is round8(key + stored value) + 8 * height + 64 with a height >= 1.
  const uint64_t floor = (8 + 8 + 64) + (8 + 8 + 64) + (16 + 8 + 64);
  EXPECT_GE(active->approximate_bytes(), floor);
  EXPECT_EQ((active->approximate_bytes() - floor) % 8, 0u);
  EXPECT_EQ(active->get_raw(10, "a"), "1");
  EXPECT_EQ(active->get_raw(11, "b"), std::nullopt);
  EXPECT_EQ(active->get_raw(12, "c"), std::string("\0\0\0\0\0\0\0\0" "3", 9));
}

TEST(MemTableApplyTest, ErrorsAndStamps) {
  auto cfs = ids({1});
  MemTableSet set(0, cfs, 0);
  WriteBatch two;
  two.put(1, "k", "v");
  two.put(9, "k", "v");
  auto r = set.apply_batch(1, two);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbErrorKind::UnknownColumnFamily);
  EXPECT_EQ(r.error().message, "Unknown column family id: 9");
  EXPECT_EQ(set.cf_memtables(1)->active->entry_count(), 0u);  // nothing inserted

  WriteBatch empty;
  EXPECT_TRUE(set.apply_batch(1, empty).has_value());

  WriteBatch one;
  one.put(1, "k", "v");
  ASSERT_TRUE(set.apply_batch(1, one, LogStamp{0, 5}).has_value());
  EXPECT_FALSE(set.cf_memtables(1)->active->has_entries());  // origin 0 is not recorded
  ASSERT_TRUE(set.apply_batch(2, one, LogStamp{3, 5}).has_value());
  EXPECT_EQ(set.cf_memtables(1)->active->lowest_position(3), (std::pair<bool, uint64_t>{true, 5}));

  auto t = set.published();
  EXPECT_FALSE(apply_single_cf_batch(set, *t, 4, 1, one).has_value());
  WriteBatch cond;
  cond.cond_put(1, "k", "v", 0, batch::IfAbsent{});
  EXPECT_THROW(apply_to_cf_memtables(*t->at(1), 1, cond), util::InvariantViolation);
}

TEST(MemTableApplyTest, SetGetDecodesStoredValues) {
  auto cfs = ids({1});
  MemTableSet set(0, cfs, 0);
  WriteBatch b;
  b.put(1, "live", "v", now_unix_ms() + 3600000);
  b.put(1, "expired", "v", 1);
  b.merge(1, "merge", "operand");
  b.put(1, "deleted", "v");
  b.del(1, "deleted");
  ASSERT_TRUE(set.apply_batch(1, b).has_value());
  EXPECT_EQ(set.get(1, 100, "live"), "v");
  EXPECT_EQ(set.get(1, 100, "expired"), std::nullopt);
  EXPECT_EQ(set.get(1, 100, "merge"), "operand");
  EXPECT_EQ(set.get(1, 100, "deleted"), std::nullopt);
  EXPECT_EQ(set.get(1, 4, "deleted"), "v");
  EXPECT_EQ(set.get(2, 100, "live"), std::nullopt);
  // Newer versions in the new active memtable win over the frozen one.
  ASSERT_TRUE(set.freeze_active(1, 6, 0).has_value());
  WriteBatch c;
  c.put(1, "merge", "replaced");
  ASSERT_TRUE(set.apply_batch(6, c).has_value());
  EXPECT_EQ(set.get(1, 100, "merge"), "replaced");
  EXPECT_EQ(set.get(1, 5, "merge"), "operand");

  std::vector<uint64_t> seqs;
  collect_versions(*set.cf_memtables(1), "merge", 100, [&](const SearchKey& k, std::string_view) {
    seqs.push_back(k.sequence);
    return false;
  });
  EXPECT_EQ(seqs, (std::vector<uint64_t>{6, 3}));
  seqs.clear();
  collect_versions(*set.cf_memtables(1), "merge", 100, [&](const SearchKey& k, std::string_view) {
    seqs.push_back(k.sequence);
    return true;
  });
  EXPECT_EQ(seqs, (std::vector<uint64_t>{6}));
  auto keys = memtable_prefix_keys(set, 1, "de");
  EXPECT_EQ(keys, (std::unordered_set<std::string>{"deleted"}));
}

}  // namespace
}  // namespace quorvane::engine::mem
