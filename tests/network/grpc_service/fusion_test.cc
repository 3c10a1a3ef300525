// BM25 scoring and the fusion of dense and sparse rankings, against values
// worked out by hand.
#include "network/grpc_service/fusion.h"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "network/grpc_service/hybrid_reply.h"
#include "proto/vector.pb.h"

namespace quorvane::network::grpc_service {
namespace {

std::vector<uint64_t> ids(const RankedList& list) {
  std::vector<uint64_t> out;
  for (const auto& r : list) out.push_back(r.id);
  return out;
}

TEST(FusionParams, FromTheRequest) {
  using Mode = FusionParams::Mode;
  struct Case {
    const char* name;
    std::optional<FusionSettings> fusion;
    FusionParams expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"absent", std::nullopt, {Mode::ReciprocalRank, 0, 60, 1, 1}},
      {"weighted", FusionSettings{1, 0, 0, 0, 0.3f}, {Mode::Weighted, 0.3f, 60, 1, 1}},
      {"alpha above 1", FusionSettings{1, 0, 0, 0, 1.7f}, {Mode::Weighted, 1.0f, 60, 1, 1}},
      {"alpha below 0", FusionSettings{1, 0, 0, 0, -0.2f}, {Mode::Weighted, 0.0f, 60, 1, 1}},
      {"alpha NaN", FusionSettings{1, 0, 0, 0, nan}, {Mode::Weighted, 0.0f, 60, 1, 1}},
      {"negative k", FusionSettings{0, -5, 0, 0, 0}, {Mode::ReciprocalRank, 0, 60, 1, 1}},
      {"given k and weights", FusionSettings{0, 10, 0, 3, 0}, {Mode::ReciprocalRank, 0, 10, 1, 3}},
      {"unknown mode", FusionSettings{2, 7, 2, -1, 0.5f}, {Mode::ReciprocalRank, 0, 7, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fusion_params(c.fusion), c.expected);
  }
  v1::HybridSearchRequest request;
  EXPECT_EQ(fusion_params_of(request), fusion_params(std::nullopt));
  request.mutable_fusion()->set_mode(1);
  request.mutable_fusion()->set_alpha(0.25f);
  EXPECT_EQ(fusion_params_of(request), (FusionParams{Mode::Weighted, 0.25f, 60, 1, 1}));
}

TEST(Fusion, ReciprocalRankTable) {
  const RankedList dense = {{1, 0.1f}, {2, 0.2f}, {3, 0.3f}};
  const RankedList sparse = {{2, 9.0f}, {4, 8.0f}};
  // k 60, weights 1: id 2 = 1/62 + 1/61 = 0.032522, id 1 = 1/61 = 0.016393,
  // id 4 = 1/62 = 0.016129, id 3 = 1/63 = 0.015873.
  auto out = fuse_hybrid_results(dense, sparse, fusion_params(std::nullopt), 10);
  ASSERT_EQ(ids(out), (std::vector<uint64_t>{2, 1, 4, 3}));
  EXPECT_NEAR(out[0].score, 0.032522f, 1e-6);
  EXPECT_NEAR(out[1].score, 0.016393f, 1e-6);
  EXPECT_NEAR(out[2].score, 0.016129f, 1e-6);
  EXPECT_NEAR(out[3].score, 0.015873f, 1e-6);
  // First in both lists: 2/61; first in one only: 1/61.
  auto both = fuse_hybrid_results({{7, 0}}, {{7, 0}, {8, 0}}, fusion_params(std::nullopt), 10);
  ASSERT_EQ(ids(both), (std::vector<uint64_t>{7, 8}));
  EXPECT_FLOAT_EQ(both[0].score, 2.0f / 61.0f);
  EXPECT_FLOAT_EQ(both[1].score, 1.0f / 62.0f);
  // k 10, dense weight 2, sparse weight 0.5: id 1 = 2/11 = 0.181818,
  // id 2 = 2/12 + 0.5/11 = 0.212121, id 3 = 2/13 = 0.153846, id 4 = 0.5/12 = 0.041667.
  auto weighted = fuse_hybrid_results(dense, sparse, fusion_params(FusionSettings{0, 10, 2, 0.5f, 0}), 3);
  ASSERT_EQ(ids(weighted), (std::vector<uint64_t>{2, 1, 3})) << "cut to the limit";
  EXPECT_NEAR(weighted[0].score, 0.212121f, 1e-6);
  EXPECT_NEAR(weighted[1].score, 0.181818f, 1e-6);
  EXPECT_NEAR(weighted[2].score, 0.153846f, 1e-6);
  // An id met twice in one list adds twice.
  auto twice = fuse_hybrid_results({{5, 0}, {5, 0}}, {}, fusion_params(std::nullopt), 10);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_NEAR(twice[0].score, 1.0f / 61 + 1.0f / 62, 1e-7);
}

TEST(Fusion, WeightedSumTable) {
  // Dense distances 0, 1, 2 negate to 0, -1, -2: normalised 1, 0.5, 0 (x 0.25).
  // Sparse scores 3, 1: normalised 1, 0 (x 0.75).
  // Totals: id 2 = 0.125 + 0.75 = 0.875, id 1 = 0.25, ids 3 and 4 = 0 (ties by id).
  const RankedList dense = {{1, 0.0f}, {2, 1.0f}, {3, 2.0f}};
  const RankedList sparse = {{2, 3.0f}, {4, 1.0f}};
  auto out = fuse_hybrid_results(dense, sparse, fusion_params(FusionSettings{1, 0, 0, 0, 0.25f}), 10);
  ASSERT_EQ(ids(out), (std::vector<uint64_t>{2, 1, 3, 4}));
  EXPECT_FLOAT_EQ(out[0].score, 0.875f);
  EXPECT_FLOAT_EQ(out[1].score, 0.25f);
  EXPECT_FLOAT_EQ(out[2].score, 0.0f);
  EXPECT_FLOAT_EQ(out[3].score, 0.0f);
  // alpha 1.7 clamps to 1: dense only decides.
  auto dense_only = fuse_hybrid_results(dense, sparse, fusion_params(FusionSettings{1, 0, 0, 0, 1.7f}), 1);
  ASSERT_EQ(ids(dense_only), (std::vector<uint64_t>{1}));
  EXPECT_FLOAT_EQ(dense_only[0].score, 1.0f);
}

TEST(Fusion, WeightedListEdges) {
  // All scores equal: every item gets 0 from the list (range floor 1e-7).
  const RankedList flat[] = {{{1, 5.0f}, {2, 5.0f}}};
  auto out = fuse_weighted(flat, std::vector<float>{1.0f});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].score, 0.0f);
  EXPECT_EQ(out[1].score, 0.0f);
  // An empty list still takes its position; a missing weight is 1; a NaN
  // score is left out of the range and the totals.
  const RankedList lists[] = {{}, {{1, 0.0f}, {2, 4.0f}, {3, std::numeric_limits<float>::quiet_NaN()}}};
  auto out2 = fuse_weighted(lists, std::vector<float>{0.5f});
  ASSERT_EQ(ids(out2), (std::vector<uint64_t>{2, 1}));
  EXPECT_FLOAT_EQ(out2[0].score, 1.0f);
}

