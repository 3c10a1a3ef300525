// Zone decoders at their edges: stray bytes, short inputs, invalid text,
// entry counts beyond what a page holds.
#include <gtest/gtest.h>

#include "engine/sst/graph_sst/reader.h"
#include "fixtures.h"

namespace quorvane::engine::sst::graph_sst::testing {
namespace {

std::string error_of(const auto& r) { return r.has_value() ? std::string("<ok>") : r.error().message; }

TEST(GraphSstDecoderTest, NeighbourVarintsAndHotEntries) {
  std::string v;
  const uint64_t ids[] = {3, 5, 300};
  encode_delta_varints(ids, &v);
  EXPECT_EQ(hex(v), "0302a702") << "3, then 2, then 295 in two bytes";
  size_t used = 0;
  EXPECT_EQ(decode_delta_varints(v, 3, &used).value(), (std::vector<uint64_t>{3, 5, 300}));
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(error_of(decode_delta_varints(v.substr(0, 2), 3, &used)), "truncated delta-varint at index 2");
  EXPECT_EQ(error_of(decode_delta_varints(v.substr(0, 3), 3, &used)), "truncated varint");
  EXPECT_EQ(error_of(decode_delta_varints(std::string(10, '\x80') + "\x01", 1, &used)), "varint too long");

  auto bare = HotPageBuilder::encode_entry(7, {}, std::nullopt).value();
  EXPECT_EQ(bare.size(), 16u) << "9 bytes rounded up to 16";
  auto e = decode_hot_entry(bare, 0).value();
  EXPECT_EQ(e.second, 16u);
  EXPECT_EQ(error_of(decode_hot_entry(bare.substr(0, 12), 8)), "HotEntry truncated SQ code");

  std::string page = close_page(bare + bare, 2, 7);
  EXPECT_EQ(hot_page_entries(page, 0).value().size(), 2u);
  EXPECT_EQ(hot_page_find(page, 7, 0).value()->node_id, 7u);
  EXPECT_EQ(hot_page_find(page, 8, 0).value(), std::nullopt);
}

TEST(GraphSstDecoderTest, VectorPages) {
  VectorPageBuilder b(400);
  std::vector<float> v(400, 1.5f);
  ASSERT_TRUE(b.push(1, v));
  ASSERT_TRUE(b.push(2, v));
  std::string page = b.finish().front();
  page[kPageData] = 3;  // entry_count says 3; only two fit the data area
  auto entries = vector_page_entries(page, 400).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(vector_page_find(page, 2, 400), v);
  EXPECT_EQ(vector_page_find(page, 3, 400), std::nullopt);
  EXPECT_EQ(error_of(decode_vector_entry(std::string(10, '\0'), 2)), "VectorEntry too short: 10 < 16");
  const float two[] = {1.0f, -1.0f};
  EXPECT_EQ(hex(encode_vector_value(two)), "0000803f000080bf");
}

TEST(GraphSstDecoderTest, EdgeColdDictAndLabelZones) {
  const V1Fixture f = build_v1();
  auto block = encode_node_edge_block(f.edge_block).value();
  // Stray bytes after the last block are ignored by the zone reader; inside a
  // block they are decode errors.
  std::string edges = block + std::string(12, '\x07');
  GraphSstFooter ft;
  ft.edge_zone = ZoneHandle{0, edges.size()};
  std::string index;
  for (const std::string& s : {encode_node_directory({}), encode_time_range_index({}), BloomFilter::with_capacity(0).encode()}) {
    put32(&index, static_cast<uint32_t>(s.size()));
    index += s;
  }
  ft.index_zone = ZoneHandle{edges.size(), index.size()};
  const std::string file = edges + index + ft.encode();
  auto opened = GraphSst::read_index_zone_v1(file_of(file), file.size()).value();
  EXPECT_EQ(GraphSst::read_edge_zone(opened).value(), std::vector<NodeEdgeBlock>{f.edge_block});

  struct Case {
    size_t cut;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{{12, "NodeEdgeBlock header too short"},
                                                   {20, "TimeSegment header too short"},
                                                   {40, "TimeSegment tx bounds truncated"},
                                                   {60, "Edge too short"},
                                                   {78, "Edge type string truncated"}}) {
    EXPECT_EQ(error_of(decode_node_edge_block(block.substr(0, c.cut))), c.want) << c.cut;
  }
  EdgeValue with_props = edge(2, 5, "ab");
  with_props.props = "xyz";
  auto props_block = encode_node_edge_block(NodeEdgeBlock{1, {TimeSegment{0, 0, std::nullopt, {with_props}}}}).value();
  EXPECT_EQ(error_of(decode_node_edge_block(props_block.substr(0, props_block.size() - 1))), "Edge props truncated");
  // Without trailers an edge takes 32 + L + P bytes; with both, 72 + L + P.
  NodeEdgeBlock plain{1, {TimeSegment{0, 0, std::nullopt, {edge(2, 5, "ab")}}}};
  NodeEdgeBlock both{1, {TimeSegment{0, 0, std::nullopt, {edge(2, 5, "ab", 1, 2, 3)}}}};
  EXPECT_EQ(encode_node_edge_block(plain).value().size(), 13u + 18 + 34);
  EXPECT_EQ(encode_node_edge_block(both).value().size(), 13u + 18 + 74);
  EXPECT_EQ(decode_node_edge_block(encode_node_edge_block(both).value()).value().first, both);

  std::string rev;
  put32(&rev, 0);
  rev += block;
  EXPECT_TRUE(decode_erev_directory(rev).value().first.empty()) << "count 0: nothing, whatever follows";
  const NodeEdgeBlock blocks[] = {{3, {}}, {7, {}}, {9, {}}};
  auto zone = encode_reverse_edge_zone(blocks).value();
  EXPECT_EQ(decode_erev_directory(zone).value().first[0], (ErevDirEntry{3, 52}));

  EXPECT_EQ(error_of(decode_props_block("short")), "NodePropsBlock header too short");
  EXPECT_EQ(error_of(decode_props_block(encode_props_block(1, "abc").substr(0, 13))), "NodePropsBlock props truncated");

  const DictEntry bad[] = {{4, "a\xff" "b"}};
  EXPECT_EQ(decode_dict_zone(encode_dict_zone(bad)).value().front().name, "a\xEF\xBF\xBD" "b");
  std::string dict = encode_dict_zone(bad);
  EXPECT_EQ(error_of(decode_dict_zone(dict.substr(0, dict.size() - 1))), "dict zone truncated at string");

  const LabelRow empty_row[] = {{9, "", ""}};
  EXPECT_EQ(encode_node_label_zone(empty_row).size(), 4u + 9);
  const LabelRow row[] = {{9, "key", "value"}};
  std::string labels = encode_node_label_zone(row);
  EXPECT_EQ(error_of(decode_node_label_zone(labels.substr(0, 10))), "node-label zone truncated at key");
  EXPECT_EQ(error_of(decode_node_label_zone(labels.substr(0, 17))), "node-label zone truncated at value");

  EXPECT_EQ(decode_u32_list(std::string("\x05\x00\x00\x00\x01\x00\x00\x00\x02\x00", 10)), std::vector<uint32_t>{1})
      << "a short list yields the values that fit";
  EXPECT_TRUE(decode_u32_list("abc").empty());
}

TEST(GraphSstDecoderTest, HotZoneSizesAndPostingPages) {
  std::string f = build_v1().bytes;
  auto index = GraphSst::read_index_zone_v1(file_of(f), f.size()).value();
  index.footer.hot_zone.size = 4095;
  EXPECT_TRUE(GraphSst::read_hot_zone(index).value().empty()) << "less than a page reads as empty";
  index.footer.hot_zone.size = 8191;
  EXPECT_EQ(GraphSst::read_hot_zone(index).value().size(), 2u) << "only whole pages are read";

  const std::string v2 = build_v2().bytes;
  // A posting page whose entry count passes 511 (CRC repaired).
  std::string damaged = v2;
  std::string count;
  put32(&count, 512);
  damaged.replace(40 + kPostingData, 4, count);
  std::string crc;
  put32(&crc, crc32(std::string_view(damaged).substr(40, 4092)));
  damaged.replace(40 + 4092, 4, crc);
  auto ix = GraphSst::read_index_zone_v2(file_of(damaged), damaged.size()).value();
  EXPECT_EQ(error_of(GraphSst::read_ivf_zone(ix, 1)), "PostingPage entry_count 512 exceeds page capacity 511");
  // A cluster whose directory count is 0 is skipped even with a non-zero size.
  auto ix2 = GraphSst::read_index_zone_v2(file_of(v2), v2.size()).value();
  ix2.cluster_sizes[1] = 5;
  EXPECT_EQ(GraphSst::read_ivf_zone(ix2, 3).value().size(), 2u);
  // More entries than the zone can hold.
  std::string big = v2;
  std::string n;
  put32(&n, 100000);
  big.replace(4 + 8, 4, n);
  auto ix3 = GraphSst::read_index_zone_v2(file_of(big), big.size()).value();
  EXPECT_TRUE(error_of(GraphSst::read_ivf_zone(ix3, 1)).starts_with("ivf cluster 0 entry_count 100000 exceeds zone capacity"));
}

TEST(GraphSstDecoderTest, CodebookZone) {
  EXPECT_EQ(error_of(decode_codebook_zone("ab")), "codebook zone too short");
  std::string z;
  put32(&z, 100);
  EXPECT_EQ(error_of(decode_codebook_zone(z)), "codebook zone truncated at centroids");
  const std::vector<std::vector<float>> cents{{1, 2}};
  std::string blob = "QBGQ";
  blob += std::string("\x01\x00\x01\x00\x00\x00", 6);
  auto with_blob = decode_codebook_zone(encode_codebook_zone_with_blob(cents, blob)).value();
  EXPECT_EQ(std::get<std::string>(with_blob.quantizer), blob);
  std::string three = encode_codebook_zone_with_blob(cents, "abc");
  EXPECT_EQ(error_of(decode_codebook_zone(three)), "PQ codebook data too short") << "3 bytes are a bare PQ codebook";
  std::string cut = encode_codebook_zone_with_blob(cents, blob);
  EXPECT_EQ(error_of(decode_codebook_zone(cut.substr(0, cut.size() - 1))), "codebook zone truncated at quantizer payload");
}

}  // namespace
}  // namespace quorvane::engine::sst::graph_sst::testing
