#include "engine/sst/iterator/merging_iterator.h"

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "engine/sst/iterator/sorted_entry_iterator.h"
#include "engine/sst/iterator/table_iterator.h"
#include "iterator_test_util.h"
#include "util/error.h"

namespace quorvane::engine::sst::iterator {
namespace {

using testing::ikey;

SourceIteratorPtr list(std::vector<Entry> entries) {
  return std::make_unique<SortedEntryIterator>(std::move(entries));
}

// Yields its entries, then fails with an I/O error instead of ending.
class FailingSource final : public SourceIterator {
 public:
  FailingSource(std::vector<Entry> entries) : inner(std::move(entries)) {}
  bool valid() const override { return !failed && inner.valid(); }
  void seek_to_first() override {
    inner.seek_to_first();
    check();
  }
  void seek(std::string_view t) override {
    inner.seek(t);
    check();
  }
  void next() override {
    inner.next();
    check();
  }
  std::string_view key() const override { return inner.key(); }
  std::string_view value() const override { return inner.value(); }
  DbResult<void> status() const override {
    if (failed) return std::unexpected(DbError::io("disk went away"));
    return {};
  }

 private:
  void check() {
    if (!inner.valid()) failed = true;
  }
  SortedEntryIterator inner;
  bool failed = false;
};

std::vector<Entry> drain(MergingIterator& it) {
  std::vector<Entry> out;
  for (; it.valid(); it.next()) out.emplace_back(it.key(), it.value());
  return out;
}

TEST(MergingIterator, InterleavesChildrenInEngineOrder) {
  std::vector<SourceIteratorPtr> children;
  children.push_back(list({{ikey("b", 9), "b9"}, {ikey("d", 4), "d4"}}));
  children.push_back(list({{ikey("a", 1), "a1"}, {ikey("b", 3), "b3"}, {ikey("e", 2), "e2"}}));
  children.push_back(list({}));
  children.push_back(list({{ikey("b", 5, ValueType::Delete), ""}, {ikey("c", 7, ValueType::Merge), "c7"}}));
  MergingIterator it(std::move(children));
  EXPECT_FALSE(it.valid());
  it.seek_to_first();
  const std::vector<Entry> expect = {{ikey("a", 1), "a1"},
                                     {ikey("b", 9), "b9"},
                                     {ikey("b", 5, ValueType::Delete), ""},
                                     {ikey("b", 3), "b3"},
                                     {ikey("c", 7, ValueType::Merge), "c7"},
                                     {ikey("d", 4), "d4"},
                                     {ikey("e", 2), "e2"}};
  EXPECT_EQ(drain(it), expect);
  EXPECT_TRUE(it.status());

  it.seek(ikey("b", 4));  // below b@9 and b@5: lands on b@3
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), ikey("b", 3));
  EXPECT_EQ(it.current_child(), 1u);
  it.seek(ikey("f", 100));
  EXPECT_FALSE(it.valid());
}

TEST(MergingIterator, EqualKeysGoToTheEarliestChild) {
  // The same internal key in a memtable copy (first) and a table (second).
  std::vector<SourceIteratorPtr> children;
  children.push_back(list({{ikey("k", 5), "memtable"}}));
  children.push_back(list({{ikey("k", 5), "table"}, {ikey("k", 4), "older"}}));
  MergingIterator it(std::move(children));
  it.seek_to_first();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.value(), "memtable");
  EXPECT_EQ(it.current_child(), 0u);
  it.next();
  EXPECT_EQ(it.value(), "table");
  it.next();
  EXPECT_EQ(it.value(), "older");
}

TEST(MergingIterator, ManyChildrenMatchAStableSortOfAllEntries) {
  // Eleven children over a small key space, so equal user keys and equal
  // internal keys land in several children at once; the merge must equal
  // the entries sorted by key with the earlier child first on ties, after
  // seek_to_first, after seeks, and after a seek that lands mid-stream.
  std::mt19937 rng(7);
  struct Tagged {
    std::string key;
    size_t child;
  };
  std::vector<Tagged> all;
  std::vector<SourceIteratorPtr> children;
  for (size_t c = 0; c < 11; ++c) {
    std::vector<Entry> entries;
    const size_t n = rng() % 40;  // some children stay empty
    for (size_t i = 0; i < n; ++i) {
      std::string user(1, static_cast<char>('a' + rng() % 12));
      entries.emplace_back(ikey(user, 1 + rng() % 6), std::to_string(c));
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return compare_merge_keys(a.first, b.first) < 0; });
    for (const auto& e : entries) all.push_back({e.first, c});
    children.push_back(list(std::move(entries)));
  }
  std::stable_sort(all.begin(), all.end(), [](const Tagged& a, const Tagged& b) {
    const int c = compare_merge_keys(a.key, b.key);
    return c < 0 || (c == 0 && a.child < b.child);
  });
  MergingIterator it(std::move(children));
  auto check_from = [&](size_t start) {
    for (size_t i = start; i < all.size(); ++i, it.next()) {
      ASSERT_TRUE(it.valid()) << "entry " << i;
      ASSERT_EQ(it.key(), all[i].key) << "entry " << i;
      ASSERT_EQ(it.current_child(), all[i].child) << "entry " << i;
      ASSERT_EQ(it.value(), std::to_string(all[i].child)) << "entry " << i;
    }
    EXPECT_FALSE(it.valid());
    EXPECT_TRUE(it.status());
  };
  it.seek_to_first();
  check_from(0);
  for (const char* user : {"a", "e", "f", "l"}) {
    it.seek(ikey(user, 4));
    size_t start = 0;
    while (start < all.size() && compare_merge_keys(all[start].key, ikey(user, 4)) < 0) ++start;
    check_from(start);
  }
}