TEST(Bm25, ScoresTable) {
  // k1 1.2, b 0.75, avgdl 2, N 10.
  // "cat": df 2, idf = ln((10 - 2 + 0.5) / 2.5 + 1) = ln 4.4 = 1.481605.
  //   doc 1 (tf 1, dl 2): 2.2 / (1.2 * 1 + 1) = 1 -> 1.481605
  //   doc 2 (tf 2, dl 4): 4.4 / (1.2 * 1.75 + 2) = 1.073171 -> 1.590015
  // "dog" (weight 2): df 3 (the list's length, its empty postings
  //   included), idf = ln(7.5 / 3.5 + 1) = 1.145132;
  //   doc 5 (tf 1, length unknown: avgdl) -> 2 * 1.145132 * 1 = 2.290265
  // Postings of weight 0 or NaN add nothing; "ghost" has no list.
  const std::unordered_map<std::string, float> query = {{"cat", 1}, {"dog", 2}, {"ghost", 1}};
  const std::unordered_map<std::string, std::vector<Posting>> postings = {
      {"cat", {{1, 1.0f}, {2, 2.0f}}},
      {"dog", {{5, 1.0f}, {6, 0.0f}, {7, std::numeric_limits<float>::quiet_NaN()}}},
  };
  const std::unordered_map<uint64_t, uint32_t> lengths = {{1, 2}, {2, 4}, {5, 0}};
  auto out = score_sparse_bm25(query, postings, lengths, 10, 2.0f, 1.2f, 0.75f, 10);
  ASSERT_EQ(ids(out), (std::vector<uint64_t>{5, 2, 1}));
  EXPECT_NEAR(out[0].score, 2.290265f, 1e-4);
  EXPECT_NEAR(out[1].score, 1.590015f, 1e-4);
  EXPECT_NEAR(out[2].score, 1.481605f, 1e-4);
  auto cut = score_sparse_bm25(query, postings, lengths, 10, 2.0f, 1.2f, 0.75f, 2);
  EXPECT_EQ(ids(cut), (std::vector<uint64_t>{5, 2}));
}

