#include "engine/sst/iterator/block_cursor.h"

#include <gtest/gtest.h>

#include "iterator_test_util.h"

namespace quorvane::engine::sst::iterator {
namespace {

using testing::bytes;
using testing::ikey;

// Two entries, "a"@1 -> "1" and "ab"@2 -> "2" (the second shares "a"), one
// restart point at 0.
const std::string kTwoEntryBlock =
    bytes({0x00, 0x09, 0x01, 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, '1',  //
           0x01, 0x09, 0x01, 'b', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD, 0x00, '2',  //
           0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});

BlockPtr parse(std::string contents) {
  auto b = Block::parse(std::move(contents));
  EXPECT_TRUE(b) << b.error().to_string();
  return std::make_shared<const Block>(std::move(*b));
}

TEST(BlockCursor, WalksTheHandWrittenBlock) {
  BlockCursor c(parse(kTwoEntryBlock));
  EXPECT_FALSE(c.valid());
  c.seek_to_first();
  ASSERT_TRUE(c.valid());
  EXPECT_EQ(c.key(), ikey("a", 1));
  EXPECT_EQ(c.value(), "1");
  c.next();
  ASSERT_TRUE(c.valid());
  EXPECT_EQ(c.key(), ikey("ab", 2));
  EXPECT_EQ(c.value(), "2");
  c.next();
  EXPECT_FALSE(c.valid());
  EXPECT_FALSE(c.error());
  c.next();  // no effect at the end
  EXPECT_FALSE(c.valid());
}

TEST(BlockCursor, SeekFindsFirstKeyNotSmaller) {
  struct Case {
    std::string target;
    std::optional<std::string> expect;
  } cases[] = {
      {ikey("", 5), ikey("a", 1)},
      {ikey("a", 9), ikey("a", 1)},    // newer than the stored version sorts first
      {ikey("a", 1), ikey("a", 1)},    // exact
      {ikey("a", 0), ikey("ab", 2)},   // older than the stored version
      {ikey("aa", 3), ikey("ab", 2)},  // between keys
      {ikey("ab", 1), std::nullopt},   // after the last entry
      {ikey("b", 7), std::nullopt},
  };
  BlockCursor c(parse(kTwoEntryBlock));
  for (const auto& tc : cases) {
    c.seek(tc.target);
    if (tc.expect) {
      ASSERT_TRUE(c.valid()) << tc.target;
      EXPECT_EQ(c.key(), *tc.expect);
    } else {
      EXPECT_FALSE(c.valid()) << tc.target;
    }
    EXPECT_FALSE(c.error());
  }
}

TEST(BlockCursor, DamagedEntryIsReportedAndSticks) {
  struct Case {
    const char* name;
    size_t offset;
    char byte;
  } cases[] = {
      {"shared prefix longer than the previous key", 13, 0x14},
      {"value runs past the entries", 15, 0x40},
      {"key runs past the entries", 14, 0x30},
  };
  for (const auto& tc : cases) {
    std::string damaged = kTwoEntryBlock;
    damaged[tc.offset] = tc.byte;
    BlockCursor c(parse(damaged));  // only restart entries are checked at parse
    c.seek_to_first();
    ASSERT_TRUE(c.valid()) << tc.name;
    c.next();
    EXPECT_FALSE(c.valid()) << tc.name;
    ASSERT_TRUE(c.error()) << tc.name;
    EXPECT_EQ(c.error()->to_string(), "Corruption: bad entry in block");
    c.seek_to_first();  // the error sticks
    EXPECT_FALSE(c.valid()) << tc.name;
  }
}

TEST(BlockCursor, EmptyBlockIsNeverValid) {
  BlockCursor c(parse(bytes({0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00})));
  c.seek_to_first();
  EXPECT_FALSE(c.valid());
  c.seek(ikey("a", 1));
  EXPECT_FALSE(c.valid());
  EXPECT_FALSE(c.error());
}

}  // namespace
}  // namespace quorvane::engine::sst::iterator
