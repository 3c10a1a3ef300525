#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "db/point_read.h"
#include "util/coding.h"

namespace quorvane::db {
namespace {

using engine::ValueType;
using testing::ConcatMerge;
using testing::DbFixture;

class DbReadTest : public DbFixture {};

TEST_F(DbReadTest, TimeToLive) {
  open();
  const uint64_t past = engine::now_unix_ms() - 1000;
  const uint64_t future = engine::now_unix_ms() + 3600 * 1000;
  ASSERT_TRUE(db->put(1, "k", "old").has_value());
  ASSERT_TRUE(db->put_with_ttl(1, "k", "expired", past).has_value());
  ASSERT_TRUE(db->put_with_ttl(1, "live", "soon", future).has_value());
  ASSERT_TRUE(db->put_with_ttl(1, "never", "forever", 0).has_value());
  // An expired newest value hides the older ones.
  EXPECT_EQ(get(1, "k"), std::nullopt);
  EXPECT_EQ(get(1, "live"), "soon");
  EXPECT_EQ(get(1, "never"), "forever");  // no 8-byte prefix leaks
  EXPECT_EQ(db->get_at_seq(1, "k", 1).value(), "old");
  EXPECT_EQ(db->get_at_seq(1, "k", 2).value(), std::nullopt);
  auto mg = db->multi_get(1, std::vector<std::string>{"live", "k", "never", "missing"});
  ASSERT_TRUE(mg.has_value());
  EXPECT_EQ(*mg, (std::vector<std::optional<std::string>>{"soon", std::nullopt, "forever", std::nullopt}));
  EXPECT_EQ(db->get_from_memtables(1, "k").kind, MemtableLookup::Kind::Deleted);
  auto found = db->get_from_memtables(1, "live");
  EXPECT_EQ(found.kind, MemtableLookup::Kind::Found);
  EXPECT_EQ(found.value, "soon");
  EXPECT_EQ(db->get_from_memtables(1, "missing").kind, MemtableLookup::Kind::NotInMemtables);
}

TEST_F(DbReadTest, MergesWithAndWithoutOperator) {
  open();
  // Column family 1 has no merge operator: operands come straight from batches.
  WriteBatch one;
  one.merge(1, "single", "a");
  one.merge(1, "double", "a");
  one.merge(1, "double", "b");
  ASSERT_TRUE(db->write(std::move(one)).has_value());
  EXPECT_EQ(get(1, "single"), "a");
  EXPECT_EQ(get(1, "double"), std::nullopt);

  // Column family 2 concatenates.
  ASSERT_TRUE(db->merge(2, "k", "x").has_value());
  EXPECT_EQ(get(2, "k"), "x");
  ASSERT_TRUE(db->merge(2, "k", "y").has_value());
  EXPECT_EQ(get(2, "k"), "xy");  // partial merges fold from the newest
  ASSERT_TRUE(db->put(2, "base", "B").has_value());
  ASSERT_TRUE(db->merge(2, "base", "1").has_value());
  ASSERT_TRUE(db->merge(2, "base", "2").has_value());
  EXPECT_EQ(get(2, "base"), "B12");
  ASSERT_TRUE(db->del(2, "base").has_value());
  ASSERT_TRUE(db->merge(2, "base", "3").has_value());
  EXPECT_EQ(get(2, "base"), "3");
  auto mg = db->multi_get(2, std::vector<std::string>{"base", "k", "none"});
  EXPECT_EQ(*mg, (std::vector<std::optional<std::string>>{"3", "xy", std::nullopt}));
  // Expired merge operands are dropped.
  WriteBatch ttl;
  ttl.merge(2, "t", "gone", engine::now_unix_ms() - 10);
  ttl.merge(2, "t", "kept", 0);
  ASSERT_TRUE(db->write(std::move(ttl)).has_value());
  EXPECT_EQ(get(2, "t"), "kept");
}

TEST(PointReadAccumulatorTest, Resolution) {
  ConcatMerge concat;
  auto stored = [](uint64_t expire_at, std::string_view v) {
    std::string s;
    util::put_fixed64(&s, expire_at);
    s.append(v);
    return s;
  };
  struct Push {
    ValueType type;
    std::string stored;
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;  // newest first
    bool with_operator;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, true, std::nullopt},
      {"put", {{ValueType::Put, "v"}}, true, "v"},
      {"delete", {{ValueType::Delete, ""}, {ValueType::Put, "v"}}, true, std::nullopt},
      {"expired ttl", {{ValueType::PutWithTTL, stored(1, "v")}, {ValueType::Put, "old"}}, true, std::nullopt},
      {"short ttl value is whole", {{ValueType::PutWithTTL, "abc"}}, true, "abc"},
      {"base and operands", {{ValueType::Merge, stored(0, "2")}, {ValueType::Merge, stored(0, "1")},
                             {ValueType::Put, "B"}}, true, "B12"},
      {"base and operands without operator", {{ValueType::Merge, stored(0, "1")}, {ValueType::Put, "B"}}, false,
       std::nullopt},
      {"one operand", {{ValueType::Merge, stored(0, "1")}}, false, "1"},
      {"several operands without operator", {{ValueType::Merge, stored(0, "2")}, {ValueType::Merge, stored(0, "1")}},
       false, std::nullopt},
      {"operand then delete", {{ValueType::Merge, stored(0, "2")}, {ValueType::Delete, ""}}, false, "2"},
  };
  for (const auto& c : cases) {
    PointReadAccumulator acc;
    for (const auto& p : c.pushes) {
      if (acc.push(p.type, p.stored, 1000)) break;
    }
    EXPECT_EQ(acc.resolve("k", c.with_operator ? &concat : nullptr), c.expected) << c.name;
  }
}

TEST_F(DbReadTest, SequencesSnapshotsAndIterators) {
  open();
  EXPECT_EQ(db->get_with_seq(1, "k").value(), (std::pair<std::optional<std::string>, uint64_t>{std::nullopt, 0}));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(db->put(1, fmt::format("k{:02}", i), "v").has_value());
  ASSERT_TRUE(db->del(1, "k03").has_value());  // sequence 17
  EXPECT_EQ(db->get_with_seq(1, "k03").value(),
            (std::pair<std::optional<std::string>, uint64_t>{std::nullopt, 17}));
  EXPECT_EQ(db->get_with_seq(1, "k04").value(), (std::pair<std::optional<std::string>, uint64_t>{"v", 5}));

  EXPECT_EQ(db->oldest_snapshot(), 18446744073709551615u);
  const uint64_t s1 = db->snapshot();
  const uint64_t s2 = db->snapshot();
  EXPECT_EQ(s1, 17u);
  EXPECT_EQ(s1, s2);
  ASSERT_TRUE(db->put(1, "k00", "new").has_value());
  EXPECT_EQ(db->snapshot(), 18u);
  db->release_snapshot(18);
  EXPECT_EQ(db->oldest_snapshot(), 17u);
  db->release_snapshot(s1);
  EXPECT_EQ(db->oldest_snapshot(), 17u);  // pinned twice, released once
  db->release_snapshot(s2);
  EXPECT_EQ(db->oldest_snapshot(), 18446744073709551615u);

  auto it = db->new_iterator(1, s1);
  ASSERT_TRUE(it.has_value());
  std::vector<std::string> keys;
  for ((*it)->seek_to_first(); (*it)->valid(); (*it)->next()) {
    keys.emplace_back((*it)->key());
    if ((*it)->key() == "k00") {
      EXPECT_EQ((*it)->value(), "v");
    }
  }
  EXPECT_EQ(keys.size(), 15u);  // k03 deleted
  (*it)->seek("k031");
  ASSERT_TRUE((*it)->valid());
  EXPECT_EQ((*it)->key(), "k04");
  auto latest = db->new_iterator(1, std::nullopt);
  (*latest)->seek("k00");
  EXPECT_EQ((*latest)->value(), "new");

  EXPECT_EQ(db->memtable_prefix_keys(1, "k0").size(), 10u);
  EXPECT_EQ(db->multi_get(99, std::vector<std::string>{}).value().size(), 0u);
  auto absent = db->get(99, "k");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, DbErrorKind::UnknownColumnFamily);
  EXPECT_EQ(absent.error().message, "99");
  EXPECT_FALSE(db->multi_get(99, std::vector<std::string>{"k"}).has_value());
  EXPECT_FALSE(db->get_with_seq(99, "k").has_value());
  EXPECT_EQ(db->memtable_latest_seq(99, "k"), std::nullopt);
  EXPECT_EQ(db->get_from_memtables(99, "k").kind, MemtableLookup::Kind::NotInMemtables);
  // The three families of the options and the built-in system family.
  auto table = db->cf_table_snapshot();
  EXPECT_EQ(table->size(), 4u);
  EXPECT_TRUE(table->contains(0));
}

