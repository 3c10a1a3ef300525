#include "engine/vector/sq.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::engine::vector {
namespace {

using V = std::vector<float>;

ScalarQuantizer trained(const std::vector<V>& vs, DistanceMetric m = DistanceMetric::L2) {
  std::vector<FloatView> views(vs.begin(), vs.end());
  return *ScalarQuantizer::train(vs.front().size(), m, views);
}

TEST(ScalarQuantizerTest, TrainingRangesAndEncoding) {
  const auto q = trained({{0}, {10}});
  EXPECT_FLOAT_EQ(q.mins[0], -0.5f);
  EXPECT_FLOAT_EQ(q.maxs[0], 10.5f);
  EXPECT_FLOAT_EQ(q.inv_scales[0], 255.0f / 11.0f);
  struct Case {
    float x;
    uint8_t code;
  };
  for (const auto& c : {Case{0, 12}, Case{20, 255}, Case{-3, 0}, Case{NAN, 0}, Case{10.5f, 255}}) {
    EXPECT_EQ(q.encode(V{c.x})[0], c.code) << c.x;
  }
  EXPECT_EQ(q.count_out_of_range(V{11}), 1u);
  EXPECT_EQ(q.count_out_of_range(V{10.5f}), 0u);
  EXPECT_EQ(q.count_out_of_range(V{NAN}), 0u);
}

TEST(ScalarQuantizerTest, WideEncodingMatchesTheComponentRule) {
  // 37 dimensions (wide blocks plus a tail), some flat; inputs include
  // exact halves, NaN, infinities and out-of-range values.
  ScalarQuantizer q;
  q.dim = 37;
  for (size_t i = 0; i < 37; ++i) {
    q.mins.push_back(static_cast<float>(i) - 10.0f);
    q.inv_scales.push_back(i % 9 == 4 ? 0.0f : 1.0f);
    q.scales.push_back(i % 9 == 4 ? 0.0f : 1.0f);
    q.maxs.push_back(q.mins.back() + 255.0f * q.scales.back());
  }
  const float edge_values[] = {0.5f, 1.5f, 2.4999998f, 254.5f, 255.5f, -0.5f, -0.4f, NAN, INFINITY, -INFINITY,
                            1e30f, -1e30f, 0.0f, 127.49f, 127.5f};
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-50, 300);
  for (int round = 0; round < 50; ++round) {
    V x(37);
    for (size_t i = 0; i < 37; ++i) {
      const float offset = round % 2 == 0 ? edge_values[(i + round) % std::size(edge_values)] : u(rng);
      x[i] = q.mins[i] + offset;
    }
    const auto code = q.encode(x);
    for (size_t i = 0; i < 37; ++i) {
      uint8_t want = 0;
      if (q.inv_scales[i] != 0.0f) {
        const float v = std::round((x[i] - q.mins[i]) * q.inv_scales[i]);
        want = v >= 255.0f ? 255 : (v > 0.0f ? static_cast<uint8_t>(v) : 0);
      }
      EXPECT_EQ(code[i], want) << "component " << i << " value " << x[i];
    }
  }
}

