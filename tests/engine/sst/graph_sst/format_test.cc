// Byte fixtures of both file versions with every zone, and the round trip
// of every zone through the readers.
#include <gtest/gtest.h>

#include "engine/sst/graph_sst/reader.h"
#include "engine/sst/graph_sst/flush.h"
#include "fixtures.h"

namespace quorvane::engine::sst::graph_sst::testing {
namespace {

// Version 1: hot zone (one page: nodes 5 and 9, codes of 2 bytes), warm zone
// (one page: node 5), then the rest of the file from offset 8192.
constexpr std::string_view kV1HotHead =
    "0500000000000000 02 03 a902 aabb 0000"      // node 5: neighbours 3, 300 (delta 297), code, padding
    "0900000000000000 00 0102 0000000000";       // node 9: no neighbours, code
constexpr std::string_view kV1HotTrailer = "0200 0500000000000000 d6873c83 0000";
constexpr std::string_view kV1WarmHead = "0500000000000000 0000803f 000000c0";
constexpr std::string_view kV1WarmTrailer = "0100 0500000000000000 a5450a65 0000";
constexpr std::string_view kV1Rest =
    // edge zone @8192: node 5, 1 edge, 1 segment [100, 199] with tx bounds (7, open)
    "0500000000000000 01000000 01"
    "6400000000000000 c700000000000000 0180 0700000000000000 ffffffffffffffff"
    "0900000000000000 01000000 6400000000000000 c800000000000000 0500 6b6e6f7773 0000"
    "0700000000000000 0000000000000000 31474d58545f5842"
    // cold zone @8300: node 9 props "p"
    "0900000000000000 01000000 70"
    // dict zone @8313
    "01000000 01000000 05000000 6b6e6f7773"
    // reverse-edge zone @8330: directory (node 9 at 20), block with an author trailer
    "01000000 0900000000000000 1400000000000000"
    "0900000000000000 01000000 01"
    "6400000000000000 6400000000000000 0180 0000000000000000 ffffffffffffffff"
    "0500000000000000 01000000 6400000000000000 c800000000000000 0500 6b6e6f7773 0000"
    "2a00000000000000 31485455415f5842"
    // node-label zone @8450
    "01000000 09 09000000 090000000000000009 08000000 0100000004000000"
    // index zone @8480: directory, time ranges, bloom filter, tombstones
    "50000000 0200000000000000"
    "0500000000000000 00000000 0000 00000000 0000 0020000000000000 0000000000000000"
    "0900000000000000 00000000 0000 00000000 0000 0000000000000000 6c20000000000000"
    "18000000 01000000 00000000 6400000000000000 c700000000000000"
    "14000000 4000000000000000 08000000 01419404104a8208"
    "0c000000 01000000 4d00000000000000"
    // footer
    "3154535368707247 07000000 0200000000000000 0100000000000000 02000000 1000 01 0f"
    "0000000000000000 0010000000000000"    // hot
    "0010000000000000 0010000000000000"    // warm
    "0020000000000000 6c00000000000000"    // edge
    "6c20000000000000 0d00000000000000"    // cold
    "2021000000000000 9800000000000000"    // index
    "6400000000000000 0100000000000000 d204000000000000"
    "7920000000000000 1100000000000000"    // dict
    "8a20000000000000 7800000000000000"    // reverse-edge
    "0221000000000000 1e00000000000000"    // node-label
    "02 0200 03000000 00 f6f79ede";

// Version 2: ivf directory and two clusters' posting pages, codebook zone,
// warm page, then the rest of the file from offset 12380.
constexpr std::string_view kV2IvfHead =
    "03000000 2800000000000000 01000000 0000000000000000 00000000 2810000000000000 02000000"
    "0700000000000000 0102";
constexpr std::string_view kV2Page0Trailer = "01000000 5c226eda";
constexpr std::string_view kV2Page1Head = "0600000000000000 0506 0800000000000000 0304";
constexpr std::string_view kV2Page1Trailer = "02000000 f0d909eb";
constexpr std::string_view kV2Codebook =
    "18000000 02000000 02000000 0000803f 00000000 00000000 0000803f"
    "14000000 01000000 01000000 02000000 0000003f 0000803e";
constexpr std::string_view kV2WarmHead = "0700000000000000 0000803f 00000040";
constexpr std::string_view kV2WarmTrailer = "0100 0700000000000000 3337c056 0000";
constexpr std::string_view kV2Rest =
    "0700000000000000 01000000 01 0a00000000000000 1400000000000000 0100"
    "0600000000000000 01000000 0a00000000000000 6e00000000000000 0100 74 0000"
    "0700000000000000 01000000 71"
    "01000000 02000000 05000000 6c696b6573"
    "01000000 0800000000000000 1400000000000000 0800000000000000 00000000 00"
    "01000000 08 04000000 00000001 03000000 726564"
    // index zone: empty directory, cluster sizes 1, 0, 2, time ranges, bloom, tombstones
    "08000000 0000000000000000 03000000 01000000 00000000 02000000"
    "18000000 01000000 00000000 0a00000000000000 1400000000000000"
    "14000000 4000000000000000 08000000 1104ba0864807600"
    "0c000000 01000000 6300000000000000"
    // footer
    "3254535368707247 02000000 0300000000000000 0100000000000000 02000000 cdab0000 02000000 00 1f 02 00"
    "0000000000000000 2820000000000000"    // ivf
    "5c20000000000000 0010000000000000"    // warm
    "5c30000000000000 4000000000000000"    // edge
    "9c30000000000000 0d00000000000000"    // cold
    "ef30000000000000 6000000000000000"    // index
    "2820000000000000 3400000000000000"    // codebook
    "0a00000000000000 0100000000000000 0400000000000000 3700000000000000"
    "a930000000000000 1100000000000000"    // dict
    "ba30000000000000 2100000000000000"    // reverse-edge
    "db30000000000000 1400000000000000"    // node-label
    "8318c186";

std::string at(const std::string& s, size_t from, size_t n) { return hex(std::string_view(s).substr(from, n)); }
std::string fx(std::string_view h) { return hex(unhex(h)); }

TEST(GraphSstFormatTest, Version1BytesMatchTheFixture) {
  const std::string f = build_v1().bytes;
  ASSERT_EQ(f.size(), 8192 + unhex(kV1Rest).size());
  EXPECT_EQ(at(f, 0, 32), fx(kV1HotHead));
  EXPECT_EQ(at(f, 32, 4048), std::string(2 * 4048, '0')) << "unused page bytes are zero";
  EXPECT_EQ(at(f, 4080, 16), fx(kV1HotTrailer));
  EXPECT_EQ(at(f, 4096, 16), fx(kV1WarmHead));
  EXPECT_EQ(at(f, 4096 + 4080, 16), fx(kV1WarmTrailer));
  EXPECT_EQ(at(f, 8192, f.size() - 8192), fx(kV1Rest));
}

TEST(GraphSstFormatTest, Version2BytesMatchTheFixture) {
  const std::string f = build_v2().bytes;
  ASSERT_EQ(f.size(), 12380 + unhex(kV2Rest).size());
  EXPECT_EQ(at(f, 0, 50), fx(kV2IvfHead));
  EXPECT_EQ(at(f, 40 + 4088, 8), fx(kV2Page0Trailer));
  EXPECT_EQ(at(f, 40 + 4096, 20), fx(kV2Page1Head));
  EXPECT_EQ(at(f, 40 + 4096 + 4088, 8), fx(kV2Page1Trailer));
  EXPECT_EQ(at(f, 8232, 52), fx(kV2Codebook));
  EXPECT_EQ(at(f, 8284, 16), fx(kV2WarmHead));
  EXPECT_EQ(at(f, 8284 + 4080, 16), fx(kV2WarmTrailer));
  EXPECT_EQ(at(f, 12380, f.size() - 12380), fx(kV2Rest));
}

TEST(GraphSstFormatTest, Version1ZonesReadBack) {
  const V1Fixture fixture = build_v1();
  auto index = GraphSst::read_index_zone_v1(file_of(fixture.bytes), fixture.bytes.size());
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  EXPECT_EQ(index->footer.covered_raft_index, 1234u);
  EXPECT_EQ(index->tombstones, std::vector<uint64_t>{77});
  EXPECT_TRUE(GraphSst::node_bloom_may_contain(index->bloom, 5));
  EXPECT_TRUE(GraphSst::node_bloom_may_contain(index->bloom, 9));
  EXPECT_EQ(index->time_ranges, (std::vector<TimeRangeEntry>{{100, 199, 0}}));

  auto hot = GraphSst::read_hot_zone(*index);
  ASSERT_TRUE(hot.has_value()) << hot.error().to_string();
  EXPECT_EQ(*hot, (std::vector<HotEntry>{{5, {3, 300}, std::string("\xaa\xbb", 2)}, {9, {}, std::string("\x01\x02", 2)}}));
  auto one = GraphSst::read_hot_node(*index, 9);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(**one, hot->back());
  EXPECT_EQ(GraphSst::read_hot_node(*index, 6).value(), std::nullopt);
  EXPECT_EQ(GraphSst::read_warm_zone(*index).value(), (std::vector<VectorEntry>{{5, {1.0f, -2.0f}}}));
  EXPECT_EQ(GraphSst::read_edge_zone(*index).value(), std::vector<NodeEdgeBlock>{fixture.edge_block});
  EXPECT_EQ(GraphSst::read_reverse_edge_zone(*index).value(), std::vector<NodeEdgeBlock>{fixture.reverse_block});
  EXPECT_EQ(GraphSst::read_cold_zone(*index).value(), (std::vector<NodePropsBlock>{{9, "p"}}));
  EXPECT_EQ(GraphSst::read_dict_zone(*index).value(), (std::vector<DictEntry>{{1, "knows"}}));
  auto labels = GraphSst::read_node_label_zone(*index).value();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].tag, 9);
  EXPECT_EQ(decode_u32_list(labels[0].value), std::vector<uint32_t>{4});
}

