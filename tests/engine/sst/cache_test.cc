#include <gtest/gtest.h>

#include <filesystem>

#include "engine/sst/block_cache.h"
#include "engine/sst/file_io.h"
#include "engine/sst/sst_metrics.h"
#include "engine/sst/table_builder.h"
#include "engine/sst/table_cache.h"
#include "metrics/exposition.h"
#include "sst_test_util.h"
#include "util/test_temp_dir.h"

namespace quorvane::engine::sst {
namespace {

using quorvane::testing::TempDir;
using testing::ikey;

BlockPtr make_block(std::string_view tag) {
  BlockBuilder b(16);
  b.add(tag, "v");
  return std::make_shared<const Block>(*Block::parse(b.finish()));
}

uint64_t evictions() { return sst_metrics().block_cache_evictions.value(); }

TEST(BlockCacheTest, ShardCountAndCapacity) {
  BlockCache sixteen(1000, 10);
  EXPECT_EQ(sixteen.shard_count(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(sixteen.shard_capacity(i), 62u);
  BlockCache one(1000, 1);
  EXPECT_EQ(one.shard_count(), 1u);
  EXPECT_EQ(one.shard_capacity(0), 1000u);
  BlockCache zero(1000, 0);
  EXPECT_EQ(zero.shard_count(), 1u);
}

TEST(BlockCacheTest, ShardChoiceRotatesTheOffset) {
  BlockCache cache(1 << 20, 16);
  struct Case {
    uint64_t file, offset;
    size_t shard;
  };
  const std::vector<Case> cases = {
      {3, 0, 3},                      // offset 0: the file number decides
      {0, 1, 0},                      // 1 rotl 17 = 0x20000: low bits 0
      {0, uint64_t{1} << 47, 1},      // rotates round to bit 0
      {5, uint64_t{1} << 47, 4},      // 1 XOR 5
      {17, uint64_t{3} << 47, 2},     // 3 XOR 17 = 18 -> 2
  };
  for (const auto& c : cases) EXPECT_EQ(cache.shard_index(c.file, c.offset), c.shard) << c.file << "/" << c.offset;
}

TEST(BlockCacheTest, EvictsLeastRecentlyUsedUnpinnedBlocks) {
  BlockCache cache(300, 1);
  uint64_t before = evictions();
  cache.insert(1, 0, make_block("a"), 100);
  cache.insert(1, 100, make_block("b"), 100);
  cache.insert(1, 200, make_block("c"), 100);
  ASSERT_TRUE(cache.get(1, 0));  // a becomes most recently used
  cache.insert(1, 300, make_block("d"), 100);
  EXPECT_FALSE(cache.get(1, 100)) << "b was least recently used";
  EXPECT_TRUE(cache.get(1, 0));
  EXPECT_TRUE(cache.get(1, 200));
  EXPECT_TRUE(cache.get(1, 300));
  EXPECT_EQ(cache.shard_usage(0), 300u);
  EXPECT_EQ(evictions() - before, 1u);
  std::string text = metrics::gather_metrics_text();
  EXPECT_NE(text.find("quorvane_block_cache_evictions_total"), std::string::npos) << "exported at /metrics";
}

TEST(BlockCacheTest, PinnedBlocksSurviveUntilReleased) {
  BlockCache cache(100, 1);
  BlockPtr big = make_block("big");
  cache.insert(1, 0, big, 500);  // larger than the shard, but pinned by `big`
  EXPECT_TRUE(cache.get(1, 0));
  EXPECT_EQ(cache.shard_usage(0), 500u);
  big.reset();
  cache.insert(1, 10, make_block("small"), 10);
  EXPECT_FALSE(cache.get(1, 0));
  EXPECT_EQ(cache.shard_usage(0), 10u);
}

TEST(BlockCacheTest, AllPinnedShardStaysAboveCapacity) {
  BlockCache cache(100, 1);
  std::vector<BlockPtr> held;
  uint64_t before = evictions();
  for (uint64_t i = 0; i < 5; ++i) {
    held.push_back(make_block("x"));
    cache.insert(2, i, held.back(), 40);
  }
  EXPECT_EQ(evictions() - before, 0u);
  EXPECT_EQ(cache.shard_entries(0), 5u);
  EXPECT_EQ(cache.shard_usage(0), 200u);
}

TEST(BlockCacheTest, ReinsertReplacesAndAdjustsUsage) {
  BlockCache cache(1000, 1);
  cache.insert(1, 0, make_block("old"), 100);
  BlockPtr replacement = make_block("new");
  cache.insert(1, 0, replacement, 30);
  EXPECT_EQ(cache.shard_usage(0), 30u);
  EXPECT_EQ(cache.shard_entries(0), 1u);
  EXPECT_EQ(cache.get(1, 0), replacement);
}

class TableCacheTest : public ::testing::Test {
 protected:
  TempDir dir{"table_cache"};
  std::shared_ptr<util::FileSystem> fs = util::default_file_system();
  BlockCachePtr blocks = std::make_shared<BlockCache>(1 << 20, 4);

  void write_table(const std::string& path, uint64_t number) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto tmp = atomic_write_tmp_path(*fs, path);
    TableBuilder b(number, std::move(tmp->file), 4096, 16, nullptr, CompressionType::NoCompression);
    ASSERT_TRUE(b.add(ikey(fmt::format("key{}", number), 1), "v"));
    auto done = b.finish();
    ASSERT_TRUE(atomic_write(*fs, std::move(done->writer), tmp->tmp_path, path));
  }
  FileMetaData meta(uint64_t number, FileType type = FileType::Sst) {
    FileMetaData m;
    m.file_number = number;
    m.file_type = type;
    return m;
  }
};

TEST_F(TableCacheTest, EvictsLeastRecentlyUsedReader) {
  for (uint64_t n : {1, 2, 3}) write_table(dir.file(table_file_name(n, FileType::Sst)), n);
  TableCache cache(fs, dir.str(), blocks, nullptr, 2);
  for (uint64_t n : {1, 2, 1, 3}) ASSERT_TRUE(cache.find_table(meta(n), std::nullopt)) << n;
  EXPECT_TRUE(cache.contains(1));
  EXPECT_FALSE(cache.contains(2));
  EXPECT_TRUE(cache.contains(3));
  // A hit returns the same reader.
  auto a = *cache.find_table(meta(1), std::nullopt);
  auto b = *cache.find_table_by_number(1);
  EXPECT_EQ(a, b);
}

TEST_F(TableCacheTest, CapacityZeroKeepsOneReader) {
  for (uint64_t n : {1, 2}) write_table(dir.file(table_file_name(n, FileType::Sst)), n);
  TableCache cache(fs, dir.str(), blocks, nullptr, 0);
  ASSERT_TRUE(cache.find_table_by_number(1));
  ASSERT_TRUE(cache.find_table_by_number(2));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(2));
}

TEST_F(TableCacheTest, TableDirectoryFallsBackToFlatLayout) {
  write_table(dir.file("000042.gsst"), 42);  // flat, older layout
  write_table(dir.file("cf-000007/000043.gsst"), 43);
  TableCache cache(fs, dir.str(), blocks, nullptr, 8);
  auto flat = cache.find_table(meta(42, FileType::GraphSst), "cf-000007");
  ASSERT_TRUE(flat) << flat.error().to_string();
  EXPECT_EQ((*flat)->path(), dir.file("000042.gsst"));
  auto nested = cache.find_table(meta(43, FileType::GraphSst), "cf-000007");
  ASSERT_TRUE(nested);
  EXPECT_EQ((*nested)->path(), dir.file("cf-000007/000043.gsst"));
  auto missing = cache.find_table(meta(44, FileType::GraphSst), "cf-000007");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DbErrorKind::Io);
  EXPECT_FALSE(cache.contains(44));
}

TEST_F(TableCacheTest, EvictAndRetain) {
  for (uint64_t n : {1, 2, 3}) write_table(dir.file(table_file_name(n, FileType::Sst)), n);
  TableCache cache(fs, dir.str(), blocks, nullptr, 8);
  for (uint64_t n : {1, 2, 3}) ASSERT_TRUE(cache.find_table_by_number(n));
  auto held = cache.evict(2);
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held->get("key2")) << "an evicted reader stays usable by its holder";
  EXPECT_FALSE(cache.evict(2));
  cache.retain({3});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(3));
  cache.retain({});
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace quorvane::engine::sst
