// Range scans, prefix deletion and split-key proposals.
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_test_util.h"
#include "table_test_util.h"

namespace quorvane::db {
namespace {

using testing::TableHarness;

class DbScanTest : public testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    open();
    tables = std::make_unique<TableHarness>(util::default_file_system(), root + "/tables");
    db->set_table_source(tables->source);
  }
  void TearDown() override {
    tables.reset();
    DbFixture::TearDown();
  }
  void put_keys(std::string_view prefix, int n) {
    WriteBatch b;
    for (int i = 0; i < n; ++i) b.put(1, fmt::format("{}{:05}", prefix, i), fmt::format("v{}", i));
    ASSERT_TRUE(db->write(std::move(b)));
  }
  ScanPage scan(std::string_view prefix, std::string_view start_after, uint64_t limit, std::string_view lower = {},
                std::string_view upper = {}) {
    auto p = db->scan(1, prefix, start_after, limit, db->latest_sequence(), lower, upper);
    EXPECT_TRUE(p) << p.error().to_string();
    return p ? std::move(*p) : ScanPage{};
  }
  static std::vector<std::string> keys(const ScanPage& p) {
    std::vector<std::string> out;
    for (const auto& r : p.rows) out.push_back(r.key);
    return out;
  }

  std::unique_ptr<TableHarness> tables;
};

TEST_F(DbScanTest, PageLimits) {
  put_keys("k", 10001);
  tables->flush(*db, 1);
  struct Case {
    uint64_t limit;
    size_t rows;
  } cases[] = {{0, 100}, {1, 1}, {250, 250}, {10000, 10000}, {50000, 10000}};
  for (const auto& tc : cases) {
    auto p = scan("", "", tc.limit);
    EXPECT_EQ(p.rows.size(), tc.rows) << tc.limit;
    EXPECT_EQ(p.resume_key, p.rows.back().key) << tc.limit;
  }
}

TEST_F(DbScanTest, ResumeKeyWalksEveryRowOnce) {
  put_keys("a", 5);
  tables->flush(*db, 1);
  put_keys("b", 3);
  ASSERT_TRUE(db->del(1, "a00002"));
  // Pages of 2: a00000 a00001 | a00003 a00004 | b00000 b00001 | b00002 (end)
  std::vector<std::string> seen;
  std::string after;
  int pages = 0;
  while (true) {
    auto p = scan("", after, 2);
    ++pages;
    for (auto& k : keys(p)) seen.push_back(k);
    if (p.resume_key.empty()) break;
    EXPECT_EQ(p.rows.size(), 2u);
    after = p.resume_key;
  }
  EXPECT_EQ(pages, 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"a00000", "a00001", "a00003", "a00004", "b00000", "b00001", "b00002"}));
  // A page that ends exactly at the limit has a resume key even with no
  // further row; the next page is empty with an empty resume key.
  auto last = scan("b", "b00000", 2);
  EXPECT_EQ(keys(last), (std::vector<std::string>{"b00001", "b00002"}));
  EXPECT_EQ(last.resume_key, "b00002");
  auto after_last = scan("b", "b00002", 2);
  EXPECT_TRUE(after_last.rows.empty());
  EXPECT_EQ(after_last.resume_key, "");
}

TEST_F(DbScanTest, PrefixAndBounds) {
  for (auto k : {"a1", "p0", "p1", "p2", "p3", "q0"}) ASSERT_TRUE(db->put(1, k, k));
  tables->flush(*db, 1);
  ASSERT_TRUE(db->put(1, "p4", "p4"));
  struct Case {
    const char* name;
    std::string prefix, start_after, lower, upper;
    std::vector<std::string> expect;
  } cases[] = {
      {"prefix", "p", "", "", "", {"p0", "p1", "p2", "p3", "p4"}},
      {"start_after an existing key is not returned", "p", "p1", "", "", {"p2", "p3", "p4"}},
      {"start_after between keys", "p", "p15", "", "", {"p2", "p3", "p4"}},
      {"lower greater than the prefix starts there, still inside the prefix", "p", "", "p3", "", {"p3", "p4"}},
      {"upper is exclusive", "p", "", "", "p2", {"p0", "p1"}},
      {"lower and upper without prefix", "", "", "a2", "q", {"p0", "p1", "p2", "p3", "p4"}},
      {"empty prefix is everything", "", "", "", "", {"a1", "p0", "p1", "p2", "p3", "p4", "q0"}},
      {"no key under the prefix", "r", "", "", "", {}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(keys(scan(tc.prefix, tc.start_after, 100, tc.lower, tc.upper)), tc.expect) << tc.name;
  }
  auto rows = scan("p1", "", 10).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (ScanRow{"p1", "p1", 3}));
  auto pairs = db->scan_pairs(1, "q", "", 10, db->latest_sequence());
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->rows, (std::vector<std::pair<std::string, std::string>>{{"q0", "q0"}}));
  auto unknown = db->scan(99, "", "", 10, db->latest_sequence());
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->rows.empty());
}

