// Older footer lengths and damaged files: every damage is an error with its
// message, never a crash, a silent partial result or an allocation sized by
// a count read from the file.
#include <gtest/gtest.h>

#include "engine/sst/graph_sst/reader.h"
#include "fixtures.h"

namespace quorvane::engine::sst::graph_sst::testing {
namespace {

// The file with its footer cut to `len` bytes (CRC recomputed), as an older
// writer would have written it.
std::string with_footer_len(const std::string& file, size_t full, size_t len) {
  std::string body = file.substr(0, file.size() - full);
  std::string footer = file.substr(file.size() - full, len - 4);
  std::string crc;
  put32(&crc, crc32(footer));
  return body + footer + crc;
}

std::string error_of(const auto& r) { return r.has_value() ? std::string("<ok>") : r.error().message; }

TEST(GraphSstCorruptionTest, OlderVersion1FooterLengths) {
  const std::string full = build_v1().bytes;
  struct Case {
    size_t len;
    uint64_t tombstones, covered;
    bool dict, reverse, labels;
    uint8_t kind;
    uint32_t generation;
  };
  // Without the quantizer fields a coded file reads as sq8 of generation 1
  // with dim-byte codes.
  for (const Case& c : std::initializer_list<Case>{{128, 0, 0, false, false, false, 1, 1},
                                                   {136, 1, 0, false, false, false, 1, 1},
                                                   {144, 1, 1234, false, false, false, 1, 1},
                                                   {160, 1, 1234, true, false, false, 1, 1},
                                                   {176, 1, 1234, true, true, false, 1, 1},
                                                   {192, 1, 1234, true, true, true, 1, 1},
                                                   {200, 1, 1234, true, true, true, 2, 3}}) {
    SCOPED_TRACE(c.len);
    const std::string f = with_footer_len(full, 200, c.len);
    auto index = GraphSst::read_index_zone_v1(file_of(f), f.size());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    const auto& ft = index->footer;
    EXPECT_EQ(ft.node_count, 2u);
    EXPECT_EQ(ft.min_segment_start, 100u);
    EXPECT_EQ(ft.tombstone_count, c.tombstones);
    EXPECT_EQ(ft.covered_raft_index, c.covered);
    EXPECT_EQ(ft.dict_zone.size != 0, c.dict);
    EXPECT_EQ(ft.reverse_edge_zone.size != 0, c.reverse);
    EXPECT_EQ(ft.node_label_zone.size != 0, c.labels);
    EXPECT_EQ(ft.quantizer_kind, c.kind);
    EXPECT_EQ(ft.quantizer_generation, c.generation);
    EXPECT_EQ(ft.code_len, 2u);
    EXPECT_EQ(GraphSst::read_hot_zone(*index).value().size(), 2u);
    EXPECT_EQ(GraphSst::read_dict_zone(*index).value().size(), c.dict ? 1u : 0u);
  }
  // dim 70000 with codes and a 192-byte footer: the code length caps at 65535.
  GraphSstFooter big;
  big.dim = 70000;
  big.flags = flags_v1::kHasCodes;
  std::string enc = big.encode();
  std::string cut = enc.substr(0, 188);
  put32(&cut, crc32(cut));
  auto decoded = GraphSstFooter::decode(cut).value();
  EXPECT_EQ(decoded.code_len, 65535);
  EXPECT_EQ(decoded.quantizer_kind, 1);
}

TEST(GraphSstCorruptionTest, OlderVersion2FooterLengths) {
  const std::string full = build_v2().bytes;
  struct Case {
    size_t len;
    uint64_t codebook_gen, covered;
    bool dict, reverse, labels;
  };
  for (const Case& c : std::initializer_list<Case>{{160, 1, 0, false, false, false},
                                                   {168, 4, 0, false, false, false},
                                                   {176, 4, 55, false, false, false},
                                                   {192, 4, 55, true, false, false},
                                                   {208, 4, 55, true, true, false},
                                                   {224, 4, 55, true, true, true}}) {
    SCOPED_TRACE(c.len);
    const std::string f = with_footer_len(full, 224, c.len);
    auto index = GraphSst::read_index_zone_v2(file_of(f), f.size());
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    EXPECT_EQ(index->footer.codebook_gen, c.codebook_gen);
    EXPECT_EQ(index->footer.covered_raft_index, c.covered);
    EXPECT_EQ(index->footer.dict_zone.size != 0, c.dict);
    EXPECT_EQ(index->footer.reverse_edge_zone.size != 0, c.reverse);
    EXPECT_EQ(index->footer.node_label_zone.size != 0, c.labels);
    EXPECT_EQ(GraphSst::read_ivf_zone(*index, 3).value().size(), 2u);
  }
  GraphSstFooterV2 kindless;
  kindless.flags = flags_v2::kHasCodebook;
  EXPECT_EQ(GraphSstFooterV2::decode(kindless.encode()).value().quantizer_kind, 2) << "kind 0 with a codebook is pq";
}

TEST(GraphSstCorruptionTest, DamagedFootersAndPages) {
  const std::string v1 = build_v1().bytes;
  const std::string v2 = build_v2().bytes;
  auto open1 = [](const std::string& f) { return error_of(GraphSst::read_index_zone_v1(file_of(f), f.size())); };
  auto open2 = [](const std::string& f) { return error_of(GraphSst::read_index_zone_v2(file_of(f), f.size())); };
  auto flip = [](std::string f, size_t at) {
    f[at] = static_cast<char>(f[at] ^ 0x40);
    return f;
  };
  // Any footer byte between the magic and the CRC: checksum mismatch.
  for (size_t at = 8; at < 196; at += 7) {
    EXPECT_TRUE(open1(flip(v1, v1.size() - 200 + at)).starts_with("GraphSST footer (200B) checksum mismatch: stored=0x"))
        << at;
  }
  for (size_t at = 8; at < 220; at += 7) {
    EXPECT_TRUE(open2(flip(v2, v2.size() - 224 + at)).starts_with("GraphSST v2 footer (224B) checksum mismatch")) << at;
  }
  struct Case {
    std::string name, file, want;
    bool v2 = false;
  };
  GraphSstFooter bad_metric;
  bad_metric.metric = 3;
  std::vector<Case> cases{
      {"127 bytes", v1.substr(0, 127), "GraphSST file too small"},
      {"159 bytes v2", v2.substr(0, 159), "GraphSST v2 file too small", true},
      {"magic", flip(v1, v1.size() - 200),
       "bad GraphSST magic (128B decode): expected 0x4772706853535431, got 0x" /* value follows */},
      {"magic v2", flip(v2, v2.size() - 224), "bad GraphSST v2 magic (160B decode): expected 0x4772706853535432", true},
      {"v1 read as v2", v1, "bad GraphSST v2 magic (160B decode)", true},
      {"metric", std::string(100, '\0') + bad_metric.encode(), "unknown metric byte: 3"},
      {"truncated tail", v1.substr(0, v1.size() - 1), "bad GraphSST magic (128B decode)"},
  };
  for (const auto& c : cases) {
    const std::string got = c.v2 ? open2(c.file) : open1(c.file);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }

  // Page checksums fail the zone read, with the values for hot and posting pages.
  auto hot_damaged = flip(v1, 3);
  auto index = GraphSst::read_index_zone_v1(file_of(hot_damaged), hot_damaged.size()).value();
  EXPECT_TRUE(error_of(GraphSst::read_hot_zone(index)).starts_with("HotPage checksum mismatch: stored=0x"));
  EXPECT_FALSE(GraphSst::read_hot_node(index, 5).has_value());
  auto warm_damaged = flip(v1, 4096 + 9);
  index = GraphSst::read_index_zone_v1(file_of(warm_damaged), warm_damaged.size()).value();
  EXPECT_EQ(error_of(GraphSst::read_warm_zone(index)), "VectorPage checksum mismatch");
  auto posting_damaged = flip(v2, 40 + 4096 + 3);
  auto index2 = GraphSst::read_index_zone_v2(file_of(posting_damaged), posting_damaged.size()).value();
  EXPECT_TRUE(error_of(GraphSst::read_ivf_zone(index2, 3)).starts_with("PostingPage checksum mismatch: stored=0x"));
  EXPECT_EQ(GraphSst::read_ivf_zone(index2, 1).value().size(), 1u) << "an intact cluster still reads";
}

TEST(GraphSstCorruptionTest, ZoneBounds) {
  EXPECT_EQ(check_zone_bounds({1000, 0}, 10, "hot").value(), 0u);
  EXPECT_EQ(error_of(check_zone_bounds({10, 1}, 10, "warm")), "warm zone end out of bounds: offset=10, size=1, file_len=10");
  EXPECT_EQ(error_of(check_zone_bounds({11, 1}, 10, "edge")), "edge zone offset out of bounds: 11 (file_len=10)");
  EXPECT_EQ(error_of(check_zone_bounds({5, kAllOnes}, 10, "dict")), "dict zone offset+size overflow");
}

// Counts far beyond the bytes present fail with their messages; the readers
// reserve no more than the bytes can hold (the fuzz replay refuses any
// allocation above 64 MiB).
TEST(GraphSstCorruptionTest, HugeCountsFailWithoutHugeAllocations) {
  std::string dir;
  put64(&dir, uint64_t{1} << 62);
  EXPECT_EQ(error_of(decode_node_directory(dir)), "NodeDirectory count overflows expected size: count=4611686018427387904");
  std::string dir2;
  put64(&dir2, 3);
  EXPECT_EQ(error_of(decode_node_directory(dir2)), "NodeDirectory truncated: 8 < 116");
  std::string dict;
  put32(&dict, 1000000);
  for (int i = 0; i < 2; ++i) {
    put32(&dict, 1);
    put32(&dict, 1);
    dict += "a";
  }
  EXPECT_EQ(error_of(decode_dict_zone(dict)), "dict zone truncated at header");
  EXPECT_TRUE(decode_dict_zone("abc").value().empty());
  std::string labels;
  put32(&labels, 0xFFFFFFFF);
  EXPECT_EQ(error_of(decode_node_label_zone(labels)), "node-label zone truncated at header");
  std::string tomb;
  put32(&tomb, 0xFFFFFFFF);
  EXPECT_EQ(error_of(decode_tombstones(tomb, true)), "v2 tombstone section truncated: have 4 bytes, need 34359738364");
  std::string erev;
  put32(&erev, 0xFFFFFFFF);
  EXPECT_EQ(error_of(decode_erev_directory(erev)), "erev zone directory truncated");
  std::string pq;
  for (uint32_t v : {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}) put32(&pq, v);
  EXPECT_TRUE(error_of(decode_pq_codebook(pq)).starts_with("PQ codebook shape overflow"));
  EXPECT_EQ(error_of(decode_pq_codebook("abc")), "PQ codebook data too short");
  std::string cents;
  put32(&cents, 0xFFFFFFFF);
  put32(&cents, 0xFFFFFFFF);
  EXPECT_EQ(error_of(decode_centroids(cents)), "centroid shape overflow: nlist=4294967295, dim=4294967295");
  std::string short_cents;
  put32(&short_cents, 1000);
  put32(&short_cents, 4);
  EXPECT_EQ(error_of(decode_centroids(short_cents)), "centroid data truncated: need 16008, got 8");
  std::string flat;
  put32(&flat, 0xFFFFFFFF);
  put32(&flat, 0);
  EXPECT_FALSE(decode_centroids(flat).has_value()) << "a count without values sizes nothing";
  std::string ivf;
  put32(&ivf, 0xFFFFFFFF);
  EXPECT_TRUE(error_of(decode_ivf_directory(ivf)).starts_with("cluster directory truncated"));
  std::string bloom;
  put64(&bloom, 1000);
  put32(&bloom, 10);
  EXPECT_EQ(error_of(BloomFilter::decode(bloom)), "BloomFilter byte length is smaller than num_bits");
  EXPECT_EQ(error_of(decode_time_range_index(std::string("\xff\xff\xff\xff", 4))), "TimeRangeIndex truncated: 4 < 85899345904");
}

// A version-2 file made of an index zone and a footer.
std::string v2_file(const std::string& index, uint8_t flags = 0) {
  GraphSstFooterV2 f;
  f.index_zone = ZoneHandle{0, index.size()};
  f.flags = flags;
  return index + f.encode();
}

std::string v2_index(std::string_view bloom_section, uint32_t clusters = 0) {
  std::string z;
  put32(&z, 8);
  put64(&z, 0);
  put32(&z, clusters);
  put32(&z, 0);  // no time ranges
  z += bloom_section;
  return z;
}

TEST(GraphSstCorruptionTest, Version2IndexZoneLeniencyAndBloom) {
  // No bloom section: every id may be present (never an all-false filter
  // that would hide the file's vectors).
  std::string none;
  put32(&none, 0);
  auto index = GraphSst::read_index_zone_v2(file_of(v2_file(v2_index(none))), v2_file(v2_index(none)).size());
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  EXPECT_FALSE(index->bloom.has_value());
  EXPECT_TRUE(index->may_contain(12345));
  // An overlong bloom section fails the open as in version 1.
  std::string overlong;
  put32(&overlong, 500);
  const std::string f = v2_file(v2_index(overlong));
  EXPECT_EQ(error_of(GraphSst::read_index_zone_v2(file_of(f), f.size())), "v2 index zone truncated at bloom data");
  // Cluster sizes claiming more than the zone holds.
  const std::string g = v2_file(v2_index(none, 0xFFFFFFFF));
  EXPECT_EQ(error_of(GraphSst::read_index_zone_v2(file_of(g), g.size())), "v2 index zone truncated at cluster size data");
  const std::string empty_zone = v2_file("");
  EXPECT_TRUE(error_of(GraphSst::read_index_zone_v2(file_of(empty_zone), empty_zone.size())).starts_with("v2 index zone truncated at dir len"));

  // Version 1: an index zone of 0 bytes, and one that ends after the bloom filter.
  GraphSstFooter f1;
  const std::string e1 = std::string(10, '\0') + f1.encode();
  EXPECT_EQ(error_of(GraphSst::read_index_zone_v1(file_of(e1), e1.size())), "index zone truncated at dir len");
  std::string z1;
  const std::string d = encode_node_directory({}), t = encode_time_range_index({}), b = BloomFilter::with_capacity(0).encode();
  for (const std::string* s : {&d, &t, &b}) {
    put32(&z1, static_cast<uint32_t>(s->size()));
    z1 += *s;
  }
  f1.index_zone = ZoneHandle{0, z1.size()};
  const std::string ok1 = z1 + f1.encode();
  auto opened = GraphSst::read_index_zone_v1(file_of(ok1), ok1.size());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_TRUE(opened->tombstones.empty());
}

// Every prefix of both files fails to open (the footer is gone or damaged);
// none crashes.
TEST(GraphSstCorruptionTest, EveryTruncationFails) {
  const std::string v1 = build_v1().bytes;
  const std::string v2 = build_v2().bytes;
  for (size_t n = 0; n < v1.size(); n += (n < 200 || n > v1.size() - 300) ? 1 : 97) {
    EXPECT_FALSE(GraphSst::read_index_zone_v1(file_of(v1.substr(0, n)), n).has_value()) << n;
  }
  for (size_t n = 0; n < v2.size(); n += (n < 200 || n > v2.size() - 300) ? 1 : 97) {
    EXPECT_FALSE(GraphSst::read_index_zone_v2(file_of(v2.substr(0, n)), n).has_value()) << n;
  }
}

}  // namespace
}  // namespace quorvane::engine::sst::graph_sst::testing