TEST(GraphSstFormatTest, Version2ZonesReadBack) {
  const V2Fixture fixture = build_v2();
  auto index = GraphSst::read_index_zone_v2(file_of(fixture.bytes), fixture.bytes.size());
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  EXPECT_EQ(index->cluster_sizes, (std::vector<uint32_t>{1, 0, 2}));
  EXPECT_EQ(index->footer.codebook_gen, 4u);
  EXPECT_EQ(index->footer.config_word, 0xABCDu);
  for (uint64_t id : {6, 7, 8}) EXPECT_TRUE(index->may_contain(id));
  auto ivf = GraphSst::read_ivf_zone(*index, 10);
  ASSERT_TRUE(ivf.has_value()) << ivf.error().to_string();
  using Cluster = std::pair<uint32_t, std::vector<PostingEntry>>;
  EXPECT_EQ(*ivf, (std::vector<Cluster>{{0, {{7, "\x01\x02"}}}, {2, {{6, "\x05\x06"}, {8, "\x03\x04"}}}}));
  EXPECT_EQ(GraphSst::read_ivf_zone(*index, 1).value().size(), 1u) << "only the clusters asked for";
  auto cb = GraphSst::read_codebook_zone(*index);
  ASSERT_TRUE(cb.has_value()) << cb.error().to_string();
  EXPECT_EQ(cb->centroids, fixture.centroids);
  EXPECT_EQ(std::get<PqCodebookData>(cb->quantizer), fixture.codebook);
  EXPECT_EQ(GraphSst::read_warm_zone(*index).value(), (std::vector<VectorEntry>{{7, {1.0f, 2.0f}}}));
  EXPECT_EQ(GraphSst::read_edge_zone(*index).value(), std::vector<NodeEdgeBlock>{fixture.edge_block});
  EXPECT_EQ(GraphSst::read_reverse_edge_zone(*index).value(), std::vector<NodeEdgeBlock>{fixture.reverse_block});
  EXPECT_EQ(GraphSst::read_cold_zone(*index).value(), (std::vector<NodePropsBlock>{{7, "q"}}));
  EXPECT_EQ(GraphSst::read_dict_zone(*index).value(), (std::vector<DictEntry>{{2, "likes"}}));
  EXPECT_EQ(GraphSst::read_node_label_zone(*index).value(), (std::vector<LabelRow>{{8, be32(1), "red"}}));
  EXPECT_EQ(index->tombstones, std::vector<uint64_t>{99});
}