TEST(Bm25, EdgeCases) {
  const std::unordered_map<std::string, float> query = {{"cat", 1}};
  const std::unordered_map<std::string, std::vector<Posting>> postings = {{"cat", {{1, 1.0f}, {2, 1.0f}}}};
  // N 0: idf 1; avgdl 0 counts as 1; equal scores tie by id.
  auto zero_n = score_sparse_bm25(query, postings, {}, 0, 0.0f, 1.2f, 0.75f, 10);
  ASSERT_EQ(ids(zero_n), (std::vector<uint64_t>{1, 2}));
  EXPECT_FLOAT_EQ(zero_n[0].score, 1.0f);  // 2.2 / (1.2 * 1 + 1)
  // df above N: ln((1 - 2 + 0.5) / 2.5 + 1) = ln 0.8 < 0, the term is skipped.
  EXPECT_TRUE(score_sparse_bm25(query, postings, {}, 1, 1.0f, 1.2f, 0.75f, 10).empty());
  EXPECT_TRUE(score_sparse_bm25(query, {{"cat", {}}}, {}, 5, 1.0f, 1.2f, 0.75f, 10).empty());
}

TEST(Ranking, NaNSortsLastAndTiesByIdAscending) {
  RankedList list = {{9, std::numeric_limits<float>::quiet_NaN()}, {4, 1.0f}, {2, 1.0f}, {1, 3.0f},
                     {3, std::numeric_limits<float>::quiet_NaN()}};
  sort_ranked(list);
  EXPECT_EQ(ids(list), (std::vector<uint64_t>{1, 2, 4, 3, 9}));
}

class FakeIndexes final : public VectorIndexLookup {
 public:
  std::vector<Index> indexes;
  std::set<uint64_t> held;
  int contains_calls = 0;
  std::vector<Index> list() override { return indexes; }
  std::expected<bool, std::string> contains(std::string_view, uint64_t id) override {
    ++contains_calls;
    if (id == 99) return std::unexpected(std::string("index gone"));
    return held.contains(id);
  }
};

TEST(RetainIndexedHits, DropsHitsTheIndexNoLongerHolds) {
  FakeIndexes m;
  m.indexes = {{"docs", "MULTIVECTOR", 3}, {"empty", "TENANTED", 0}};
  m.held = {1, 3};
  const RankedList hits = {{1, 0.9f}, {2, 0.8f}, {3, 0.7f}, {99, 0.6f}};
  EXPECT_EQ(ids(retain_indexed_hits(m, "docs", hits)), (std::vector<uint64_t>{1, 3}))
      << "an error of contains counts as not held";
  m.contains_calls = 0;
  EXPECT_EQ(retain_indexed_hits(m, "empty", hits), hits) << "an empty index filters nothing";
  EXPECT_EQ(retain_indexed_hits(m, "unlisted", hits), hits);
  EXPECT_EQ(m.contains_calls, 0);
}

TEST(HybridReply, SummaryOfSparseInputs) {
  std::vector<SparseDocInputs> inputs = {{1, {{"cat", 2.0f}, {"dog", 1.0f}}, 7}, {2, {{"cat", 1.0f}}, 3}};
  v1::HybridSearchResponse response;
  summarize_sparse_inputs(inputs, 40, 900, response);
  EXPECT_EQ(response.sparse_local_n(), 40u);
  EXPECT_EQ(response.sparse_local_sum_dl(), 900u);
  ASSERT_EQ(response.sparse_doc_inputs_size(), 2);
  EXPECT_EQ(response.sparse_doc_inputs(0).id(), 1u);
  EXPECT_EQ(response.sparse_doc_inputs(0).doc_len(), 7u);
  ASSERT_EQ(response.sparse_doc_inputs(0).term_tfs_size(), 2);
  EXPECT_EQ(response.sparse_doc_inputs(0).term_tfs(1).term(), "dog");
  EXPECT_EQ(response.sparse_doc_inputs(0).term_tfs(0).tf(), 2.0f);
  std::map<std::string, uint64_t> df;
  for (const auto& d : response.sparse_term_df()) df[d.term()] = d.df();
  EXPECT_EQ(df, (std::map<std::string, uint64_t>{{"cat", 2}, {"dog", 1}}));
  const std::string tokens[] = {"cat", "dog", "cat"};
  EXPECT_EQ(count_terms(tokens), (std::unordered_map<std::string, uint32_t>{{"cat", 2}, {"dog", 1}}));
}

}  // namespace
}  // namespace quorvane::network::grpc_service
