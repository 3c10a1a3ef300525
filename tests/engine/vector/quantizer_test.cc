#include "engine/vector/quantizer.h"

#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/vector/test_vectors.h"

namespace quorvane::engine::vector {
namespace {

using V = std::vector<float>;
constexpr float kInf = std::numeric_limits<float>::infinity();

using test_data::random_vectors;

Quantizer make(uint8_t kind, const std::vector<V>& vs, DistanceMetric m = DistanceMetric::L2, uint32_t gen = 7) {
  std::vector<FloatView> views(vs.begin(), vs.end());
  auto q = Quantizer::create(kind, vs.front().size(), m, views, gen);
  EXPECT_TRUE(q.has_value()) << q.error();
  return std::move(*q);
}

TEST(QuantizerTest, FactoryChecks) {
  EXPECT_EQ(Quantizer::create(0, 0, DistanceMetric::L2, {}, 1).error(), "quantizer dim must be > 0");
  EXPECT_EQ(Quantizer::create(2, 8, DistanceMetric::L2, {}, 1).error(), "pq training requires samples");
  EXPECT_EQ(Quantizer::create(1, 8, DistanceMetric::L2, {}, 1).error(), "sq8 training requires samples");
  EXPECT_EQ(Quantizer::create(1, 65537, DistanceMetric::L2, {}, 1).error(),
            "quantizer dim 65537 exceeds the limit of 65536");
  EXPECT_EQ(Quantizer::create(3, 4097, DistanceMetric::L2, {}, 1).error(),
            "quantizer dim 4097 exceeds the limit of 4096");
  EXPECT_EQ(Quantizer::create(4, 8, DistanceMetric::L2, {}, 1).error(), "unknown quantizer kind 4");
  auto none = Quantizer::create(0, 8, DistanceMetric::L2, {}, 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->code_len(), 32u);
  const auto code = none->encode(V(8, 1.0f));
  EXPECT_EQ(code.size(), 32u);
  EXPECT_EQ(none->stored_code(code).size(), 36u);
}

TEST(QuantizerTest, CodeLengthsAndStoredCodes) {
  const auto vs = random_vectors(40, 100, 1);
  struct Case {
    uint8_t kind;
    uint64_t code_len;
    uint64_t stored_len;
  };
  for (const auto& c : {Case{1, 100, 100}, Case{2, 25, 29}, Case{3, 21, 25}}) {
    const auto q = make(c.kind, vs);
    EXPECT_EQ(q.code_len(), c.code_len) << int(c.kind);
    const auto code = q.encode(vs[0]);
    EXPECT_EQ(code.size(), c.code_len) << int(c.kind);
    const auto stored = q.stored_code(code);
    EXPECT_EQ(stored.size(), c.stored_len) << int(c.kind);
    if (c.kind != 1) {
      EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 4), (std::vector<uint8_t>{7, 0, 0, 0}));
    }
  }
}

TEST(QuantizerTest, DistancesRankNeighboursAndRefuseMismatches) {
  const auto vs = random_vectors(300, 16, 2);
  for (uint8_t kind : {0, 1, 2, 3}) {
    const auto q = make(kind, vs);
    const auto query = q.prepare_query(vs[0]);
    V near = vs[0];
    near[0] += 0.01f;
    V far = vs[0];
    for (auto& x : far) x = -x;
    EXPECT_LT(q.distance(query, q.encode(near)), q.distance(query, q.encode(far))) << int(kind);
  }
  const auto sq = make(1, vs);
  const auto pq = make(2, vs);
  const auto rq = make(3, vs);
  // A prepared query of another kind scores +infinity.
  EXPECT_EQ(pq.distance(sq.prepare_query(vs[0]), pq.encode(vs[0])), kInf);
  EXPECT_EQ(sq.distance(sq.prepare_query(vs[0]), std::vector<uint8_t>(15)), kInf);
  EXPECT_EQ(rq.distance(rq.prepare_query(vs[0]), std::vector<uint8_t>(9)), kInf);
  // The none kind reads at most dim floats.
  const auto none = make(0, vs);
  auto code = none.encode(vs[1]);
  code.resize(code.size() + 8);
  EXPECT_FLOAT_EQ(none.distance(none.prepare_query(vs[0]), code), l2_squared(vs[0], vs[1]));
}