// Graph reads see the newest version of each key over memtables and table
// files, without folding merges: a Merge still in a memtable reads as
// deleted until the graph flush resolves it, and stored values keep their
// 8-byte prefixes.
TEST_F(DbReadTest, GraphScansTakeTheNewestVersionWithoutFoldingMerges) {
  open();
  auto put = [&](std::string_view k, std::string_view v) { ASSERT_TRUE(db->put(2, k, v).has_value()); };
  auto del = [&](std::string_view k) { ASSERT_TRUE(db->del(2, k).has_value()); };
  auto merge = [&](std::string_view k, std::string_view v) { ASSERT_TRUE(db->merge(2, k, v).has_value()); };
  auto flush = [&] { ASSERT_TRUE(db->flush(2).has_value()); };

  // Table file A.
  put("a:table-put-mem-merge", "base");
  put("a:deleted-then-put", "old");
  del("a:put-then-deleted");
  put("a:table-only", "t1");
  merge("a:table-merge", "op");
  flush();
  // Table file B (a higher file number decides).
  del("a:deleted-then-put");
  put("a:deleted-then-put", "new");
  put("a:put-then-deleted", "p");
  del("a:put-then-deleted");
  flush();
  // Memtable.
  merge("a:table-put-mem-merge", "more");
  put("a:mem-put", "m");
  del("a:table-only-deleted-in-mem");
  put("b:outside", "x");

  std::vector<std::pair<std::string, std::string>> rows = db->graph_kv_scan_sorted(2, "a:").value();
  const std::string merge_stored = engine::encode_stored_value(ValueType::Merge, "op", 0);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"a:deleted-then-put", "new"},
                                                                    {"a:mem-put", "m"},
                                                                    {"a:table-merge", merge_stored},
                                                                    {"a:table-only", "t1"}}));
  const std::set<std::string> deleted = db->graph_kv_deleted_keys(2, "a:").value();
  EXPECT_EQ(deleted, (std::set<std::string>{"a:put-then-deleted", "a:table-only-deleted-in-mem",
                                             "a:table-put-mem-merge"}));

  // An empty prefix covers every key; an unknown family is empty.
  EXPECT_EQ(db->graph_kv_scan_sorted(2, "").value().size(), rows.size() + 1);
  EXPECT_TRUE(db->graph_kv_scan_sorted(99, "").value().empty());
  EXPECT_TRUE(db->graph_kv_deleted_keys(99, "").value().empty());
}

