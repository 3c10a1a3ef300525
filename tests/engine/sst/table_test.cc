#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/sst/file_io.h"
#include "engine/sst/sst_metrics.h"
#include "engine/sst/table_builder.h"
#include "engine/sst/table_format.h"
#include "engine/sst/table_reader.h"
#include "sst_test_util.h"
#include "util/coding.h"
#include "util/fault_fs.h"
#include "util/hash.h"
#include "util/test_temp_dir.h"

namespace quorvane::engine::sst {
namespace {

using quorvane::testing::TempDir;
using testing::bytes;
using testing::ikey;

// The complete table of three entries ("a"@1 -> "1", "b"@2 -> "2",
// "c"@3 -> "3", all Put) written without filter or compression, restart
// interval 16: data block, properties, metaindex, index, hash record, footer.
const std::string kThreeEntryTable =
    // data block @0, 47 bytes + trailer
    bytes({0x00, 0x09, 0x01, 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, '1',  //
           0x00, 0x09, 0x01, 'b', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD, 0x00, '2',  //
           0x00, 0x09, 0x01, 'c', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC, 0x00, '3',  //
           0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,                              //
           0x00, 0xFD, 0xD4, 0x43, 0xD8}) +
    // properties block @52, 11 bytes + trailer
    bytes({0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
           0x00, 0x34, 0x32, 0x24, 0xF0}) +
    // metaindex block @68, 23 bytes + trailer: "properties" -> (52, 11)
    bytes({0x00, 0x0A, 0x02}) + "properties" +
    bytes({0x34, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  //
           0x00, 0x35, 0xC9, 0xCC, 0xD3}) +
    // index block @96, 22 bytes + trailer: last key "c"@3 -> (0, 47)
    bytes({0x00, 0x09, 0x02, 'c', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC, 0x00, 0x00, 0x2F,  //
           0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,                                    //
           0x00, 0x65, 0x09, 0x1D, 0x98}) +
    // hash record @123: XXH3-64 of bytes 0..122, "QVRNFH01"
    bytes({0x83, 0x21, 0x24, 0x63, 0x21, 0x87, 0x79, 0x53}) + "QVRNFH01" +
    // footer @139: metaindex (68, 23), index (96, 22), padding, magic
    bytes({0x44, 0x17, 0x60, 0x16}) + std::string(36, '\0') +
    bytes({0x57, 0xFB, 0x80, 0x8B, 0x24, 0x75, 0x47, 0xDB});

struct BuildOptions {
  uint64_t block_size = 4096;
  uint32_t restart_interval = 16;
  FilterPolicyPtr filter;
  CompressionType compression = CompressionType::NoCompression;
};

class TableTest : public ::testing::Test {
 protected:
  TempDir dir{"sst_table"};
  std::shared_ptr<util::FileSystem> fs = util::default_file_system();
  BlockCachePtr cache = std::make_shared<BlockCache>(64 << 20, 16);

  FileMetaData build(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                     BuildOptions opt = {}) {
    auto tmp = atomic_write_tmp_path(*fs, dir.file(name));
    EXPECT_TRUE(tmp);
    TableBuilder b(7, std::move(tmp->file), opt.block_size, opt.restart_interval, opt.filter, opt.compression);
    for (const auto& [k, v] : entries) EXPECT_TRUE(b.add(k, v));
    auto done = b.finish();
    EXPECT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(atomic_write(*fs, std::move(done->writer), tmp->tmp_path, dir.file(name)));
    return done->meta;
  }

  SstReaderPtr open(const std::string& name, FilterPolicyPtr policy = nullptr) {
    auto r = SstReader::open(*fs, 7, dir.file(name), cache, std::move(policy));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : nullptr;
  }

