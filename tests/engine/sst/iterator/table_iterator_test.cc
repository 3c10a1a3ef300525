#include "engine/sst/iterator/table_iterator.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "iterator_test_util.h"

namespace quorvane::engine::sst::iterator {
namespace {

using testing::ikey;
using testing::TableFiles;

using Entries = std::vector<std::pair<std::string, std::string>>;

// 200 keys "k000".."k199" at sequences 1000 down, with values long enough
// that a 256-byte block holds only a handful: many data blocks.
Entries many_entries() {
  Entries out;
  for (int i = 0; i < 200; ++i) {
    out.emplace_back(ikey(fmt::format("k{:03}", i), 1000 - i), fmt::format("value-{:03}-{}", i, std::string(20, 'x')));
  }
  return out;
}

Entries drain(SourceIterator& it) {
  Entries out;
  for (; it.valid(); it.next()) out.emplace_back(it.key(), it.value());
  return out;
}

class TableIteratorTest : public ::testing::Test {
 protected:
  TableFiles files{"table_iter"};
};

TEST_F(TableIteratorTest, WalksEveryEntryAcrossBlocksWithAndWithoutReadahead) {
  const Entries entries = many_entries();
  files.build(5, entries, 256);
  for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(0),
                                        std::optional<uint64_t>(1 << 16)}) {
    TableIterator it(files.open(5), limit);
    EXPECT_FALSE(it.valid());  // not positioned before a seek
    it.seek_to_first();
    EXPECT_EQ(drain(it), entries);
    EXPECT_TRUE(it.status());
    it.next();  // no effect once past the end
    EXPECT_FALSE(it.valid());
  }
}

TEST_F(TableIteratorTest, SeekLandsOnFirstEntryNotSmaller) {
  // Several versions per key across small blocks.
  Entries entries;
  for (int i = 0; i < 40; ++i) {
    for (int s = 3; s >= 1; --s) entries.emplace_back(ikey(fmt::format("key{:02}", i * 2), i * 10 + s), "v");
  }
  files.build(9, entries, 128);
  struct Case {
    std::string target;
    std::optional<std::string> expect;
  } cases[] = {
      {ikey("a", 1), ikey("key00", 3)},           // before every key
      {ikey("key10", kMaxSequenceNumber), ikey("key10", 53)},  // newest version of a key
      {ikey("key10", 52), ikey("key10", 52)},     // exact middle version
      {ikey("key10", 50), ikey("key12", 63)},     // below the oldest version: next key
      {ikey("key11", 5), ikey("key12", 63)},      // missing key: next larger
      {ikey("key78", 1), std::nullopt},           // below the last entry
      {ikey("zzz", 1), std::nullopt},             // past every key
  };
  TableIterator it(files.open(9));
  for (const auto& tc : cases) {
    it.seek(tc.target);
    if (tc.expect) {
      ASSERT_TRUE(it.valid()) << tc.target;
      EXPECT_EQ(it.key(), *tc.expect);
    } else {
      EXPECT_FALSE(it.valid());
    }
    EXPECT_TRUE(it.status());
  }
  // After a seek the walk continues in order to the end.
  it.seek(ikey("key76", kMaxSequenceNumber));
  Entries tail = drain(it);
  ASSERT_EQ(tail.size(), 6u);
  EXPECT_EQ(tail.front().first, ikey("key76", 383));
  EXPECT_EQ(tail.back().first, ikey("key78", 391));
}

TEST_F(TableIteratorTest, SeekIntoSecondBlockWhenFirstEndsBeforeTarget) {
  // First block holds a..c only; the target lies between c and d.
  Entries entries = {{ikey("a", 9), std::string(100, 'a')},
                     {ikey("b", 8), std::string(100, 'b')},
                     {ikey("c", 7), std::string(100, 'c')},
                     {ikey("d", 6), std::string(100, 'd')},
                     {ikey("e", 5), std::string(100, 'e')}};
  files.build(3, entries, 200);
  TableIterator it(files.open(3));
  it.seek(ikey("cc", 1));
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), ikey("d", 6));
  it.next();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), ikey("e", 5));
}

// Flips one byte of the second data block on disk: its checksum no longer
// matches. The iteration must stop there with the error, never continue as
// if the table had ended or skip to the next block.
TEST_F(TableIteratorTest, DamagedDataBlockEndsIterationWithError) {
  const Entries entries = many_entries();
  files.build(11, entries, 256);
  // Learn where the second block starts from a clean walk's first block size.
  auto clean = files.open(11);
  BlockCursor index(clean->index_block());
  index.seek_to_first();
  index.next();
  ASSERT_TRUE(index.valid());
  auto second = BlockHandle::decode(index.value());
  ASSERT_TRUE(second);
  {
    std::fstream f(files.path(11), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(second->offset + 3));
    f.put('\x7f');
  }
  for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(1 << 16)}) {
    // A fresh cache so the damaged block is read from disk.
    files.cache = std::make_shared<BlockCache>(8 << 20, 4);
    TableIterator it(files.open(11), limit);
    it.seek_to_first();
    size_t seen = 0;
    for (; it.valid(); it.next()) ++seen;
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, entries.size());
    auto st = it.status();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, DbErrorKind::Corruption) << st.error().to_string();
    // The error sticks: a new seek does not resume the table.
    it.seek_to_first();
    EXPECT_FALSE(it.valid());
    EXPECT_FALSE(it.status());
    // A seek straight into the damaged block reports it as well.
    TableIterator into(files.open(11), limit);
    BlockCursor idx(clean->index_block());
    idx.seek_to_first();
    into.seek(idx.key());  // last key of block 1: stands on it
    ASSERT_TRUE(into.valid());
    into.next();  // into block 2
    EXPECT_FALSE(into.valid());
    EXPECT_FALSE(into.status());
  }
}

}  // namespace
}  // namespace quorvane::engine::sst::iterator