// A file with nothing but its index: empty zones at their offsets, optional
// zones (0, 0), no flags; version 2 without ivf or codebook starts with its
// warm zone at offset 0 and answers the codebook read with NotFound.
TEST(GraphSstFormatTest, EmptyFiles) {
  auto out = std::make_shared<std::string>();
  GraphSstWriter w(std::make_unique<StringSink>(out), GraphSstWriterParams{.dim = 4}, 0);
  ASSERT_TRUE(std::move(w).finish());
  auto v1 = GraphSst::read_index_zone_v1(file_of(*out), out->size());
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  EXPECT_EQ(v1->footer.flags, 0);
  EXPECT_EQ(v1->footer.dict_zone, ZoneHandle{});
  EXPECT_EQ(v1->footer.min_segment_start, 0u);
  EXPECT_EQ(v1->bloom.num_bits, 64u);
  EXPECT_TRUE(GraphSst::read_hot_zone(*v1).value().empty());

  auto out2 = std::make_shared<std::string>();
  GraphSstWriterV2 w2(std::make_unique<StringSink>(out2), GraphSstWriterV2Params{.dim = 4}, 0);
  ASSERT_TRUE(std::move(w2).finish());
  auto v2 = GraphSst::read_index_zone_v2(file_of(*out2), out2->size());
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();
  EXPECT_EQ(v2->footer.ivf_zone, ZoneHandle{});
  EXPECT_EQ(v2->footer.warm_zone.offset, 0u);
  auto cb = GraphSst::read_codebook_zone(*v2);
  ASSERT_FALSE(cb.has_value());
  EXPECT_EQ(cb.error().kind, DbErrorKind::NotFound);
  EXPECT_TRUE(GraphSst::read_ivf_zone(*v2, 5).value().empty());
}