  void write_raw(const std::string& name, const std::string& contents) {
    std::ofstream(dir.file(name), std::ios::binary) << contents;
  }
  std::string read_raw(const std::string& name) { return *util::read_file(*fs, dir.file(name)); }
};

TEST_F(TableTest, BuilderWritesTheThreeEntryFixture) {
  auto meta = build("000007.sst", {{ikey("a", 1), "1"}, {ikey("b", 2), "2"}, {ikey("c", 3), "3"}});
  EXPECT_EQ(read_raw("000007.sst"), kThreeEntryTable);
  EXPECT_EQ(meta.file_number, 7u);
  EXPECT_EQ(meta.file_size, kThreeEntryTable.size());
  EXPECT_EQ(meta.num_entries, 3u);
  EXPECT_EQ(meta.smallest_key, ikey("a", 1));
  EXPECT_EQ(meta.largest_key, ikey("c", 3));
  EXPECT_EQ(meta.allowed_seeks, 1u << 30);
  EXPECT_FALSE(meta.is_being_compacted());
  EXPECT_EQ(meta.file_type, FileType::Sst);
  // The hash record holds XXH3-64 of everything before it.
  std::string_view all = kThreeEntryTable;
  EXPECT_EQ(util::decode_fixed64(all.data() + all.size() - 64), util::xxh3_64(all.substr(0, all.size() - 64)));
  EXPECT_FALSE(std::filesystem::exists(dir.file("000007.sst.tmp")));
}

TEST_F(TableTest, ReaderReadsTheHandWrittenFixture) {
  write_raw("fixture.sst", kThreeEntryTable);
  auto r = open("fixture.sst", BloomFilterPolicy::default_policy());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_filter());
  EXPECT_EQ(r->file_len(), 187u);
  for (auto [k, v] : {std::pair{"a", "1"}, {"b", "2"}, {"c", "3"}}) {
    auto got = r->get(k);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got) << k;
    EXPECT_EQ(**got, (TableEntry{ValueType::Put, v}));
  }
  EXPECT_FALSE(*r->get("bb"));
  // Above the largest key: not found without reading any data block.
  EXPECT_FALSE(*r->get("d"));
  EXPECT_EQ(cache->shard_usage(cache->shard_index(7, 0)), 47u);  // only the data block of a, b, c
}

TEST_F(TableTest, FlippedDataByteGivesExactChecksumError) {
  std::string damaged = kThreeEntryTable;
  damaged[12] = '0';  // the value of "a"
  write_raw("damaged.sst", damaged);
  auto r = open("damaged.sst");
  ASSERT_TRUE(r);
  auto got = r->get("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "Corruption: block CRC mismatch at offset 0: expected 0xd843d4fd, got 0xeb8f6f41");
  EXPECT_EQ(cache->shard_entries(cache->shard_index(7, 0)), 0u);  // nothing cached

  std::string bad_index = kThreeEntryTable;
  bad_index[100] ^= 0x01;  // inside the index block
  write_raw("bad_index.sst", bad_index);
  auto opened = SstReader::open(*fs, 8, dir.file("bad_index.sst"), cache, nullptr);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, DbErrorKind::Corruption);
  EXPECT_NE(opened.error().message.find("block CRC mismatch at offset 96"), std::string::npos);
}

TEST_F(TableTest, FooterAndBoundsErrors) {
  struct Case {
    std::string name;
    std::string contents;
    std::string message;
  };
  std::string bad_magic = kThreeEntryTable;
  bad_magic.back() = 0;
  std::string index_past_end = kThreeEntryTable;
  index_past_end[142] = 0x7F;  // index handle (96, 127): ends past the file
  std::string index_offset_past = kThreeEntryTable;
  index_offset_past[141] = static_cast<char>(0xE0);  // offset 0x60 | 0x16 << 7 = 2912, size 0
  const std::vector<Case> cases = {
      {"short", std::string(47, 'x'), "file too short to be an sstable"},
      {"magic", bad_magic, "bad sstable magic number"},
      {"index end", index_past_end, "index block end out of bounds: offset=96, size=127, file_len=187"},
      {"index offset", index_offset_past, "index block offset out of bounds: 2912 (file_len=187)"},
  };
  for (const auto& c : cases) {
    write_raw(c.name, c.contents);
    auto r = SstReader::open(*fs, 1, dir.file(c.name), cache, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), "Corruption: " + c.message) << c.name;
  }
  auto missing = SstReader::open(*fs, 1, dir.file("missing.sst"), cache, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DbErrorKind::Io);
}

TEST(BlockBoundsTest, CheckBlockHandleAndTrailer) {
  EXPECT_EQ(*check_block_handle({10, 20}, 35, 5, "data"), 25u);
  EXPECT_EQ(check_block_handle({10, 21}, 35, 5, "data").error().message,
            "data block end out of bounds: offset=10, size=21, file_len=35");
  EXPECT_EQ(check_block_handle({36, 0}, 35, 5, "data").error().message,
            "data block offset out of bounds: 36 (file_len=35)");
  EXPECT_EQ(check_block_handle({10, UINT64_MAX - 12}, 35, 5, "data").error().message,
            "data block offset+size overflow");
  EXPECT_EQ(verify_block_trailer("abc", 1, 9).error().message, "block at offset 9 truncated: have 3 bytes, need 6");
}