TEST(MergingIterator, AChildErrorStopsTheMergeAndIsKept) {
  std::vector<SourceIteratorPtr> children;
  children.push_back(list({{ikey("a", 1), "a"}, {ikey("c", 1), "c"}, {ikey("e", 1), "e"}}));
  children.push_back(std::make_unique<FailingSource>(std::vector<Entry>{{ikey("b", 1), "b"}}));
  MergingIterator it(std::move(children));
  it.seek_to_first();
  std::vector<Entry> seen = drain(it);
  // a and b come out; the failing child's end is an error, so c and e are
  // not shown as if b's source had simply ended.
  EXPECT_EQ(seen, (std::vector<Entry>{{ikey("a", 1), "a"}, {ikey("b", 1), "b"}}));
  auto st = it.status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "IO error: disk went away");
  it.seek_to_first();  // sticky
  EXPECT_FALSE(it.valid());
  EXPECT_THROW((void)it.value(), util::InvariantViolation);
}

TEST(MergingIterator, ErrorAtSeekIsReported) {
  std::vector<SourceIteratorPtr> children;
  children.push_back(list({{ikey("a", 1), "a"}}));
  children.push_back(std::make_unique<FailingSource>(std::vector<Entry>{}));
  MergingIterator it(std::move(children));
  it.seek(ikey("a", 1));
  EXPECT_FALSE(it.valid());
  EXPECT_FALSE(it.status());
}

TEST(MergingIterator, MergesTableFilesAndMemtableCopies) {
  testing::TableFiles files("merge_tables");
  files.build(1, {{ikey("a", 1), "a1"}, {ikey("c", 2), "c2"}});
  files.build(2, {{ikey("b", 5), "b5"}, {ikey("c", 6), "c6"}});
  std::vector<SourceIteratorPtr> children;
  children.push_back(list({{ikey("c", 8, ValueType::Delete), ""}}));
  children.push_back(std::make_unique<TableIterator>(files.open(2)));
  children.push_back(std::make_unique<TableIterator>(files.open(1)));
  MergingIterator it(std::move(children));
  it.seek_to_first();
  EXPECT_EQ(drain(it), (std::vector<Entry>{{ikey("a", 1), "a1"},
                                           {ikey("b", 5), "b5"},
                                           {ikey("c", 8, ValueType::Delete), ""},
                                           {ikey("c", 6), "c6"},
                                           {ikey("c", 2), "c2"}}));
}

TEST(MergingIterator, UnparsableKeysDoNotAbortTheMerge) {
  std::vector<SourceIteratorPtr> children;
  children.push_back(list({{"short", "x"}}));  // under 8 bytes
  children.push_back(list({{ikey("a", 1), "a"}}));
  MergingIterator it(std::move(children));
  it.seek_to_first();
  EXPECT_EQ(drain(it).size(), 2u);
}

TEST(SortedEntryIterator, SeekNextAndMisuse) {
  SortedEntryIterator it({{ikey("a", 2), "a2"}, {ikey("a", 1), "a1"}, {ikey("c", 1), "c1"}});
  EXPECT_FALSE(it.valid());
  EXPECT_THROW((void)it.key(), util::InvariantViolation);
  struct Case {
    std::string target;
    std::optional<std::string> expect;
  } cases[] = {{ikey("a", 3), "a2"}, {ikey("a", 1), "a1"}, {ikey("b", 9), "c1"}, {ikey("c", 0), std::nullopt}};
  for (const auto& tc : cases) {
    it.seek(tc.target);
    ASSERT_EQ(it.valid(), tc.expect.has_value()) << tc.target;
    if (tc.expect) {
      EXPECT_EQ(it.value(), *tc.expect);
    }
  }
  it.seek_to_first();
  it.next();
  it.next();
  EXPECT_EQ(it.value(), "c1");
  it.next();
  EXPECT_FALSE(it.valid());
  it.next();
  EXPECT_FALSE(it.valid());
  SortedEntryIterator empty({});
  empty.seek_to_first();
  EXPECT_FALSE(empty.valid());
  EXPECT_THROW((void)empty.value(), util::InvariantViolation);
}

}  // namespace
}  // namespace quorvane::engine::sst::iterator
