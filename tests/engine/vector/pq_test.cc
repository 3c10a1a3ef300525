#include "engine/vector/pq.h"
#include "engine/vector/utils.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/vector/test_vectors.h"

namespace quorvane::engine::vector {
namespace {

using V = std::vector<float>;

using test_data::random_vectors;
using test_data::views;

TEST(PqTest, DefaultGeometry) {
  struct Case {
    uint64_t dim, width, num_sub;
  };
  for (const auto& c : {Case{384, 12, 32}, Case{40, 8, 5}, Case{18, 6, 3}, Case{20, 4, 5}, Case{7, 7, 1}}) {
    const auto cfg = default_pq_config(c.dim, DistanceMetric::L2);
    EXPECT_EQ(cfg.num_sub, c.num_sub) << c.dim;
    EXPECT_EQ(cfg.dim / cfg.num_sub, c.width) << c.dim;
    EXPECT_EQ(cfg.num_centroids, 256u);
    EXPECT_EQ(cfg.max_iter, 10u);
    EXPECT_EQ(cfg.code_width, PqCodeWidth::Bits8);
  }
}

TEST(PqTest, FewerVectorsThanCentroidsAndClampedCodes) {
  const auto vs = random_vectors(100, 8, 1);
  auto pq = PqCodebook::train(PqConfig{8, 2, 256, DistanceMetric::L2, 5, PqCodeWidth::Bits8}, views(vs));
  ASSERT_TRUE(pq.has_value()) << pq.error();
  EXPECT_EQ(pq->ksub(), 100u);
  for (const auto& v : vs) {
    const auto code = *pq->encode(v);
    for (uint8_t c : code) EXPECT_LT(c, 100);
  }
  const auto table = *pq->adc_table(vs[0]);
  ASSERT_EQ(table.size(), 200u);
  // A byte of 200 scores as centroid 99.
  EXPECT_EQ(pq->distance(table, std::vector<uint8_t>{200, 200}), table[99] + table[100 + 99]);
  // A short code sums only what it holds; extra bytes are ignored.
  EXPECT_EQ(pq->distance(table, std::vector<uint8_t>{3}), table[3]);
  EXPECT_EQ(pq->distance(table, std::vector<uint8_t>{3, 4, 5}), table[3] + table[104]);
}

TEST(PqTest, TablesFollowTheMetric) {
  const auto vs = random_vectors(50, 4, 2);
  auto cos = *PqCodebook::train(PqConfig{4, 2, 16, DistanceMetric::Cosine, 5, PqCodeWidth::Bits8}, views(vs));
  // A query equal to a centroid scores 0 in that sub-quantizer under Cosine.
  V q(cos.codebooks[0].begin(), cos.codebooks[0].begin() + 2);
  q.insert(q.end(), cos.codebooks[1].begin() + 2, cos.codebooks[1].begin() + 4);
  const auto t = *cos.adc_table(q);
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_EQ(t[cos.ksub() + 1], 0.0f);
  auto ip = *PqCodebook::train(PqConfig{4, 2, 16, DistanceMetric::InnerProduct, 5, PqCodeWidth::Bits8}, views(vs));
  const auto ti = *ip.adc_table(vs[3]);
  EXPECT_FLOAT_EQ(ti[0], -dot(FloatView(vs[3]).first(2), FloatView(ip.codebooks[0]).first(2)));
  // The encoder still picks the Euclidean-nearest centroid.
  const auto code = *ip.encode(vs[3]);
  EXPECT_EQ(code[0], nearest_centroid(ip.codebooks[0], FloatView(vs[3]).first(2), ip.ksub(), 2));
}

TEST(PqTest, TrainingPreconditions) {
  const auto vs = random_vectors(10, 8, 3);
  struct Case {
    PqConfig cfg;
    std::string error;
  };
  const Case cases[] = {
      {{8, 3, 16, DistanceMetric::L2, 5, PqCodeWidth::Bits8}, "dim (8) must be divisible by num_sub (3)"},
      {{8, 2, 8, DistanceMetric::L2, 5, PqCodeWidth::Bits4}, "PQ4 (Bits4) requires num_centroids == 16, got 8"},
      {{8, 2, 300, DistanceMetric::L2, 5, PqCodeWidth::Bits8}, "num_centroids must be <= 256 for u8 codes"},
      {{4, 2, 16, DistanceMetric::L2, 5, PqCodeWidth::Bits8}, "training vector dimension mismatch"},
  };
  for (const auto& c : cases) {
    auto r = PqCodebook::train(c.cfg, views(vs));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(PqCodebook::train(PqConfig{8, 2, 16, DistanceMetric::L2, 5, PqCodeWidth::Bits8}, {}).error(),
            "training data must not be empty");
  auto pq = *PqCodebook::train(PqConfig{8, 2, 16, DistanceMetric::L2, 5, PqCodeWidth::Bits8}, views(vs));
  EXPECT_EQ(pq.encode(V(7)).error(), "vector dimension mismatch");
  EXPECT_EQ(pq.adc_table(V(9)).error(), "query dimension mismatch");
}

TEST(PqTest, FourBitCodesPackTwoToAByte) {
  const auto vs = random_vectors(64, 10, 4);
  auto pq = *PqCodebook::train(PqConfig{10, 5, 16, DistanceMetric::L2, 8, PqCodeWidth::Bits4}, views(vs));
  EXPECT_EQ(pq.code_len(), 3u);  // ceil(5 / 2)
  auto bytes8 = *PqCodebook::train(PqConfig{10, 5, 16, DistanceMetric::L2, 8, PqCodeWidth::Bits8}, views(vs));
  for (const auto& v : vs) {
    const auto packed = *pq.encode(v);
    const auto wide = *bytes8.encode(v);  // same training, one byte per code
    ASSERT_EQ(packed.size(), 3u);
    for (size_t m = 0; m < 5; ++m) EXPECT_EQ((packed[m / 2] >> ((m % 2) * 4)) & 0x0f, wide[m]) << m;
    EXPECT_EQ(packed[2] >> 4, 0);  // the unused high nibble
    const auto table = *pq.adc_table(v);
    EXPECT_FLOAT_EQ(pq.distance(table, packed), bytes8.distance(*bytes8.adc_table(v), wide));
  }
}

TEST(PqTest, FlatRecord) {
  FlatPqCodebook flat{2, 16, 4, V(128, 0.5f)};
  auto pq = PqCodebook::from_flat(flat, 8, DistanceMetric::L2);
  ASSERT_TRUE(pq.has_value()) << pq.error();
  EXPECT_EQ(pq->codebooks.size(), 2u);
  EXPECT_EQ(pq->config.max_iter, 20u);
  flat.data.resize(127);
  EXPECT_EQ(PqCodebook::from_flat(flat, 8, DistanceMetric::L2).error(),
            "PqCodebook data length mismatch: expected 128 got 127");
  flat.data.resize(128);
  // The sub-quantizers must tile the dimension.
  EXPECT_EQ(PqCodebook::from_flat(flat, 12, DistanceMetric::L2).error(),
            "PqCodebook geometry mismatch: num_sub (2) x sub_dim (4) != dim (12)");
}

std::string frame(const std::string& json, const std::vector<std::vector<float>>& books) {
  std::string s;
  uint32_t len = static_cast<uint32_t>(json.size());
  s.append(reinterpret_cast<const char*>(&len), 4);
  s += json;
  for (const auto& b : books) {
    uint32_t n = static_cast<uint32_t>(b.size());
    s.append(reinterpret_cast<const char*>(&n), 4);
    s.append(reinterpret_cast<const char*>(b.data()), b.size() * 4);
  }
  return s;
}

TEST(PqTest, StoredFormBytesAndErrors) {
  PqCodebook pq;
  pq.config = PqConfig{2, 1, 1, DistanceMetric::L2, 3, PqCodeWidth::Bits8};
  pq.codebooks = {{1.0f, 2.0f}};
  const std::string json =
      R"({"dim":2,"num_sub":1,"num_centroids":1,"metric":"L2","max_iter":3,"code_width":"Bits8"})";
  std::string want;
  want += static_cast<char>(json.size());
  want += std::string("\0\0\0", 3) + json;
  want += std::string("\x02\x00\x00\x00", 4);
  want += std::string("\x00\x00\x80\x3f\x00\x00\x00\x40", 8);
  EXPECT_EQ(pq.serialize(), want);
  ASSERT_TRUE(PqCodebook::deserialize(want).has_value());

  const std::string cfg = R"({"dim":4,"num_sub":2,"num_centroids":2,"metric":"L2","max_iter":1})";
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"ab", "unexpected EOF reading config length"},
      {std::string("\x09\0\0\0{}", 6), "unexpected EOF reading config"},
      {frame(R"({"dim":5,"num_sub":2,"num_centroids":2,"metric":"L2","max_iter":1})", {}),
       "invalid PQ config geometry: dim (5) not divisible by num_sub (2)"},
      {frame(cfg, {V(4)}), "unexpected EOF reading codebook length"},
      {frame(cfg, {V(3), V(3)}),
       "invalid PQ codebook geometry for sub-quantizer 0: length 3 is not a positive multiple of sub_dim 2"},
      {frame(cfg, {V(4), V(2)}),
       "non-uniform PQ codebook lengths: sub-quantizer 1 has length 2 but sub-quantizer 0 has length 4"},
      {frame(cfg, {V(4)}) + std::string("\x04\0\0\0\0\0\0\0", 8), "unexpected EOF reading codebook data"},
  };
  for (const auto& c : cases) {
    auto r = PqCodebook::deserialize(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Without code_width the record reads as Bits8.
  auto ok = PqCodebook::deserialize(frame(cfg, {V(4), V(4)}));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->config.code_width, PqCodeWidth::Bits8);
  EXPECT_EQ(ok->ksub(), 2u);
  auto none = PqCodebook::deserialize(frame(R"({"dim":4,"num_sub":0,"num_centroids":2,"metric":"L2","max_iter":1})", {}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->codebooks.empty());
}

}  // namespace
}  // namespace quorvane::engine::vector