TEST_F(TableTest, BuilderOrderChecksAndEmptyTable) {
  auto tmp = atomic_write_tmp_path(*fs, dir.file("order.sst"));
  TableBuilder b(1, std::move(tmp->file), 4096, 16, nullptr, CompressionType::NoCompression);
  ASSERT_TRUE(b.add(ikey("a", 5, ValueType::PutWithTTL), "x"));
  ASSERT_TRUE(b.add(ikey("a", 5, ValueType::PutWithTTL), "dup"));  // dropped
  auto lower_type = b.add(ikey("a", 5, ValueType::Put), "y");     // same seq, lower type: smaller
  ASSERT_FALSE(lower_type);
  EXPECT_EQ(lower_type.error().to_string(), "Invalid key order: Keys must be added in order");
  ASSERT_TRUE(b.add(ikey("b", 1), "z"));
  auto done = b.finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->meta.num_entries, 2u);

  auto tmp2 = atomic_write_tmp_path(*fs, dir.file("unchecked.sst"));
  TableBuilder u(2, std::move(tmp2->file), 4096, 16, nullptr, CompressionType::NoCompression);
  ASSERT_TRUE(u.add_unchecked(ikey("a", 5), "x"));
  ASSERT_TRUE(u.add_unchecked(ikey("a", 5), "x"));
  EXPECT_EQ(u.finish()->meta.num_entries, 2u);

  auto tmp3 = atomic_write_tmp_path(*fs, dir.file("empty.sst"));
  TableBuilder e(3, std::move(tmp3->file), 4096, 16, nullptr, CompressionType::NoCompression);
  auto empty = e.finish();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "Empty table: smallest key is none");
}

TEST_F(TableTest, DataBlocksAreCutAtBlockSizeAndIndexedByLastKey) {
  // Restart interval 1 keeps every entry 3 + 13 + 100 bytes; with block size
  // 250 a block is cut after the add that reaches 250 (2 entries: 232 + 8 =
  // 240 < 250, 3 entries: 348 + 12 >= 250).
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 9; ++i) entries.emplace_back(ikey(fmt::format("k{:04}", i), 1), std::string(100, 'v'));
  BuildOptions opt;
  opt.block_size = 250;
  opt.restart_interval = 1;
  build("cut.sst", entries, opt);
  auto r = open("cut.sst");
  DataBlockIter index(r->index_block());
  std::vector<std::string> last_keys;
  for (index.seek_to_first(); index.valid(); index.next()) last_keys.emplace_back(index.key());
  EXPECT_EQ(last_keys, (std::vector<std::string>{entries[2].first, entries[5].first, entries[8].first}));

  // An entry larger than the block size forms a block by itself.
  BuildOptions tiny;
  tiny.block_size = 50;
  build("big.sst", {{ikey("a", 1), std::string(100, 'x')}, {ikey("b", 1), "small"}}, tiny);
  auto big = open("big.sst");
  DataBlockIter bi(big->index_block());
  int blocks = 0;
  for (bi.seek_to_first(); bi.valid(); bi.next()) ++blocks;
  EXPECT_EQ(blocks, 2);
}

TEST_F(TableTest, EveryCompressionRoundTripsThroughATable) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 500; ++i) entries.emplace_back(ikey(fmt::format("user{:05}", i), 10), fmt::format("value-{}", i));
  for (int c = 0; c < 6; ++c) {
    BuildOptions opt;
    opt.compression = static_cast<CompressionType>(c);
    opt.filter = BloomFilterPolicy::default_policy();
    std::string name = fmt::format("c{}.sst", c);
    build(name, entries, opt);
    auto r = SstReader::open(*fs, 100 + c, dir.file(name), cache, BloomFilterPolicy::default_policy());
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)->has_filter());
    for (int i = 0; i < 500; i += 37) {
      auto got = (*r)->get(fmt::format("user{:05}", i));
      ASSERT_TRUE(got && *got) << c << " " << i;
      EXPECT_EQ((*got)->value, fmt::format("value-{}", i));
    }
    EXPECT_FALSE(*(*r)->get("user99999"));
  }
}

