#include "engine/vector/rabitq.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/vector/test_vectors.h"

namespace quorvane::engine::vector {
namespace {

using V = std::vector<float>;

std::vector<V> random_vectors(size_t n, size_t dim, uint32_t seed) { return test_data::random_vectors(n, dim, seed, true); }

RabitqQuantizer train(const std::vector<V>& vs, DistanceMetric m = DistanceMetric::L2, uint64_t seed = 42) {
  std::vector<FloatView> views(vs.begin(), vs.end());
  return *RabitqQuantizer::train(RabitqConfig{vs.front().size(), m, seed}, views);
}

TEST(RabitqTest, RotationIsSeededAndOrthonormal) {
  const auto a = train(random_vectors(5, 16, 1));
  const auto b = train(random_vectors(9, 16, 2));
  EXPECT_EQ(a.rotation, b.rotation);
  const auto c = train(random_vectors(5, 16, 1), DistanceMetric::L2, 43);
  EXPECT_NE(a.rotation, c.rotation);
  for (size_t i = 0; i < 16; ++i) {
    for (size_t j = 0; j < 16; ++j) {
      const float d = dot(FloatView(a.rotation).subspan(i * 16, 16), FloatView(a.rotation).subspan(j * 16, 16));
      EXPECT_NEAR(d, i == j ? 1.0f : 0.0f, 1e-4) << i << "," << j;
    }
  }
}

TEST(RabitqTest, MeanVectorAndCodeShape) {
  const std::vector<V> vs{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {3, 2, 1, 0, -1, -2, -3, -4, -5, -6}};
  const auto q = train(vs);
  V mean(10);
  for (size_t i = 0; i < 10; ++i) mean[i] = (vs[0][i] + vs[1][i]) / 2;
  const auto code = *q.encode(mean);
  EXPECT_EQ(code.bits.size(), 2u);
  EXPECT_NEAR(code.residual_norm, 0.0f, 1e-5);
  if (code.residual_norm <= 1.1920929e-7f) {
    EXPECT_EQ(code.code_alignment, 1.0f);
  }
  // Bits 10..15 of the second byte are never set.
  for (const auto& v : random_vectors(20, 10, 5)) EXPECT_EQ(q.encode(v)->bits[1] & 0xfc, 0);
}

TEST(RabitqTest, EstimatesTrackExactDistances) {
  const auto vs = random_vectors(200, 64, 3);
  const auto q = train(vs);
  for (size_t i = 0; i < 20; ++i) {
    const auto code = *q.encode(vs[i]);
    const auto self = *q.prepare_query(vs[i]);
    const float d = q.estimate_distance(self, code.bits, code.residual_norm, code.code_alignment);
    EXPECT_GE(d, 0.0f);
    EXPECT_LT(d, 0.5f * l2_squared(vs[i], vs[(i + 1) % 200])) << i;
  }
  // The estimator ranks a near vector ahead of a far one.
  V near = vs[0], far = vs[0];
  for (auto& x : near) x += 0.05f;
  for (auto& x : far) x = -x;
  const auto prepared = *q.prepare_query(vs[0]);
  const auto cn = *q.encode(near), cf = *q.encode(far);
  EXPECT_LT(q.estimate_distance(prepared, cn.bits, cn.residual_norm, cn.code_alignment),
            q.estimate_distance(prepared, cf.bits, cf.residual_norm, cf.code_alignment));
}

TEST(RabitqTest, InputChecks) {
  const auto q = train(random_vectors(3, 8, 4));
  EXPECT_EQ(q.encode(V(7)).error(), "vector dimension mismatch");
  EXPECT_EQ(q.prepare_query(V(9)).error(), "query dimension mismatch");
  EXPECT_EQ(RabitqQuantizer::train(RabitqConfig{8, DistanceMetric::L2, 1}, {}).error(),
            "training data must not be empty");
  const V short_v(7);
  EXPECT_EQ(RabitqQuantizer::train(RabitqConfig{8, DistanceMetric::L2, 1}, {FloatView(short_v)}).error(),
            "training vector dimension mismatch");
}

std::string frame(const std::string& json, uint64_t nr, size_t nr_floats, uint64_t nc, size_t nc_floats) {
  std::string s("RBTQ");
  uint32_t len = static_cast<uint32_t>(json.size());
  s.append(reinterpret_cast<const char*>(&len), 4);
  s += json;
  s.append(reinterpret_cast<const char*>(&nr), 8);
  s.append(nr_floats * 4, '\0');
  s.append(reinterpret_cast<const char*>(&nc), 8);
  s.append(nc_floats * 4, '\0');
  return s;
}

TEST(RabitqTest, StoredForm) {
  const auto q = train(random_vectors(10, 6, 6), DistanceMetric::Cosine, 7);
  const std::string bytes = q.serialize();
  EXPECT_EQ(bytes.substr(0, 4), "RBTQ");
  const std::string json = R"({"dim":6,"metric":"Cosine","seed":7})";
  EXPECT_EQ(bytes.substr(8, json.size()), json);
  auto back = RabitqQuantizer::deserialize(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->rotation, q.rotation);
  EXPECT_EQ(back->rotated_centroid, q.rotated_centroid);

  const std::string cfg = R"({"dim":2,"metric":"L2","seed":1})";
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"RBT", "invalid RabitqQuantizer magic"},
      {"RBTX0000", "invalid RabitqQuantizer magic"},
      {"RBTQ\x01", "unexpected EOF reading config length"},
      {std::string("RBTQ\x30\0\0\0{}", 10), "unexpected EOF reading config"},
      {frame(R"({"dim":2,"metric":"L2"})", 4, 4, 2, 2), "rabitq config deserialize: missing field `seed`"},
      {frame(cfg, 3, 3, 2, 2), "rotation matrix length mismatch on load"},
      {frame(cfg, 4, 4, 3, 3), "rotated centroid length mismatch on load"},
      {frame(cfg, 1000, 4, 2, 2),
       "corrupt rabitq f32 count 1000 exceeds remaining byte budget (32 bytes / 4 per element = 8 max)"},
      {frame(cfg, 4, 4, 0, 0).substr(0, 8 + cfg.size() + 8 + 16 + 3), "unexpected EOF reading f32 vec length"},
  };
  for (const auto& c : cases) {
    auto r = RabitqQuantizer::deserialize(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(RabitqQuantizer::deserialize(frame(cfg, 4, 4, 2, 2)).has_value());
  // A forged dim whose square wraps around 2^64 is refused, not accepted.
  EXPECT_EQ(RabitqQuantizer::deserialize(frame(R"({"dim":4294967296,"metric":"L2","seed":1})", 0, 0, 0, 0)).error(),
            "rotation matrix length mismatch on load");
}

}  // namespace
}  // namespace quorvane::engine::vector
