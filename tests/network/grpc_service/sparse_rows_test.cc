// Sparse-index rows: byte layouts, decoding limits and the merge operator.
#include "network/grpc_service/sparse_rows.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network/grpc_service/sparse_merge.h"

namespace quorvane::network::grpc_service {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(SparseRows, Keys) {
  EXPECT_EQ(sparse_stats_key("idx"), "sx:st:idx");
  EXPECT_EQ(sparse_postings_key("idx", "cat"), "sx:pl:idx:cat");
  EXPECT_EQ(sparse_doc_terms_key("idx", 42), "sx:dt:idx:42");
  EXPECT_EQ(sparse_doc_len_key("idx", 18446744073709551615ULL), "sx:dl:idx:18446744073709551615");
}

TEST(SparseRows, ByteFixtures) {
  EXPECT_EQ(encode_bm25_meta({1, -2}), bytes({1, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  const std::string postings = bytes({2, 0, 0, 0, 0, 0, 0, 0,                 // two entries
                                      7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0x3f,  // doc 7, 1.5
                                      0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0x7f});  // doc 256, NaN
  EXPECT_EQ(encode_postings({{7, 1.5f}, {256, kNaN}}), postings);
  auto decoded = decode_postings(postings);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].doc, 7u);
  EXPECT_EQ((*decoded)[0].weight, 1.5f);
  EXPECT_EQ((*decoded)[1].doc, 256u);
  EXPECT_TRUE(std::isnan((*decoded)[1].weight));
  const std::string terms = bytes({2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 0, 0, 0, 0, 'c'});
  EXPECT_EQ(encode_doc_terms({"ab", "c"}), terms);
  EXPECT_EQ(decode_doc_terms(terms), (std::vector<std::string>{"ab", "c"}));
  EXPECT_EQ(encode_doc_len(300), bytes({0x2c, 0x01, 0, 0}));
  EXPECT_EQ(decode_bm25_meta(encode_bm25_meta({5, 99})), (Bm25Meta{5, 99}));
}

TEST(SparseRows, MalformedValuesDoNotDecode) {
  EXPECT_FALSE(decode_bm25_meta(std::string(15, '\0')));
  EXPECT_FALSE(decode_postings(""));
  EXPECT_FALSE(decode_postings(bytes({1, 0, 0, 0, 0, 0, 0, 0})));  // one entry announced, none present
  // A huge count over a short body is refused before anything is allocated.
  EXPECT_FALSE(decode_postings(bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})));
  EXPECT_FALSE(decode_doc_terms(bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})));
  EXPECT_FALSE(decode_doc_terms(bytes({1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 'x'})));
  EXPECT_FALSE(decode_doc_terms(encode_doc_terms({"a"}) + "trailing"));
  EXPECT_EQ(decode_doc_terms(encode_doc_terms({})), std::vector<std::string>{});
  EXPECT_EQ(decode_doc_len(std::string_view("\x01\x02\x03", 3)), 0u);
  EXPECT_EQ(decode_doc_len(std::nullopt), 0u);
  EXPECT_EQ(decode_doc_len(bytes({1, 0, 0, 0, 9})), 1u) << "the first four bytes count";
}

TEST(SparseRows, LengthFromWeightSum) {
  struct Case {
    float sum;
    uint32_t expected;
  };
  const Case cases[] = {
      {kNaN, 1},
      {-3.0f, 1},
      {-0.0f, 1},
      {0.0f, 1},
      {0.4f, 1},
      {1.5f, 2},  // halves away from zero
      {2.5f, 3},
      {2.49f, 2},
      {4294966784.0f, 4294966784u},  // the largest float below the cut
      {4294967040.0f, 4294967295u},
      {std::numeric_limits<float>::infinity(), 4294967295u},
      {1e30f, 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sum);
    EXPECT_EQ(sparse_doc_length_from_weight_sum(c.sum), c.expected);
  }
}

// Reader's view of a posting list: document -> weight, tombstones kept.
std::vector<std::pair<uint64_t, float>> entries(const std::optional<std::string>& value) {
  std::vector<std::pair<uint64_t, float>> out;
  if (!value) return out;
  auto list = decode_postings(*value);
  EXPECT_TRUE(list) << "merge output must decode";
  if (list) {
    for (const auto& p : *list) out.emplace_back(p.doc, p.weight);
  }
  return out;
}

