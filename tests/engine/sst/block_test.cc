#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "engine/sst/block.h"
#include "engine/sst/compression.h"
#include "sst_test_util.h"
#include "util/coding.h"

namespace quorvane::engine::sst {
namespace {

using testing::bytes;
using testing::ikey;

BlockPtr build(const std::vector<std::pair<std::string, std::string>>& entries, uint32_t interval) {
  BlockBuilder b(interval);
  for (const auto& [k, v] : entries) b.add(k, v);
  auto parsed = Block::parse(b.finish());
  EXPECT_TRUE(parsed.has_value()) << parsed.error().to_string();
  return std::make_shared<const Block>(std::move(*parsed));
}

TEST(BlockHandleTest, EncodesAsTwoVarintsAndRejectsTruncation) {
  BlockHandle h{300, 5};
  EXPECT_EQ(h.encode(), bytes({0xAC, 0x02, 0x05}));
  auto back = BlockHandle::decode(h.encode() + "trailing");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);

  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "bad block handle offset"},
      {bytes({0x80}), "bad block handle offset"},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}), "bad block handle offset"},
      {bytes({0x05}), "bad block handle size"},
      {bytes({0x05, 0x80}), "bad block handle size"},
  };
  for (const auto& c : cases) {
    auto r = BlockHandle::decode(c.input);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), "Corruption: " + c.message);
  }
}

TEST(BlockBuilderTest, WritesPrefixCompressedEntriesWithRestarts) {
  BlockBuilder b(2);
  b.add("abc", "1");
  b.add("abd", "22");
  b.add("abe", "");
  EXPECT_EQ(b.estimated_size(), 7u + 6u + 6u + 2u * 4u);  // the third entry opens restart 2
  std::string contents = b.finish();
  // entry: shared, non_shared, value_len, key delta, value
  std::string expected = bytes({0, 3, 1}) + "abc1" + bytes({2, 1, 2}) + "d22" + bytes({0, 3, 0}) + "abe" +
                         bytes({0, 0, 0, 0, 13, 0, 0, 0, 2, 0, 0, 0});
  EXPECT_EQ(contents, expected);
  // The builder is reset and reusable.
  EXPECT_TRUE(b.empty());
  b.add("z", "");
  EXPECT_EQ(b.finish(), bytes({0, 1, 0}) + "z" + bytes({0, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(BlockBuilderTest, RestartIntervalOneAndSixteen) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 17; ++i) entries.emplace_back(ikey(fmt::format("key{:02}", i), 1), "v");
  auto one = build(entries, 1);
  EXPECT_EQ(one->restart_offsets().size(), 17u);
  auto sixteen = build(entries, 16);
  ASSERT_EQ(sixteen->restart_offsets().size(), 2u);
  // The 17th entry starts the second restart and carries shared 0.
  EXPECT_EQ(sixteen->data()[sixteen->restart_offsets()[1]], 0);
}

TEST(BlockParseTest, RejectsMalformedBlocks) {
  struct Case {
    std::string name;
    std::string contents;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"three bytes", bytes({1, 2, 3}), "block too small"},
      {"zero restarts", bytes({0, 0, 0, 0}), "block has zero restart points"},
      {"restart array too long", bytes({0, 0, 0, 0, 5, 0, 0, 0}), "bad restart array"},
      {"first restart not 0", bytes({0, 1, 0, 'a', 4, 0, 0, 0, 1, 0, 0, 0}), "restart offset out of range"},
      {"restart past entries", bytes({0, 1, 0, 'a', 0, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0}),
       "restart offset out of range"},
      {"bad varint", bytes({0x80, 0, 0, 0, 0, 1, 0, 0, 0}), "bad varint32 in restart entry header"},
      {"shared prefix at restart", bytes({1, 1, 0, 'a', 0, 0, 0, 0, 1, 0, 0, 0}),
       "restart entry has non-zero shared prefix"},
      {"entry overflows", bytes({0, 5, 0, 'a', 0, 0, 0, 0, 1, 0, 0, 0}), "restart entry overflows entries region"},
  };
  for (const auto& c : cases) {
    auto r = Block::parse(c.contents);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // An empty block (no entries, one restart) is valid.
  EXPECT_TRUE(Block::parse(bytes({0, 0, 0, 0, 1, 0, 0, 0})));
}

TEST(DataBlockIterTest, IteratesAndSeeksInTableOrder) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 40; ++i) {
    std::string uk = fmt::format("k{:03}", i * 2);
    entries.emplace_back(ikey(uk, 9), "new" + uk);
    entries.emplace_back(ikey(uk, 3), "old" + uk);
  }
  auto block = build(entries, 4);
  DataBlockIter it(block);
  size_t n = 0;
  for (it.seek_to_first(); it.valid(); it.next(), ++n) {
    ASSERT_LT(n, entries.size());
    EXPECT_EQ(it.key(), entries[n].first);
    EXPECT_EQ(it.value(), entries[n].second);
  }
  EXPECT_EQ(n, entries.size());

  struct Case {
    std::string target;
    std::optional<std::string> expect_key;
  };
  const std::vector<Case> cases = {
      {ikey("a", 1), ikey("k000", 9)},         // before the first: first entry
      {ikey("k010", 9), ikey("k010", 9)},      // exact
      {ikey("k010", 5), ikey("k010", 3)},      // between versions of one key
      {ikey("k011", 1), ikey("k012", 9)},      // between user keys
      {ikey("k078", 1), std::nullopt},         // past the last
      {ikey("z", 100), std::nullopt},
  };
  for (const auto& c : cases) {
    it.seek(c.target);
    if (!c.expect_key) {
      EXPECT_FALSE(it.valid());
    } else {
      ASSERT_TRUE(it.valid());
      EXPECT_EQ(it.key(), *c.expect_key);
    }
  }
}