TEST(GraphSstFormatTest, PagesAndBuildersRefuseWhatCannotFit) {
  // Page capacity: a HotEntry of 16 bytes fits 255 times; the 256th opens page 1.
  auto out = std::make_shared<std::string>();
  GraphSstWriter w(std::make_unique<StringSink>(out), GraphSstWriterParams{.dim = 400}, 300);
  for (uint64_t id = 0; id < 256; ++id) ASSERT_TRUE(w.add_hot_entry(id, {}, std::nullopt));
  std::vector<float> v(400, 0.5f);
  for (uint64_t id = 0; id < 3; ++id) ASSERT_TRUE(w.add_warm_entry(id, v));
  ASSERT_TRUE(std::move(w).finish());
  auto index = GraphSst::read_index_zone_v1(file_of(*out), out->size()).value();
  EXPECT_EQ(index.footer.hot_zone.size, 2 * kPageSize);
  EXPECT_EQ(index.directory[254].hot_page, 0u);
  EXPECT_EQ(index.directory[255].hot_page, 1u);
  EXPECT_EQ(index.directory[2].warm_page, 1u) << "two 1608-byte vector entries per page";
  EXPECT_EQ(GraphSst::read_warm_zone(index).value().size(), 3u);

  // Entries no page can hold are errors of the push, never overflowing pages.
  HotPageBuilder hot;
  EXPECT_EQ(hot.push(1, {}, std::string(4072, 'c')).error().message, "hot entry of node 1 takes 4088 bytes, more than the 4080-byte page data area");
  EXPECT_TRUE(hot.push(1, {}, std::string(4071, 'c')));
  std::vector<uint64_t> many(256, 1);
  EXPECT_EQ(hot.push(2, many, std::nullopt).error().message, "adj_count overflow: 256 > 255");
  VectorPageBuilder big(1019);
  EXPECT_FALSE(big.push(1, std::vector<float>(1019, 1.0f)));
  VectorPageBuilder fits(1018);
  EXPECT_TRUE(fits.push(1, std::vector<float>(1018, 1.0f)));
  EXPECT_FALSE(fits.push(2, std::vector<float>(3, 1.0f))) << "wrong dimension";
  const PostingEntry oversize[] = {{1, std::string(4081, 'x')}};
  EXPECT_FALSE(build_posting_pages(oversize, 4081));
  const PostingEntry wrong[] = {{1, "abc"}};
  EXPECT_FALSE(build_posting_pages(wrong, 2));
  // 32-byte codes: 102 entries per page, 103 take two pages.
  std::vector<PostingEntry> entries(103, PostingEntry{1, std::string(32, 'z')});
  EXPECT_EQ(build_posting_pages(entries, 32).value().size(), 2u);
}