TEST_F(TableTest, FilterNamesInMetaindex) {
  // Without a filter the metaindex holds only "properties".
  build("nofilter.sst", {{ikey("a", 1), "1"}});
  auto plain = open("nofilter.sst", BloomFilterPolicy::default_policy());
  EXPECT_FALSE(plain->has_filter());

  BuildOptions opt;
  opt.filter = BloomFilterPolicy::default_policy();
  build("filter.sst", {{ikey("a", 1), "1"}}, opt);
  EXPECT_TRUE(open("filter.sst", BloomFilterPolicy::default_policy())->has_filter());
  EXPECT_FALSE(open("filter.sst")->has_filter());  // opened without a policy

  // A filter stored under the legacy name "filter.bloomfilter" is used too.
  class LegacyName final : public FilterPolicy {
   public:
    std::string debug_string() const override { return "legacy"; }
    std::string_view name() const override { return "bloomfilter"; }
    std::string create_filter(const std::vector<std::string_view>& keys) const override {
      return BloomFilterPolicy(10).create_filter(keys);
    }
    bool key_may_match(std::string_view k, std::string_view f) const override {
      return BloomFilterPolicy(10).key_may_match(k, f);
    }
  };
  opt.filter = std::make_shared<LegacyName>();
  build("legacy.sst", {{ikey("a", 1), "1"}}, opt);
  auto legacy = open("legacy.sst", BloomFilterPolicy::default_policy());
  EXPECT_TRUE(legacy->has_filter());
  EXPECT_TRUE(*legacy->get("a"));
}

TEST_F(TableTest, FiltersFollowDataBlockOffsets) {
  // Blocks of ~1 KiB: filter i covers the blocks starting in [2048 i, 2048 (i+1)).
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 40; ++i) entries.emplace_back(ikey(fmt::format("k{:03}", i), 1), std::string(200, 'v'));
  BuildOptions opt;
  opt.block_size = 1000;
  opt.filter = BloomFilterPolicy::default_policy();
  build("windows.sst", entries, opt);
  auto r = open("windows.sst", BloomFilterPolicy::default_policy());
  for (const auto& [k, v] : entries) {
    auto got = r->get(extract_user_key(k));
    ASSERT_TRUE(got && *got) << k;
  }
  // Absent keys that fall into a block's range are mostly rejected by the
  // filter without a block read.
  BlockCachePtr fresh = std::make_shared<BlockCache>(1 << 20, 1);
  auto r2 = *SstReader::open(*fs, 9, dir.file("windows.sst"), fresh, BloomFilterPolicy::default_policy());
  int read = 0;
  for (int i = 0; i < 39; ++i) {
    ASSERT_FALSE(*r2->get(fmt::format("k{:03}x", i)));
  }
  read = static_cast<int>(fresh->shard_entries(0));
  EXPECT_LT(read, 5);
}

TEST_F(TableTest, MultiGetReadsEachBlockOnceInInputOrder) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 60; ++i) entries.emplace_back(ikey(fmt::format("k{:03}", i), 1), std::string(100, 'a' + i % 26));
  BuildOptions opt;
  opt.block_size = 1024;
  build("multi.sst", entries, opt);
  BlockCachePtr fresh = std::make_shared<BlockCache>(1 << 20, 1);
  auto r = *SstReader::open(*fs, 9, dir.file("multi.sst"), fresh, nullptr);
  auto got = r->multi_get({"k001", "k050", "k002", "nope", "k999"});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0]->value, std::string(100, 'b'));
  EXPECT_EQ((*got)[1]->value, std::string(100, 'a' + 50 % 26));
  EXPECT_EQ((*got)[2]->value, std::string(100, 'c'));
  EXPECT_FALSE((*got)[3]);
  EXPECT_FALSE((*got)[4]);
  EXPECT_EQ(fresh->shard_entries(0), 2u);  // k001/k002 share one block
}

class ReadaheadTest : public TableTest {
 protected:
  // 20 equal data blocks of two 118-byte entries each (restart interval 1).
  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 40; ++i) entries.emplace_back(ikey(fmt::format("k{:06}", i), 1), std::string(100, 'r'));
    BuildOptions opt;
    opt.block_size = 200;
    opt.restart_interval = 1;
    build("ra.sst", entries, opt);
    reader = open("ra.sst");
    DataBlockIter it(reader->index_block());
    for (it.seek_to_first(); it.valid(); it.next()) handles.push_back(*BlockHandle::decode(it.value()));
    ASSERT_EQ(handles.size(), 20u);
    for (const auto& h : handles) ASSERT_EQ(h.size, handles[0].size);
  }

  struct Counts {
    uint64_t windows, served, wasted;
  };
  static Counts counts() {
    auto& m = sst_metrics();
    return {m.readahead_window_reads.value(), m.readahead_blocks_served.value(), m.readahead_bytes_wasted.value()};
  }

  SstReaderPtr reader;
  std::vector<BlockHandle> handles;
};

