// Seeded random vectors for the vector tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "engine/vector/distance.h"

namespace quorvane::engine::vector::test_data {

using V = std::vector<float>;

// n vectors of dim components, uniform in [-1, 1) or standard normal.
inline std::vector<V> random_vectors(size_t n, size_t dim, uint32_t seed, bool gaussian = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::normal_distribution<float> g(0, 1);
  std::vector<V> out(n, V(dim));
  for (auto& v : out) {
    for (auto& x : v) x = gaussian ? g(rng) : u(rng);
  }
  return out;
}

inline std::vector<FloatView> views(const std::vector<V>& vs) { return {vs.begin(), vs.end()}; }

}  // namespace quorvane::engine::vector::test_data
