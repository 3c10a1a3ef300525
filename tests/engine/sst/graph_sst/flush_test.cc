// Graph flush of both versions: rows of one sub-index in, one file out.
#include <gtest/gtest.h>

#include "engine/sst/graph_sst/flush.h"
#include "engine/vector/quantizer.h"
#include "fixtures.h"

namespace quorvane::engine::sst::graph_sst::testing {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

std::string adjacency(std::vector<uint64_t> ids, std::optional<uint32_t> count = std::nullopt) {
  std::string v;
  put32(&v, count.value_or(static_cast<uint32_t>(ids.size())));
  for (uint64_t id : ids) put64(&v, id);
  return v;
}

std::string quantizer_blob(uint8_t kind, uint32_t dim, uint32_t generation, uint64_t* code_len) {
  std::vector<std::vector<float>> vs;
  for (int i = 0; i < 300; ++i) {
    std::vector<float> v(dim);
    for (uint32_t j = 0; j < dim; ++j) v[j] = static_cast<float>((i * 7 + j * 3) % 11) - 5.0f;
    vs.push_back(v);
  }
  std::vector<vector::FloatView> views(vs.begin(), vs.end());
  auto q = vector::Quantizer::create(kind, dim, vector::DistanceMetric::L2, views, generation);
  EXPECT_TRUE(q.has_value()) << q.error();
  *code_len = q->code_len();
  return vector::encode_quantizer_record(*q);
}

std::string prefixed(uint32_t generation, std::string code) {
  std::string v;
  put32(&v, generation);
  return v + code;
}

struct Flushed {
  GraphSstIndex index;
  std::vector<HotEntry> hot;
  std::vector<NodePropsBlock> cold;
};

Flushed flush_v1(const db::GraphFlushConfig& config, const RoleBuckets& rows, std::vector<uint64_t> tombstones = {}) {
  auto out = std::make_shared<std::string>();
  auto sink = graph_sst_flush_v1(std::make_unique<StringSink>(out), config, rows, tombstones, 77);
  EXPECT_TRUE(sink.has_value()) << sink.error().to_string();
  auto index = GraphSst::read_index_zone_v1(file_of(*out), out->size());
  EXPECT_TRUE(index.has_value()) << index.error().to_string();
  Flushed f{std::move(*index), {}, {}};
  f.hot = GraphSst::read_hot_zone(f.index).value();
  f.cold = GraphSst::read_cold_zone(f.index).value();
  return f;
}

const db::GraphFlushConfig kConfig{.dim = 4, .m_max0 = 32};

TEST(GraphFlushV1Test, NeighbourListsAndTheCap) {
  std::vector<uint64_t> many;
  for (uint64_t i = 300; i > 44; --i) many.push_back(i);  // 256 ids, descending
  std::vector<uint64_t> exact(many.begin(), many.begin() + 255);
  RoleBuckets rows{{0,
                    {{be64(1), adjacency(many)},
                     {be64(2), adjacency(exact)},
                     {be64(3), "abc"},
                     {be64(4), adjacency({7, 8, 9, 10, 11}, 10)},
                     {"\x05", adjacency({1})}}},
                   {2, {{be64(6), "code"}}}};
  Flushed f = flush_v1(kConfig, rows, {9, 3});
  ASSERT_EQ(f.hot.size(), 6u);
  EXPECT_EQ(f.hot[0].node_id, 0u) << "a key shorter than 8 bytes is node 0";
  ASSERT_EQ(f.hot[1].neighbours.size(), 255u);
  EXPECT_EQ(f.hot[1].neighbours.front(), 45u) << "the 255 smallest ids are kept";
  EXPECT_EQ(f.hot[1].neighbours.back(), 299u);
  EXPECT_EQ(f.hot[2].neighbours.size(), 255u);
  EXPECT_TRUE(f.hot[3].neighbours.empty());
  EXPECT_EQ(f.hot[4].neighbours, (std::vector<uint64_t>{7, 8, 9, 10, 11}));
  EXPECT_EQ(f.hot[5].node_id, 6u) << "a node with only a code row is written";
  EXPECT_TRUE(f.hot[5].neighbours.empty());
  EXPECT_FALSE(f.index.footer.has(flags_v1::kHasCodes)) << "no quantizer: no codes";
  EXPECT_EQ(f.index.tombstones, (std::vector<uint64_t>{9, 3}));
  EXPECT_EQ(f.index.footer.covered_raft_index, 77u);
  EXPECT_EQ(f.index.footer.m_max0, 32u);
  EXPECT_TRUE(f.cold.empty());
}

TEST(GraphFlushV1Test, CodeDecisions) {
  uint64_t pq_len = 0, sq_len = 0;
  const std::string pq3 = quantizer_blob(2, 4, 3, &pq_len);
  const std::string sq2 = quantizer_blob(1, 4, 2, &sq_len);
  const std::string sq1 = quantizer_blob(1, 4, 1, &sq_len);
  const std::string pq_code(pq_len, '\x11');
  const std::string sq_code(4, '\x22');
  struct Case {
    std::string name;
    Rows codes;
    db::GraphFlushConfig config = kConfig;
    bool has_codes;
    uint8_t kind = 0;
    std::vector<uint64_t> sentinels;
  };
  const std::vector<Case> cases{
      {"pq generation 3", {{"quantizer", pq3}, {be64(1), prefixed(3, pq_code)}, {be64(2), prefixed(3, pq_code)}}, kConfig,
       true, 2, {kCodebookBlobNode}},
      {"stale prefix drops the node", {{"quantizer", pq3}, {be64(1), prefixed(3, pq_code)}, {be64(2), prefixed(2, pq_code)}},
       kConfig, false, 0, {kCodebookBlobNode}},
      {"sq generation 2 drops every row", {{"quantizer", sq2}, {be64(1), sq_code}, {be64(2), sq_code}}, kConfig, false, 0,
       {kCodebookBlobNode}},
      {"sq generation 1", {{"quantizer", sq1}, {be64(1), sq_code}, {be64(2), sq_code}}, kConfig, true, 1,
       {kCodebookBlobNode}},
      {"unreadable blob", {{"quantizer", "junk"}, {be64(1), sq_code}, {be64(2), sq_code}}, kConfig, false, 0, {}},
      {"no quantizer", {{be64(1), sq_code}, {be64(2), sq_code}}, kConfig, false, 0, {}},
      {"legacy sq8 blob", {{"sq8_quantizer", "legacy"}, {be64(1), sq_code}, {be64(2), sq_code}}, kConfig, true, 1,
       {kLegacySq8BlobNode}},
      {"legacy code of another length", {{"sq8_quantizer", "legacy"}, {be64(1), sq_code}, {be64(2), "xyz"}}, kConfig,
       false, 0, {kLegacySq8BlobNode}},
      {"hot codes off", {{"quantizer", pq3}, {be64(1), prefixed(3, pq_code)}, {be64(2), prefixed(3, pq_code)}},
       db::GraphFlushConfig{.dim = 4, .m_max0 = 32, .hot_codes = false}, false, 0, {kCodebookBlobNode}},
      {"later quantizer row counts", {{"quantizer", "junk"}, {"quantizer", pq3}, {be64(1), prefixed(3, pq_code)},
                                      {be64(2), prefixed(3, pq_code)}}, kConfig, true, 2, {kCodebookBlobNode}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoleBuckets rows{{0, {{be64(1), adjacency({2})}, {be64(2), adjacency({1})}}}, {2, c.codes}};
    Flushed f = flush_v1(c.config, rows);
    EXPECT_EQ(f.index.footer.has(flags_v1::kHasCodes), c.has_codes);
    EXPECT_EQ(f.index.footer.quantizer_kind, c.kind);
    ASSERT_EQ(f.hot.size(), 2u);
    EXPECT_EQ(f.hot[0].code.has_value(), c.has_codes);
    if (c.has_codes && c.kind == 2) {
      EXPECT_EQ(*f.hot[0].code, pq_code) << "the generation prefix is not stored";
      EXPECT_EQ(f.index.footer.quantizer_generation, 3u);
    }
    if (c.has_codes && c.kind == 1) {
      EXPECT_EQ(f.index.footer.code_len, 4u);
    }
    std::vector<uint64_t> sentinels;
    for (const auto& b : f.cold) sentinels.push_back(b.node_id);
    EXPECT_EQ(sentinels, c.sentinels);
  }
}

// A code whose entry no page can hold leaves its node uncoded (and so the
// file without codes) instead of overflowing a page.
TEST(GraphFlushV1Test, OversizeEntriesGoWithoutCodes) {
  db::GraphFlushConfig config{.dim = 4000, .m_max0 = 32};
  const std::string code(4000, '\x01');
  std::vector<uint64_t> far;
  for (uint64_t i = 0; i < 255; ++i) far.push_back((uint64_t{1} << 60) + i * (uint64_t{1} << 50));
  RoleBuckets rows{{0, {{be64(1), adjacency(far)}, {be64(2), adjacency({1})}}},
                   {2, {{"sq8_quantizer", "legacy"}, {be64(1), code}, {be64(2), code}}}};
  Flushed f = flush_v1(config, rows);
  EXPECT_FALSE(f.index.footer.has(flags_v1::kHasCodes));
  ASSERT_EQ(f.hot.size(), 2u);
  EXPECT_EQ(f.hot[0].neighbours.size(), 255u);
}

TEST(GraphFlushV2Test, PostingsCodebookAndKinds) {
  db::GraphFlushConfig config{.dim = 4, .pq_num_sub = 2, .version = db::GraphTableVersion::V2, .codebook_gen = 6,
                              .config_word = 77};
  std::string key7a = be32(7) + be64(30), key7b = be32(7) + be64(10), key2 = be32(2) + be64(20);
  PqCodebookData cb{std::vector<float>(2 * 2 * 2, 0.5f), 2, 2, 2};
  std::vector<std::vector<float>> cents{{1, 2, 3, 4}};
  RoleBuckets rows{{0,
                    {{key7a, "aa"},
                     {key7b, "bb"},
                     {key2 + "x", "cc"},
                     {be32(1) + std::string(7, '\0'), "dd"},  // 11-byte key: skipped
                     {be32(3) + be64(40), "wrong length"}}},
                   {2, {{"pq_codebook", encode_pq_codebook(cb)}, {"coarse_centroids", encode_centroids(cents)}}}};
  auto out = std::make_shared<std::string>();
  const uint64_t tomb[] = {5};
  ASSERT_TRUE(graph_sst_flush_v2(std::make_unique<StringSink>(out), config, rows, tomb, 9));
  auto index = GraphSst::read_index_zone_v2(file_of(*out), out->size()).value();
  EXPECT_EQ(index.footer.quantizer_kind, 2);
  EXPECT_EQ(index.footer.codebook_gen, 6u);
  EXPECT_EQ(index.footer.config_word, 77u);
  EXPECT_EQ(index.footer.vector_count, 3u) << "the posting of another code length is dropped";
  EXPECT_EQ(index.tombstones, std::vector<uint64_t>{5});
  EXPECT_EQ(index.footer.covered_raft_index, 9u);
  using Cluster = std::pair<uint32_t, std::vector<PostingEntry>>;
  EXPECT_EQ(GraphSst::read_ivf_zone(index, 100).value(),
            (std::vector<Cluster>{{2, {{20, "cc"}}}, {7, {{10, "bb"}, {30, "aa"}}}}));
  auto zone = GraphSst::read_codebook_zone(index).value();
  EXPECT_EQ(zone.centroids, cents);
  EXPECT_EQ(std::get<PqCodebookData>(zone.quantizer), cb);

  struct KindCase {
    std::string name;
    Rows codes;
    uint8_t kind;
    bool codebook_zone;
  };
  std::string blob3 = "QBGQ";
  blob3 += std::string("\x01\x03\x01\x00\x00\x00", 6);
  std::string blob_v2 = blob3;
  blob_v2[4] = 2;
  const std::vector<KindCase> kinds{
      {"short blob", {{"quantizer", "QBGQ\x01\x02\x00\x00\x00"}}, 0, false},
      {"blob of kind 3", {{"quantizer", blob3}, {"coarse_centroids", encode_centroids(cents)}}, 3, true},
      {"blob of version 2", {{"quantizer", blob_v2}}, 0, false},
      {"codebook then a bad one", {{"pq_codebook", encode_pq_codebook(cb)}, {"pq_codebook", "bad"}}, 0, false},
      // Written as kind 0; a reader takes kind 0 with a codebook zone as pq.
      {"centroids alone", {{"coarse_centroids", encode_centroids(cents)}}, 2, true},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto o = std::make_shared<std::string>();
    ASSERT_TRUE(graph_sst_flush_v2(std::make_unique<StringSink>(o), config, RoleBuckets{{2, k.codes}}, {}, 0));
    auto ix = GraphSst::read_index_zone_v2(file_of(*o), o->size()).value();
    EXPECT_EQ(ix.footer.quantizer_kind, k.kind);
    EXPECT_FALSE(ix.footer.has(flags_v2::kHasIvf)) << "no postings, no ivf zone";
    EXPECT_EQ(ix.footer.has(flags_v2::kHasCodebook), k.codebook_zone);
    if (k.codebook_zone) {
      auto z = GraphSst::read_codebook_zone(ix);
      ASSERT_TRUE(z.has_value()) << z.error().to_string();
      if (k.name == "centroids alone") {
        EXPECT_EQ(std::get<PqCodebookData>(z->quantizer), (PqCodebookData{{}, 2, 0, 2})) << "the default shape";
      } else {
        EXPECT_EQ(std::get<std::string>(z->quantizer), blob3);
      }
    }
  }
}

// A sink that fails ends the flush with an I/O error.
TEST(GraphFlushTest, SinkFailureIsAnIoError) {
  auto out = std::make_shared<std::string>();
  auto sink = std::make_unique<StringSink>(out, 100);
  RoleBuckets rows{{0, {{be64(1), adjacency({2})}}}};
  auto r = graph_sst_flush_v1(std::move(sink), kConfig, rows, {}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbErrorKind::Io);
}

}  // namespace
}  // namespace quorvane::engine::sst::graph_sst::testing