TEST_F(ReadaheadTest, WindowsGrowWithTheSequentialRun) {
  ReadaheadState st(1 << 20);
  const uint64_t n = handles[0].size + kBlockTrailerSize;
  // Expected (window reads, blocks served) after each block 1..12.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {0, 0}, {0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, {2, 7}, {2, 8}};
  Counts base = counts();
  for (size_t i = 0; i < 10; ++i) {  // stop inside the window of blocks 5..12
    auto b = reader->read_block_readahead(handles[i], st);
    ASSERT_TRUE(b) << b.error().to_string();
    Counts c = counts();
    EXPECT_EQ(c.windows - base.windows, expected[i].first) << "block " << i + 1;
    EXPECT_EQ(c.served - base.served, expected[i].second) << "block " << i + 1;
  }
  EXPECT_EQ(st.window_offset, handles[4].offset);
  EXPECT_EQ(st.window_len, 8 * n);
  EXPECT_EQ(st.unserved, 2 * n);
  // Jumping back to block 1 (cached) drops the window; its unread bytes are waste.
  ASSERT_TRUE(reader->read_block_readahead(handles[0], st));
  EXPECT_EQ(counts().wasted - base.wasted, 2 * n);
  EXPECT_EQ(st.window_len, 0u);
  EXPECT_EQ(st.run, 0);
}

TEST_F(ReadaheadTest, WindowIsAtLeastOneBlockAndStopsAtEndOfFile) {
  const uint64_t n = handles[0].size + kBlockTrailerSize;
  ReadaheadState small(10);  // smaller than a block
  for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(reader->read_block_readahead(handles[i], small));
  EXPECT_EQ(small.window_len, n);

  BlockCachePtr fresh = std::make_shared<BlockCache>(64 << 20, 16);
  auto r = *SstReader::open(*fs, 11, dir.file("ra.sst"), fresh, nullptr);
  ReadaheadState big(1ull << 40);
  for (size_t i = 14; i < 20; ++i) ASSERT_TRUE(r->read_block_readahead(handles[i], big));
  EXPECT_LE(big.window_offset + big.window_len, r->file_len());
  EXPECT_EQ(big.window_offset + big.window_len, r->file_len()) << "the last window runs to the end of the file";
}

TEST_F(ReadaheadTest, FailedWindowReadLeavesNoWindow) {
  // A tiny block cache keeps nothing, so every block goes through the window logic.
  BlockCachePtr tiny = std::make_shared<BlockCache>(1, 1);
  auto r = *SstReader::open(*fs, 12, dir.file("ra.sst"), tiny, nullptr);
  std::string original = read_raw("ra.sst");
  ReadaheadState st(1 << 20);
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(r->read_block_readahead(handles[i], st));  // window over 3..4
  // The file shrinks behind the reader: the window for block 5 cannot be filled.
  std::filesystem::resize_file(dir.file("ra.sst"), handles[4].offset + 10);
  auto b = r->read_block_readahead(handles[4], st);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().to_string(), "IO error: failed to fill whole buffer in positioned read");
  EXPECT_EQ(st.window_len, 0u);
  EXPECT_EQ(st.unserved, 0u);
  // With the file whole again, the next sequential block is read from the
  // file, not from the half-filled buffer, and its entries are intact.
  write_raw("ra.sst", original);
  uint64_t served_before = sst_metrics().readahead_blocks_served.value();
  auto next = r->read_block_readahead(handles[5], st);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(sst_metrics().readahead_blocks_served.value(), served_before);
  DataBlockIter it(*next);
  it.seek_to_first();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), ikey("k000010", 1));
}

TEST_F(TableTest, AtomicWriteLeavesTargetWhenRenameFails) {
  auto fault = std::make_shared<util::FaultFileSystem>(fs);
  write_raw("target", "old");
  auto tmp = atomic_write_tmp_path(*fault, dir.file("target"));
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->file->append("new"));
  fault->inject({.op = util::FaultOp::Rename});
  auto r = atomic_write(*fault, std::move(tmp->file), tmp->tmp_path, dir.file("target"));
  ASSERT_FALSE(r);
  EXPECT_EQ(read_raw("target"), "old");
  EXPECT_EQ(read_raw("target.tmp"), "new");

  // A directory that cannot be synced is not a failure.
  fault->inject({.op = util::FaultOp::SyncDir});
  ASSERT_TRUE(write_file_atomically(*fault, dir.file("target"), "newer"));
  EXPECT_EQ(read_raw("target"), "newer");
}

TEST_F(TableTest, ReadExactAtReportsShortFiles) {
  write_raw("short", "0123456789");
  auto file = *fs->new_random_access_file(dir.file("short"));
  char buf[8];
  ASSERT_TRUE(read_exact_at(*file, 2, 8, buf));
  EXPECT_EQ(std::string(buf, 8), "23456789");
  auto r = read_exact_at(*file, 5, 8, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to fill whole buffer in positioned read");
}

}  // namespace
}  // namespace quorvane::engine::sst