TEST(DataBlockIterTest, ShortTargetsCompareWholeKeys) {
  auto block = build({{"abc", "1"}, {"abd", "2"}, {"b", "3"}}, 16);
  DataBlockIter it(block);
  it.seek("abd");
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.value(), "2");
  it.seek("abe");
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), "b");
}

TEST(IndexBlockTest, FindsFirstBlockEndingAtOrAfterKey) {
  BlockBuilder b(1);
  b.add(ikey("c", 5), BlockHandle{0, 100}.encode());
  b.add(ikey("m", 5), BlockHandle{105, 200}.encode());
  b.add(ikey("x", 5), BlockHandle{310, 50}.encode());
  auto block = *Block::parse(b.finish());
  struct Case {
    std::string key;
    std::optional<BlockHandle> expect;
  };
  const std::vector<Case> cases = {
      {"a", BlockHandle{0, 100}},    {"c", BlockHandle{0, 100}},    {"d", BlockHandle{105, 200}},
      {"m", BlockHandle{105, 200}},  {"x", BlockHandle{310, 50}},   {"y", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = IndexBlock::find(block, c.key);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.expect) << c.key;
  }
}

TEST(IndexBlockTest, ReportsDamagedEntries) {
  // Block::parse already rejects entries that overrun the block, so the
  // damage an index lookup can still meet is a malformed handle value.
  BlockBuilder b(1);
  b.add(ikey("c", 5), bytes({0x80}));  // value is a truncated handle
  auto bad_handle = *Block::parse(b.finish());
  auto r = IndexBlock::find(bad_handle, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bad block handle offset");
}

TEST(DataBlockTest, GetUserKeyFindsNewestVersionAcrossRestarts) {
  // Restart interval 2: "b"'s versions begin in the restart interval before
  // the one whose restart key first reaches "b".
  std::vector<std::pair<std::string, std::string>> entries = {
      {ikey("a", 1), "a1"},
      {ikey("b", 9), "b9"},
      {ikey("b", 8, ValueType::Delete), ""},
      {ikey("b", 7), "b7"},
      {ikey("c", 4, ValueType::Merge), "c4"},
  };
  auto block = build(entries, 2);
  auto b = DataBlock::get_user_key(*block, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (TableEntry{ValueType::Put, "b9"}));
  auto c = DataBlock::get_user_key(*block, "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, ValueType::Merge);
  EXPECT_FALSE(DataBlock::get_user_key(*block, "bb"));
  EXPECT_FALSE(DataBlock::get_user_key(*block, "0"));
  EXPECT_FALSE(DataBlock::get_user_key(*block, "d"));
}

TEST(DataBlockTest, PlainLookupsAndFilterHandle) {
  BlockBuilder b(1);
  b.add("filter.custom.BloomFilter", BlockHandle{10, 20}.encode());
  b.add("properties", BlockHandle{35, 11}.encode());
  auto block = std::make_shared<const Block>(*Block::parse(b.finish()));
  EXPECT_EQ(DataBlock::get_plain(*block, "properties"), BlockHandle({35, 11}).encode());
  EXPECT_FALSE(DataBlock::get_plain(*block, "filter.bloomfilter"));
  EXPECT_EQ(DataBlock::seek_plain(*block, "g"), BlockHandle({35, 11}).encode());
  EXPECT_FALSE(DataBlock::seek_plain(*block, "q"));
  auto h = find_filter_handle(block, "custom.BloomFilter");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (BlockHandle{10, 20}));
  auto none = find_filter_handle(block, "other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  BlockBuilder bad(1);
  bad.add("filter.custom.BloomFilter", bytes({0x80}));
  auto bad_block = std::make_shared<const Block>(*Block::parse(bad.finish()));
  auto err = find_filter_handle(bad_block, "custom.BloomFilter");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "bad filter block handle");
}

TEST(CompressionTest, EveryCodecRoundTripsWithItsTypeByte) {
  std::mt19937 rng(7);
  std::string input;
  for (int i = 0; i < 20000; ++i) input.push_back(static_cast<char>('a' + rng() % 4));
  struct Case {
    CompressionType type;
    uint8_t byte;
  };
  const std::vector<Case> cases = {
      {CompressionType::NoCompression, 0},   {CompressionType::SnappyCompression, 1},
      {CompressionType::ZlibCompression, 2}, {CompressionType::Bz2Compression, 0},
      {CompressionType::Lz4Compression, 4},  {CompressionType::ZstdCompression, 7},
  };
  for (const auto& c : cases) {
    for (const std::string& data : {input, std::string()}) {
      auto packed = compress_block(data, c.type);
      ASSERT_TRUE(packed) << compression_type_name(c.type);
      EXPECT_EQ(packed->type_byte, c.byte);
      auto back = decompress_block(packed->data, packed->type_byte);
      ASSERT_TRUE(back) << back.error().to_string();
      EXPECT_EQ(*back, data);
    }
  }
  // Stored layouts that are fixed by the format: LZ4's length prefix, zlib's
  // header, zstd's frame magic.
  auto lz4 = *compress_block(input, CompressionType::Lz4Compression);
  EXPECT_EQ(util::decode_fixed32(lz4.data.data()), input.size());
  auto zlib = *compress_block(input, CompressionType::ZlibCompression);
  EXPECT_EQ(static_cast<uint8_t>(zlib.data[0]), 0x78);
  auto zstd = *compress_block(input, CompressionType::ZstdCompression);
  EXPECT_EQ(zstd.data.substr(0, 4), bytes({0x28, 0xB5, 0x2F, 0xFD}));
}

TEST(CompressionTest, DecodesHandWrittenCompressedBlocks) {
  // Snappy raw: varint length 5, literal tag (len-1)<<2, "hello".
  EXPECT_EQ(*decompress_block(bytes({0x05, 0x10}) + "hello", 1), "hello");
  // LZ4: u32 length 5, token 0x50 (5 literals), "hello".
  EXPECT_EQ(*decompress_block(bytes({5, 0, 0, 0, 0x50}) + "hello", 4), "hello");
  // zlib stored block: header 78 01, final stored block of 5 bytes, adler32.
  EXPECT_EQ(*decompress_block(bytes({0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF}) + "hello" +
                                  bytes({0x06, 0x2C, 0x02, 0x15}),
                              2),
            "hello");
  // Zstandard: magic, single-segment header with a 1-byte content size of 5,
  // one last raw block of 5 bytes.
  EXPECT_EQ(*decompress_block(bytes({0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x05, 0x29, 0x00, 0x00}) + "hello", 7), "hello");
}

TEST(CompressionTest, RejectsUnknownTypesAndDamage) {
  for (int t : {3, 5, 6, 8, 255}) {
    auto r = decompress_block("abc", static_cast<uint8_t>(t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), fmt::format("Corruption: unknown compression type byte: 0x{:02x}", t));
  }
  EXPECT_EQ(decompress_block(bytes({0x05, 0x10}) + "he", 1).error().kind, DbErrorKind::Corruption);
  EXPECT_EQ(decompress_block(bytes({9, 0, 0, 0, 0x50}) + "hello", 4).error().kind, DbErrorKind::Corruption);
  EXPECT_EQ(decompress_block("not zlib", 2).error().kind, DbErrorKind::Io);
  EXPECT_EQ(decompress_block("not zstd", 7).error().kind, DbErrorKind::Io);
  auto truncated = compress_block(std::string(1000, 'x'), CompressionType::ZstdCompression)->data;
  truncated.resize(truncated.size() - 3);
  EXPECT_EQ(decompress_block(truncated, 7).error().kind, DbErrorKind::Io);
}

// Stored lengths and streams cannot make a decoder allocate past the block
// size limit: blocks also come from peers.
TEST(CompressionTest, DecompressionIsBoundedByTheBlockSizeLimit) {
  // LZ4 prefix of 1 GiB over five bytes of input: refused before allocating.
  auto lz4 = decompress_block(bytes({0x00, 0x00, 0x00, 0x40, 0x50}) + "hello", 4);
  ASSERT_FALSE(lz4);
  EXPECT_EQ(lz4.error().to_string(), "Corruption: lz4: block decompresses to more than 268435456 bytes");

  const std::string zeros(1 << 20, '\0');
  struct Case {
    CompressionType type;
    const char* codec;
  };
  const std::vector<Case> cases = {{CompressionType::SnappyCompression, "snappy"},
                                   {CompressionType::ZlibCompression, "zlib"},
                                   {CompressionType::Lz4Compression, "lz4"},
                                   {CompressionType::ZstdCompression, "zstd"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    auto packed = compress_block(zeros, c.type);
    ASSERT_TRUE(packed);
    auto capped = decompress_block(packed->data, packed->type_byte, 64 * 1024);
    ASSERT_FALSE(capped) << "a 1 MiB block passed a 64 KiB limit";
    EXPECT_EQ(capped.error().to_string(),
              fmt::format("Corruption: {}: block decompresses to more than 65536 bytes", c.codec));
    auto whole = decompress_block(packed->data, packed->type_byte, zeros.size());
    ASSERT_TRUE(whole) << "a block exactly at the limit is refused";
    EXPECT_EQ(whole->size(), zeros.size());
  }
}

TEST(CompressionTest, NamesRoundTrip) {
  for (int i = 0; i < 6; ++i) {
    auto t = static_cast<CompressionType>(i);
    EXPECT_EQ(compression_type_from_name(compression_type_name(t)), t);
  }
  EXPECT_FALSE(compression_type_from_name("Lz4"));
}

}  // namespace
}  // namespace quorvane::engine::sst
