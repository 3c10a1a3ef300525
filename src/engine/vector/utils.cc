#include "engine/vector/utils.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

namespace quorvane::engine::vector {

namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr uint64_t kUnassigned = std::numeric_limits<uint64_t>::max();

// Key of the IEEE total order: negative NaN < -inf < ... < +inf < positive NaN.
int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace

std::vector<float> kmeans_train(const std::vector<FloatView>& vectors, size_t k, size_t dim, size_t max_iter) {
  const size_t n = vectors.size();
  if (n == 0 || k == 0 || dim == 0) return {};
  const size_t kk = std::min(k, n);
  std::vector<float> centroids(kk * dim);
  for (size_t c = 0; c < kk; ++c) {
    const FloatView v = vectors[c * n / kk];
    std::copy_n(v.begin(), std::min(dim, v.size()), centroids.begin() + static_cast<ptrdiff_t>(c * dim));
  }
  // Assignments start unassigned so that the first pass always counts as a
  // change: otherwise a first pass that puts everything on centroid 0 would
  // stop before any update, leaving a single cluster on the first vector.
  std::vector<uint64_t> assign(n, kUnassigned);
  std::vector<double> sums;
  std::vector<uint64_t> counts;
  const FloatView all(centroids);
  for (size_t iter = 0; iter < max_iter; ++iter) {
    bool changed = false;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t best = nearest_centroid(all, vectors[i], kk, dim);
      if (best != assign[i]) changed = true;
      assign[i] = best;
    }
    if (!changed) break;
    sums.assign(kk * dim, 0.0);
    counts.assign(kk, 0);
    for (size_t i = 0; i < n; ++i) {
      const size_t c = assign[i];
      const FloatView v = vectors[i];
      const size_t m = std::min(dim, v.size());
      for (size_t j = 0; j < m; ++j) sums[c * dim + j] += v[j];
      ++counts[c];
    }
    for (size_t c = 0; c < kk; ++c) {
      if (counts[c] == 0) continue;
      for (size_t j = 0; j < dim; ++j) {
        centroids[c * dim + j] = static_cast<float>(sums[c * dim + j] / static_cast<double>(counts[c]));
      }
    }
  }
  return centroids;
}

uint64_t nearest_centroid(FloatView centroids, FloatView query, size_t k, size_t dim) {
  if (k == 0) return 0;
  const size_t m = std::min(dim, query.size());
  if (m == dim) return nearest_l2_row(centroids.data(), query.data(), k, dim);
  // A query shorter than the centroids: compare over its length only.
  float best = kFloatMax;
  uint64_t index = 0;
  for (size_t c = 0; c < k; ++c) {
    const float d = l2_squared_n(centroids.data() + c * dim, query.data(), m);
    if (d < best) {
      best = d;
      index = c;
    }
  }
  return index;
}

std::vector<uint64_t> nearest_clusters(FloatView centroids, FloatView query, size_t k, size_t dim, size_t n) {
  if (n == 0 || k == 0) return {};
  const size_t m = std::min(dim, query.size());
  std::vector<std::pair<int32_t, uint64_t>> pairs;
  pairs.reserve(k);
  for (size_t c = 0; c < k; ++c) {
    pairs.emplace_back(total_order_key(l2_squared(centroids.subspan(c * dim, m), query.first(m))), c);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<uint64_t> out;
  const size_t take = std::min(n, k);
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) out.push_back(pairs[i].second);
  return out;
}

}  // namespace quorvane::engine::vector
