// Two small graph table files with every zone of their version, built
// through the builders; the format tests compare their bytes with the
// fixtures written out in format_test.cc and read every zone back.
#pragma once

#include "engine/sst/graph_sst/writer.h"
#include "graph_sst_test_util.h"

namespace quorvane::engine::sst::graph_sst::testing {

inline EdgeValue edge(uint64_t target, uint64_t valid_from, std::string type = "knows", uint64_t tx_from = 0,
                      uint64_t tx_to = 0, uint64_t author = 0) {
  return EdgeValue{target, 1, valid_from, valid_from + 100, std::move(type), "", tx_from, tx_to, author};
}

struct V1Fixture {
  std::string bytes;
  NodeEdgeBlock edge_block;
  NodeEdgeBlock reverse_block;
};

inline V1Fixture build_v1() {
  V1Fixture f;
  auto out = std::make_shared<std::string>();
  GraphSstWriterParams p{.dim = 2, .generation = 3, .m_max0 = 16, .code_size = 2, .quantizer_kind = 2, .metric = 1,
                         .has_codes = true};
  GraphSstWriter w(std::make_unique<StringSink>(out), p, 2);
  const uint64_t n5[] = {300, 3};
  EXPECT_TRUE(w.add_hot_entry(5, n5, std::string_view("\xaa\xbb", 2)));
  EXPECT_TRUE(w.add_hot_entry(9, {}, std::string_view("\x01\x02", 2)));
  const float v5[] = {1.0f, -2.0f};
  EXPECT_TRUE(w.add_warm_entry(5, v5));
  f.edge_block = NodeEdgeBlock{5, build_time_segments({edge(9, 100, "knows", 7, 0, 0)}, 100)};
  w.add_edge_block(f.edge_block);
  w.add_props_block(9, "p");
  w.add_dict_entry(1, "knows");
  f.reverse_block = NodeEdgeBlock{9, build_time_segments({edge(5, 100, "knows", 0, 0, 42)}, 0)};
  w.add_reverse_edge_block(f.reverse_block);
  w.add_label_row(9, std::string("\x09", 1) + be64(9), std::string("\x01\x00\x00\x00\x04\x00\x00\x00", 8));
  w.add_tombstone(77);
  w.set_covered_raft_index(1234);
  auto sink = std::move(w).finish();
  EXPECT_TRUE(sink.has_value());
  f.bytes = *out;
  return f;
}

struct V2Fixture {
  std::string bytes;
  NodeEdgeBlock edge_block;
  NodeEdgeBlock reverse_block;
  std::vector<std::vector<float>> centroids{{1.0f, 0.0f}, {0.0f, 1.0f}};
  PqCodebookData codebook{{0.5f, 0.25f}, 1, 1, 2};
};

inline V2Fixture build_v2() {
  V2Fixture f;
  auto out = std::make_shared<std::string>();
  GraphSstWriterV2Params p{.codebook_gen = 4, .dim = 2, .config_word = 0xABCD, .code_len = 2, .quantizer_kind = 2,
                           .metric = 0};
  GraphSstWriterV2 w(std::make_unique<StringSink>(out), p, 3);
  PostingMap postings;
  postings[0] = {{std::string("\x01\x02", 2), 7}};
  postings[2] = {{std::string("\x05\x06", 2), 6}, {std::string("\x03\x04", 2), 8}};
  EXPECT_TRUE(w.write_ivf_zone(postings));
  EXPECT_TRUE(w.write_codebook_zone(f.centroids, f.codebook));
  const float v7[] = {1.0f, 2.0f};
  EXPECT_TRUE(w.add_warm_entry(7, v7));
  f.edge_block = NodeEdgeBlock{7, {TimeSegment{10, 20, std::nullopt, {edge(6, 10, "t")}}}};
  w.add_edge_block(f.edge_block);
  w.add_props_block(7, "q");
  w.add_dict_entry(2, "likes");
  f.reverse_block = NodeEdgeBlock{8, {}};
  w.add_reverse_edge_block(f.reverse_block);
  w.add_label_row(8, be32(1), "red");
  w.add_tombstone(99);
  w.set_covered_raft_index(55);
  auto sink = std::move(w).finish();
  EXPECT_TRUE(sink.has_value());
  f.bytes = *out;
  return f;
}

}  // namespace quorvane::engine::sst::graph_sst::testing