TEST(ScalarQuantizerTest, SingleVectorGivesFlatDimensions) {
  const auto q = trained({{1, 5}});
  EXPECT_EQ(q.encode(V{1, 5}), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(q.encode(V{100, -100}), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(q.decode(std::vector<uint8_t>{0, 0}), (V{1, 5}));
  EXPECT_EQ(q.count_out_of_range(V{100, -100}), 0u);
}

TEST(ScalarQuantizerTest, NanComponentsAreIgnoredInTraining) {
  const auto a = trained({{0, 1}, {10, 2}});
  const auto b = trained({{0, 1}, {NAN, NAN}, {10, 2}});
  EXPECT_EQ(a.mins, b.mins);
  EXPECT_EQ(a.maxs, b.maxs);
  EXPECT_FALSE(ScalarQuantizer::train(2, DistanceMetric::L2, {}).has_value());
  EXPECT_EQ(ScalarQuantizer::train(2, DistanceMetric::L2, {}).error(), "cannot train SQ on empty data");
}

TEST(ScalarQuantizerTest, CodeSpaceDistance) {
  const auto q = trained({{0, 0}, {10, 10}});
  const V query{3, 7};
  const auto table = q.l2_table(query);
  ASSERT_EQ(table.size(), 2u * 256);
  const auto code = q.encode(V{4, 6});
  const auto decoded = q.decode(code);
  EXPECT_NEAR(q.distance(query, table, code), l2_squared(query, decoded), 1e-4);
  EXPECT_EQ(q.distance(query, table, std::vector<uint8_t>{1}), std::numeric_limits<float>::infinity());
  const auto ip = trained({{0, 0}, {10, 10}}, DistanceMetric::InnerProduct);
  EXPECT_NEAR(ip.distance(query, {}, code), -dot(query, ip.decode(code)), 1e-4);
  EXPECT_EQ(ip.distance(query, {}, std::vector<uint8_t>{1, 2, 3}), std::numeric_limits<float>::infinity());
}

TEST(ScalarQuantizerTest, StoredFormBytes) {
  ScalarQuantizer q;
  q.dim = 1;
  q.metric = DistanceMetric::Cosine;
  q.mins = {1.0f};
  q.maxs = {128.5f};
  q.inv_scales = {2.0f};
  q.scales = {0.5f};
  const std::string json = R"({"dim":1,"metric":"Cosine"})";
  std::string want("SQ8\0", 4);
  want += std::string("\x1b\x00\x00\x00", 4) + json;  // 27 bytes of JSON
  want += std::string("\x00\x00\x80\x3f", 4);  // mins 1.0
  want += std::string("\x00\x00\x00\x40", 4);  // inv_scales 2.0
  want += std::string("\x00\x00\x00\x3f", 4);  // scales 0.5
  EXPECT_EQ(q.serialize(), want);
  auto back = ScalarQuantizer::deserialize(want);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->metric, DistanceMetric::Cosine);
  EXPECT_EQ(back->maxs, (V{128.5f}));  // rebuilt from scales and mins
  // Trailing bytes are ignored.
  EXPECT_TRUE(ScalarQuantizer::deserialize(want + "xyz").has_value());
}

TEST(ScalarQuantizerTest, RoundTripKeepsCodes) {
  const auto q = trained({{0, -5, 3}, {10, 5, 3.5f}, {4, 1, 3.2f}});
  auto back = ScalarQuantizer::deserialize(q.serialize());
  ASSERT_TRUE(back.has_value());
  for (const V& v : {V{1, 2, 3}, V{9, -4, 3.4f}, V{-100, 100, 0}}) EXPECT_EQ(back->encode(v), q.encode(v));
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(back->maxs[i], q.maxs[i], 1e-4);
}

TEST(ScalarQuantizerTest, ReaderErrors) {
  const std::string json = R"({"dim":4,"metric":"L2"})";
  auto frame = [&](const std::string& j, size_t params) {
    std::string s("SQ8\0", 4);
    uint32_t len = static_cast<uint32_t>(j.size());
    s.append(reinterpret_cast<const char*>(&len), 4);
    return s + j + std::string(params, '\0');
  };
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"SQ", "invalid ScalarQuantizer magic"},
      {"SQ9\0xxxxxxxx", "invalid ScalarQuantizer magic"},
      {std::string("SQ8\0\x01", 5), "unexpected EOF reading config length"},
      {std::string("SQ8\0\x10\0\0\0{}", 10), "unexpected EOF reading config"},
      {frame(json, 40), "corrupt SQ parameter dim count 4 exceeds remaining byte budget (40 bytes / 12 per element = 3 max)"},
      {frame(R"({"dim":1})", 12), "SQ config deserialize: missing field `metric`"},
      {frame(R"({"dim":1,"metric":"L2"} x)", 12), ""},
  };
  for (const auto& c : cases) {
    auto r = ScalarQuantizer::deserialize(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.error;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.error().starts_with("SQ config deserialize: ")) << r.error();
    }
  }
  EXPECT_TRUE(ScalarQuantizer::deserialize(frame(json, 48)).has_value());
  // An array of the field values in order is accepted.
  EXPECT_TRUE(ScalarQuantizer::deserialize(frame(R"([1,"L2"])", 12)).has_value());
}

}  // namespace
}  // namespace quorvane::engine::vector
