// Fuzz target: the graph table readers of both versions and the zone
// decoders. Whatever the bytes, opening a file and reading every zone gives
// a result or an error, never a crash or an allocation sized by a count read
// from the input. The input is tried as it is and with its footer's magic
// and checksum repaired, so that mutations reach the zones behind it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sst/graph_sst/reader.h"
#include "engine/sst/graph_sst/writer.h"
#include "engine/sst/graph_sst/graph_sst_test_util.h"

using namespace quorvane;
using namespace quorvane::engine::sst::graph_sst;
using testing::StringFile;
using testing::StringSink;

namespace {

std::string repaired(std::string f, size_t footer, uint64_t magic) {
  if (f.size() < footer) return f;
  char* p = f.data() + f.size() - footer;
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(magic >> (8 * i));
  const uint32_t crc = crc32(std::string_view(p, footer - 4));
  for (int i = 0; i < 4; ++i) p[footer - 4 + i] = static_cast<char>(crc >> (8 * i));
  return f;
}

void read_v1(const std::string& f) {
  auto index = GraphSst::read_index_zone_v1(std::make_shared<StringFile>(f), f.size());
  if (!index) return;
  (void)GraphSst::read_hot_zone(*index);
  (void)GraphSst::read_warm_zone(*index);
  (void)GraphSst::read_edge_zone(*index);
  (void)GraphSst::read_reverse_edge_zone(*index);
  (void)GraphSst::read_cold_zone(*index);
  (void)GraphSst::read_dict_zone(*index);
  (void)GraphSst::read_node_label_zone(*index);
  for (size_t i = 0; i < std::min<size_t>(index->directory.size(), 8); ++i) {
    (void)GraphSst::read_hot_node(*index, index->directory[i].node_id);
  }
}

void read_v2(const std::string& f) {
  auto index = GraphSst::read_index_zone_v2(std::make_shared<StringFile>(f), f.size());
  if (!index) return;
  (void)GraphSst::read_ivf_zone(*index, static_cast<uint32_t>(std::min<size_t>(index->cluster_sizes.size(), 4096)));
  (void)GraphSst::read_codebook_zone(*index);
  (void)GraphSst::read_warm_zone(*index);
  (void)GraphSst::read_edge_zone(*index);
  (void)GraphSst::read_reverse_edge_zone(*index);
  (void)GraphSst::read_cold_zone(*index);
  (void)GraphSst::read_dict_zone(*index);
  (void)GraphSst::read_node_label_zone(*index);
}

void decoders(std::string_view in) {
  std::string page(in.substr(0, kPageSize));
  page.resize(kPageSize, '\0');
  (void)hot_page_entries(page, in.empty() ? 0 : static_cast<uint8_t>(in[0]) % 64);
  (void)vector_page_entries(page, in.size() > 1 ? static_cast<uint8_t>(in[1]) : 0);
  (void)posting_page_entries(page, in.size() > 2 ? static_cast<uint8_t>(in[2]) : 0);
  (void)decode_node_edge_block(in);
  (void)decode_erev_directory(in);
  (void)decode_props_block(in);
  (void)decode_dict_zone(in);
  (void)decode_node_label_zone(in);
  (void)decode_ivf_directory(in);
  (void)decode_codebook_zone(in);
  (void)decode_node_directory(in);
  (void)decode_time_range_index(in);
  (void)BloomFilter::decode(in);
  (void)decode_tombstones(in);
  (void)decode_u32_list(in);
  size_t used = 0;
  (void)decode_delta_varints(in, in.size() % 300, &used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  read_v1(in);
  read_v2(in);
  read_v1(repaired(in, kFooterV1Size, kMagicV1));
  read_v2(repaired(in, kFooterV2Size, kMagicV2));
  decoders(in);
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  auto add = [&](const std::string& s) { seeds.emplace_back(s.begin(), s.end()); };
  {
    auto out = std::make_shared<std::string>();
    GraphSstWriter w(std::make_unique<StringSink>(out), GraphSstWriterParams{.dim = 2, .code_size = 2, .quantizer_kind = 2, .has_codes = true}, 3);
    const uint64_t n[] = {2, 3};
    (void)w.add_hot_entry(1, n, std::string_view("ab"));
    (void)w.add_hot_entry(2, {}, std::string_view("cd"));
    const float v[] = {1.0f, 2.0f};
    (void)w.add_warm_entry(1, v);
    EdgeValue e{2, 1, 10, 20, "t", "p", 3, 0, 9};
    w.add_edge_block(NodeEdgeBlock{1, build_time_segments({e}, 5)});
    w.add_reverse_edge_block(NodeEdgeBlock{2, build_time_segments({e}, 0)});
    w.add_props_block(2, "props");
    w.add_dict_entry(1, "t");
    w.add_label_row(9, "key", "value");
    w.add_tombstone(7);
    (void)std::move(w).finish();
    add(*out);
  }
  {
    auto out = std::make_shared<std::string>();
    GraphSstWriterV2 w(std::make_unique<StringSink>(out), GraphSstWriterV2Params{.dim = 2, .code_len = 2, .quantizer_kind = 2}, 3);
    PostingMap postings;
    postings[0] = {{"ab", 1}};
    postings[3] = {{"cd", 2}, {"ef", 3}};
    (void)w.write_ivf_zone(postings);
    const std::vector<std::vector<float>> cents{{1, 2}, {3, 4}};
    (void)w.write_codebook_zone(cents, PqCodebookData{{0.5f, 0.5f}, 1, 1, 2});
    const float v[] = {1.0f, 2.0f};
    (void)w.add_warm_entry(1, v);
    EdgeValue e{2, 1, 10, 20, "t", "", 0, 0, 0};
    w.add_edge_block(NodeEdgeBlock{1, build_time_segments({e}, 0)});
    w.add_props_block(1, "x");
    w.add_dict_entry(1, "t");
    w.add_reverse_edge_block(NodeEdgeBlock{2, {}});
    w.add_label_row(8, "k", "v");
    w.add_tombstone(5);
    (void)std::move(w).finish();
    add(*out);
  }
  return seeds;
}