MATCHER_P2(IsPosting, doc, weight, "") {
  if (arg.first != static_cast<uint64_t>(doc)) return false;
  const float w = weight;
  return std::isnan(w) ? std::isnan(arg.second) : arg.second == w;
}

TEST(SparseMerge, PostingsLastOperandWinsPerDocument) {
  SparseIndexMergeOperator op;
  const std::string key = "sx:pl:idx:cat";
  // Operands newest first: ingest 2.0, re-ingest 0.5 (lower), removal, re-add 0.7.
  const std::vector<std::string> operands = {encode_postings({{1, 0.7f}}), encode_postings({{1, kNaN}, {3, 1.0f}}),
                                             encode_postings({{1, 0.5f}}), encode_postings({{1, 2.0f}, {2, 4.0f}})};
  auto full = op.full_merge(key, std::nullopt, operands);
  EXPECT_THAT(entries(full), ::testing::ElementsAre(IsPosting(1, 0.7f), IsPosting(2, 4.0f), IsPosting(3, 1.0f)));
  // A removal that is the newest word drops the document in a full merge.
  auto removed = op.full_merge(key, encode_postings({{1, 2.0f}, {2, 1.0f}}), {encode_postings({{1, kNaN}})});
  EXPECT_THAT(entries(removed), ::testing::ElementsAre(IsPosting(2, 1.0f)));
  // A partial merge keeps the tombstone so it still hides older entries.
  auto partial = op.partial_merge(key, encode_postings({{1, kNaN}}), encode_postings({{1, 2.0f}, {2, 1.0f}}));
  EXPECT_THAT(entries(partial), ::testing::ElementsAre(IsPosting(1, kNaN), IsPosting(2, 1.0f)));
  auto later = op.full_merge(key, encode_postings({{1, 9.0f}}), {*partial});
  EXPECT_THAT(entries(later), ::testing::ElementsAre(IsPosting(2, 1.0f)));
  // Undecodable values contribute nothing.
  auto junk = op.full_merge(key, std::string("junk"), {encode_postings({{5, 1.0f}}), std::string("x")});
  EXPECT_THAT(entries(junk), ::testing::ElementsAre(IsPosting(5, 1.0f)));
}

TEST(SparseMerge, StatisticsAddSaturateAndClampOnFullMerge) {
  SparseIndexMergeOperator op;
  const std::string key = "sx:st:idx";
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    std::optional<Bm25Meta> base;
    std::vector<Bm25Meta> operands;  // newest first
    Bm25Meta full;
  };
  const Case cases[] = {
      {"sum", Bm25Meta{2, 10}, {{1, 4}, {1, 6}}, {4, 20}},
      {"no base", std::nullopt, {{1, 4}}, {1, 4}},
      {"below zero clamps", Bm25Meta{1, 10}, {{-3, -20}}, {0, 0}},
      {"saturates up", Bm25Meta{max, 0}, {{1, 0}}, {max, 0}},
      {"saturates down then clamps", Bm25Meta{min, 5}, {{-1, 0}}, {0, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ops;
    for (const auto& m : c.operands) ops.push_back(encode_bm25_meta(m));
    std::optional<std::string> base;
    if (c.base) base = encode_bm25_meta(*c.base);
    auto out = op.full_merge(key, base, ops);
    ASSERT_TRUE(out);
    EXPECT_EQ(decode_bm25_meta(*out), c.full);
  }
  auto partial = op.partial_merge(key, encode_bm25_meta({-3, -20}), encode_bm25_meta({1, 1}));
  ASSERT_TRUE(partial);
  EXPECT_EQ(decode_bm25_meta(*partial), (Bm25Meta{-2, -19})) << "a partial merge keeps negative sums";
  auto skipped = op.full_merge(key, std::string("bad"), {encode_bm25_meta({1, 2}), "short"});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(decode_bm25_meta(*skipped), (Bm25Meta{1, 2}));
}

TEST(SparseMerge, OtherKeysKeepTheBaseAndDeclinePartialMerges) {
  SparseIndexMergeOperator op;
  EXPECT_EQ(op.full_merge("sx:dt:idx:1", std::string_view("base"), {"x"}), "base");
  EXPECT_EQ(op.full_merge("other", std::nullopt, {"x"}), std::nullopt);
  EXPECT_EQ(op.partial_merge("other", "a", "b"), std::nullopt);
}

}  // namespace
}  // namespace quorvane::network::grpc_service