TEST(QuantizerTest, ConfigJsonRules) {
  const std::string base = R"({"dim":8,"num_sub":2,"num_centroids":16,"metric":"L2","max_iter":3)";
  EXPECT_EQ(parse_pq_config(base + "}")->code_width, PqCodeWidth::Bits8);
  EXPECT_EQ(parse_pq_config(base + R"(,"code_width":"Bits4"})")->code_width, PqCodeWidth::Bits4);
  EXPECT_EQ(parse_pq_config(base + R"(,"code_width":{"Bits4":null}})")->code_width, PqCodeWidth::Bits4);
  EXPECT_TRUE(parse_pq_config(base + R"(,"extra":[1,2]})").has_value());
  EXPECT_TRUE(parse_pq_config(" \t\r\n" + base + "} \n").has_value());
  EXPECT_FALSE(parse_pq_config(base + "} x").has_value());
  EXPECT_EQ(parse_pq_config(base + R"(,"dim":9})").error(), "duplicate field `dim`");
  EXPECT_TRUE(parse_pq_config(R"([8,2,16,"L2",3])").has_value());
  EXPECT_EQ(parse_pq_config(R"([8,2,16,"L2"])").error(), "invalid length 4, expected struct PqConfig with 6 elements");
  EXPECT_EQ(parse_sq_config(R"([8])").error(), "invalid length 1, expected struct SqConfig with 2 elements");
  EXPECT_EQ(parse_rabitq_config(R"([8,"L2"])").error(),
            "invalid length 2, expected struct RabitqConfig with 3 elements");
  EXPECT_FALSE(parse_sq_config(R"({"dim":-1,"metric":"L2"})").has_value());
  EXPECT_FALSE(parse_sq_config(R"({"dim":1.5,"metric":"L2"})").has_value());
  EXPECT_FALSE(parse_sq_config(R"({"dim":1,"metric":"Manhattan"})").has_value());
  const PqConfig c{8, 2, 16, DistanceMetric::Cosine, 3, PqCodeWidth::Bits4};
  EXPECT_EQ(config_to_json(c),
            R"({"dim":8,"num_sub":2,"num_centroids":16,"metric":"Cosine","max_iter":3,"code_width":"Bits4"})");
  EXPECT_EQ(*parse_pq_config(config_to_json(c)), c);
}

TEST(QuantizerRecordTest, NoneKindBytes) {
  auto q = *Quantizer::create(0, 3, DistanceMetric::InnerProduct, {}, 0x01020304);
  const std::string want("QBGQ\x01\x00\x04\x03\x02\x01\x03\x00\x00\x00\x02", 15);
  EXPECT_EQ(encode_quantizer_record(q), want);
  auto back = decode_codebook_blob(want);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->kind(), QuantizerKind::None);
  EXPECT_EQ(back->dim(), 3u);
  EXPECT_EQ(back->metric(), DistanceMetric::InnerProduct);
  EXPECT_EQ(back->generation, 0x01020304u);
}

TEST(QuantizerRecordTest, RoundTripEveryKind) {
  const auto vs = random_vectors(50, 12, 3);
  for (uint8_t kind : {1, 2, 3}) {
    const auto q = make(kind, vs, DistanceMetric::Cosine, 9);
    auto back = decode_codebook_blob(encode_quantizer_record(q));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->kind(), q.kind());
    EXPECT_EQ(back->generation, 9u);
    for (const auto& v : vs) EXPECT_EQ(back->encode(v), q.encode(v)) << int(kind);
  }
}

TEST(QuantizerRecordTest, ReaderErrors) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"QBGQ\x01\x00", "codebook blob too short"},
      {std::string("XBGQ\x01\x00\0\0\0\0", 10), "bad codebook magic: 0x51474258"},
      {std::string("QBGQ\x02\x00\0\0\0\0\0\0\0\0\0", 15), "unsupported codebook version 2"},
      {std::string("QBGQ\x01\x04\0\0\0\0", 10), "unknown quantizer kind 4"},
      {std::string("QBGQ\x01\x00\0\0\0\0\x01\0\0\0", 14), "none-quantizer payload too short"},
      {std::string("QBGQ\x01\x00\0\0\0\0\x01\0\0\0\x03", 15), "unknown metric tag 3"},
      {std::string("QBGQ\x01\x01\0\0\0\0SQ9", 13), "invalid ScalarQuantizer magic"},
      {std::string("QBGQ\x01\x02\0\0\0\0\x01", 11), "unexpected EOF reading config length"},
      {std::string("QBGQ\x01\x03\0\0\0\0RBTQ", 14), "unexpected EOF reading config length"},
  };
  for (const auto& c : cases) {
    auto r = decode_codebook_blob(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace quorvane::engine::vector