// Point reads of graph rows consult table files only, newest file first.
TEST_F(DbReadTest, GraphPointReadsIgnoreMemtables) {
  open();
  ASSERT_TRUE(db->put(3, "n1", "a").has_value());
  EXPECT_EQ(db->graph_kv_point_get(3, "n1").value(), std::nullopt) << "not flushed yet";
  EXPECT_EQ(db->graph_kv_point_get(99, "n1").value(), std::nullopt);
  EXPECT_TRUE(db->graph_sst_paths(3).value().empty());
}

TEST_F(DbReadTest, MultiKeyWritesAreNeverHalfVisible) {
  open();
  constexpr int kRounds = 3000;
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        std::vector<std::optional<std::string>> got;
        if (r % 2 == 0) {
          got = db->multi_get(1, keys).value();
        } else {
          const uint64_t s = db->snapshot();
          for (const auto& k : keys) got.push_back(db->get_at_seq(1, k, s).value());
          db->release_snapshot(s);
        }
        for (const auto& v : got) {
          if (v != got[0]) torn++;
        }
        reads++;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        WriteBatch b;
        const std::string v = fmt::format("{}-{}", w, i);
        for (const auto& k : keys) b.put(1, k, v);
        ASSERT_TRUE(db->write(std::move(b)).has_value());
      }
    });
  }
  for (auto& t : writers) t.join();
  while (reads.load() < 100) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace quorvane::db