TEST(GraphSstFormatTest, BloomFilterAndTimeSegments) {
  EXPECT_EQ(BloomFilter::with_capacity(6).bytes.size(), 8u);
  EXPECT_EQ(BloomFilter::with_capacity(7).num_bits, 70u);
  EXPECT_EQ(BloomFilter::with_capacity(7).bytes.size(), 9u);
  EXPECT_EQ(BloomFilter::with_capacity(100).bytes.size(), 125u);
  BloomFilter f = BloomFilter::with_capacity(1);
  for (uint64_t k = 0; k < 1000; ++k) EXPECT_FALSE(f.may_contain(k));
  f.insert(42);
  EXPECT_TRUE(f.may_contain(42));

  auto segs = build_time_segments({edge(1, 100), edge(2, 105), edge(3, 350, "knows", 1, 500), edge(4, 360, "knows", 2, 0)}, 100);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].start, 300u);
  EXPECT_EQ(segs[0].end, 399u);
  EXPECT_EQ(segs[0].tx, (std::pair<uint64_t, uint64_t>{1, kAllOnes})) << "an open edge leaves the segment open";
  EXPECT_EQ(segs[1].start, 100u);
  ASSERT_EQ(segs[1].edges.size(), 2u);
  EXPECT_EQ(segs[1].edges[0].target, 2u) << "105 before 100";
  auto one = build_time_segments({edge(1, 100), edge(2, 350)}, 0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].end, 350u);

  NodeEdgeBlock too_many{1, std::vector<TimeSegment>(256)};
  EXPECT_EQ(encode_node_edge_block(too_many).error().message,
            "node edge block time-segment count 256 exceeds the u8 EDGE-ZONE limit of 255");
  NodeEdgeBlock long_name{1, {TimeSegment{0, 0, std::nullopt, {edge(1, 1, std::string(65536, 'n'))}}}};
  EXPECT_FALSE(encode_node_edge_block(long_name));
  long_name.segments[0].edges[0].edge_type.pop_back();
  EXPECT_TRUE(encode_node_edge_block(long_name));
}

TEST(GraphSstFormatTest, PartitionSuffixNames) {
  using R = std::optional<std::pair<std::string, uint32_t>>;
  EXPECT_EQ(split_partition_suffix("g:x\x1epart12"), (R{{"g:x", 12}}));
  EXPECT_EQ(split_partition_suffix("g:x\x1epart+7"), (R{{"g:x", 7}}));
  EXPECT_EQ(split_partition_suffix("a\x1e" "b\x1epart3"), (R{{"a\x1e" "b", 3}}));
  for (std::string_view bad : {"g:x\x1epart", "g:x\x1epart-1", "g:x\x1epart+", "g:x\x1epart4294967296", "g:x"}) {
    EXPECT_EQ(split_partition_suffix(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(strip_partition_suffix("vecidx__docs"), "vecidx");
  EXPECT_EQ(strip_partition_suffix("ns\x1f" "db\x1fvecidx__docs"), "ns\x1f" "db\x1fvecidx");
  EXPECT_EQ(strip_partition_suffix("vecidx_"), std::nullopt);
  EXPECT_EQ(strip_partition_suffix("g:x"), std::nullopt);
  EXPECT_EQ(strip_partition_suffix("vecidx__a\x1epart2"), "vecidx__a");
}

}  // namespace
}  // namespace quorvane::engine::sst::graph_sst::testing
