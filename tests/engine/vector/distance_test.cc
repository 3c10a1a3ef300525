#include "engine/vector/distance.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvane::engine::vector {
namespace {

using V = std::vector<float>;

TEST(DistanceTest, MetricConventions) {
  struct Case {
    DistanceMetric metric;
    V a, b;
    float want;
  };
  const Case cases[] = {
      {DistanceMetric::L2, {1, 2}, {4, 6}, 25.0f},
      {DistanceMetric::InnerProduct, {1, 2}, {3, 4}, -11.0f},
      {DistanceMetric::Cosine, {1, 0}, {2, 0}, 0.0f},
      {DistanceMetric::Cosine, {1, 0}, {-1, 0}, 2.0f},
      {DistanceMetric::Cosine, {3, 4}, {0, 0}, 1.0f},
      {DistanceMetric::Cosine, {}, {}, 1.0f},
      {DistanceMetric::L2, {}, {}, 0.0f},
      {DistanceMetric::InnerProduct, {}, {}, 0.0f},
      // Lengths 5 and 3: the first three components only.
      {DistanceMetric::L2, {1, 1, 1, 100, 100}, {0, 0, 0}, 3.0f},
      {DistanceMetric::InnerProduct, {1, 2, 3}, {1, 1, 1, 9, 9}, -6.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metric_distance(c.metric, c.a, c.b), c.want) << metric_name(c.metric);
  }
  // A zero vector gives exactly 1 under Cosine, whichever side it is on.
  EXPECT_EQ(metric_distance(DistanceMetric::Cosine, V{0, 0, 0}, V{1, 2, 3}), 1.0f);
  // An unknown metric byte counts as InnerProduct.
  EXPECT_EQ(metric_distance(static_cast<DistanceMetric>(7), V{1, 2}, V{3, 4}), -11.0f);
  EXPECT_TRUE(std::isnan(metric_distance(DistanceMetric::Cosine, V{NAN, 1}, V{1, 1})));
}

bool close(float a, float b) { return std::fabs(a - b) <= 1e-5f * std::max(1.0f, std::max(std::fabs(a), std::fabs(b))); }

TEST(DistanceTest, KernelFormsAgree) {
  const KernelLevel level = detected_kernel_level();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  for (size_t n : {0, 1, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 37, 63, 64, 65, 100, 128, 129, 300, 768, 1000}) {
    V a(n), b(n);
    for (auto& x : a) x = u(rng);
    for (auto& x : b) x = u(rng);
    const float l2 = kernels::l2_squared_scalar(a.data(), b.data(), n);
    const float d = kernels::dot_scalar(a.data(), b.data(), n);
    const CosineParts cp = kernels::cosine_parts_scalar(a.data(), b.data(), n);
    auto check = [&](float l2x, float dx, CosineParts cx, const char* form) {
      EXPECT_TRUE(close(l2, l2x)) << form << " n=" << n << " " << l2 << " vs " << l2x;
      EXPECT_TRUE(close(d, dx)) << form << " n=" << n << " " << d << " vs " << dx;
      EXPECT_TRUE(close(cp.dot, cx.dot) && close(cp.norm_a, cx.norm_a) && close(cp.norm_b, cx.norm_b))
          << form << " n=" << n;
    };
    if (level >= KernelLevel::Avx2) {
      check(kernels::l2_squared_avx2(a.data(), b.data(), n), kernels::dot_avx2(a.data(), b.data(), n),
            kernels::cosine_parts_avx2(a.data(), b.data(), n), "avx2");
    }
    if (level >= KernelLevel::Avx512) {
      check(kernels::l2_squared_avx512(a.data(), b.data(), n), kernels::dot_avx512(a.data(), b.data(), n),
            kernels::cosine_parts_avx512(a.data(), b.data(), n), "avx512");
    }
    // The dispatching entry points agree with the scalar form too.
    check(l2_squared(a, b), dot(a, b), cosine_parts(a, b), "dispatch");
  }
}

TEST(DistanceTest, WideKernelsReadOnlyTheCommonPrefix) {
  // 37 components: two 16-blocks plus a tail of 5, four 8-blocks plus 5.
  V a(37), b(40, 1000.0f);
  for (size_t i = 0; i < 37; ++i) {
    a[i] = static_cast<float>(i);
    b[i] = static_cast<float>(i) + 1.0f;
  }
  EXPECT_EQ(l2_squared(a, b), 37.0f);
  EXPECT_EQ(l2_squared(b, a), 37.0f);
}

TEST(DistanceTest, MaxSim) {
  // dim 4: a query of 9 floats has 2 whole tokens, a document of 8 has 2.
  const V q{1, 0, 0, 0, 0, 1, 0, 0, 99};
  const V d{2, 0, 0, 0, 0, 3, 0, 0};
  EXPECT_EQ(maxsim_score(q, d, 4), 2.0f + 3.0f);
  EXPECT_EQ(maxsim_score(q, d, 0), 0.0f);
  EXPECT_EQ(maxsim_score(q, V{1, 2, 3}, 4), 0.0f);
  EXPECT_EQ(maxsim_score(V{}, d, 4), 0.0f);
  // A token whose every dot product is NaN contributes -infinity.
  EXPECT_EQ(maxsim_score(V{NAN, 0}, V{1, 1}, 2), -std::numeric_limits<float>::infinity());
}

TEST(DistanceTest, MetricJson) {
  using nlohmann::json;
  EXPECT_EQ(*metric_from_json(json("L2")), DistanceMetric::L2);
  EXPECT_EQ(*metric_from_json(json("Cosine")), DistanceMetric::Cosine);
  EXPECT_EQ(*metric_from_json(json::parse(R"({"InnerProduct":null})")), DistanceMetric::InnerProduct);
  EXPECT_FALSE(metric_from_json(json("l2")).has_value());
  EXPECT_FALSE(metric_from_json(json(2)).has_value());
  EXPECT_FALSE(metric_from_json(json::parse(R"({"L2":1})")).has_value());
  EXPECT_EQ(metric_from_byte(2), DistanceMetric::InnerProduct);
  EXPECT_FALSE(metric_from_byte(3).has_value());
}

}  // namespace
}  // namespace quorvane::engine::vector