TEST_F(DbScanTest, ScanReadsAtTheGivenSnapshot) {
  ASSERT_TRUE(db->put(1, "k1", "old"));
  const uint64_t snap = db->latest_sequence();
  ASSERT_TRUE(db->put(1, "k1", "new"));
  ASSERT_TRUE(db->put(1, "k2", "later"));
  tables->flush(*db, 1);
  auto p = db->scan(1, "k", "", 10, snap);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rows, (std::vector<ScanRow>{{"k1", "old", snap}}));
}

TEST_F(DbScanTest, DeleteByPrefix) {
  put_keys("del", 2500);
  tables->flush(*db, 1);
  put_keys("keep", 3);
  const uint64_t before = db->latest_sequence();
  auto n = db->delete_by_prefix(1, "del");
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 2500u);
  EXPECT_EQ(db->latest_sequence(), before + 2500);  // one delete per key
  EXPECT_TRUE(scan("del", "", 100).rows.empty());
  EXPECT_EQ(scan("keep", "", 100).rows.size(), 3u);
  auto again = db->delete_by_prefix(1, "del");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  const uint64_t at = db->latest_sequence();
  auto empty = db->delete_by_prefix(1, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "Other: delete_by_prefix: prefix must be non-empty");
  EXPECT_EQ(db->latest_sequence(), at);
  EXPECT_EQ(scan("keep", "", 100).rows.size(), 3u);
}

TEST_F(DbScanTest, SplitKeyFromFileBoundaries) {
  // Two tables of about equal size: a..m and n..z.
  auto letters = [](char from, char to) {
    testing::Entries out;
    for (char c = from; c <= to; ++c) out.emplace_back(engine::make_internal_key(std::string(1, c), 1, engine::ValueType::Put), "v");
    return out;
  };
  for (int i = 0; i < 5; ++i) db->version_set().take_and_publish_one();
  tables->add_table(1, 1, letters('a', 'm'));
  tables->add_table(1, 1, letters('n', 'z'));
  const auto v = tables->version(1);
  const uint64_t total = v->files(1)[0]->file_size + v->files(1)[1]->file_size;
  EXPECT_EQ(db->split_key(1, "", ""), (std::optional<SplitPoint>{{"a", total}}));
  EXPECT_EQ(db->split_key(1, "a", ""), (std::optional<SplitPoint>{{"n", total}}));
  EXPECT_EQ(db->split_key(99, "", ""), std::nullopt);
  EXPECT_EQ(db->split_key(2, "", ""), std::nullopt);  // no tables
}

TEST_F(DbScanTest, SplitKeySamplesInsideOneTable) {
  put_keys("s", 9);
  tables->flush(*db, 1);
  const uint64_t size = tables->version(1)->files(0)[0]->file_size;
  // Keys s00000..s00008; sampled after start s00000: eight keys, the middle one.
  EXPECT_EQ(db->split_key(1, "s00000", ""), (std::optional<SplitPoint>{{"s00005", size}}));
  EXPECT_EQ(db->split_key(1, "", "s00003"), (std::optional<SplitPoint>{{"s00001", size}}));
  // One visible key in the range: none.
  EXPECT_EQ(db->split_key(1, "s00007", ""), std::nullopt);
  ::setenv("QUORVANE_SPLIT_SAMPLE_MAX", "1", 1);
  EXPECT_EQ(db->split_key(1, "s00000", ""), std::nullopt);
  ::setenv("QUORVANE_SPLIT_SAMPLE_MAX", "3", 1);
  EXPECT_EQ(db->split_key(1, "", ""), (std::optional<SplitPoint>{{"s00001", size}}));
  ::unsetenv("QUORVANE_SPLIT_SAMPLE_MAX");
}

}  // namespace
}  // namespace quorvane::db
