// k-means and nearest-centroid routines over flat centroid arrays.
//
// A flat array holds k centroids of `dim` floats back to back; centroid c
// occupies [c * dim, (c + 1) * dim). All three routines measure squared
// Euclidean distance whatever the metric of the calling index, report no
// errors and are safe to run concurrently on shared inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/vector/distance.h"

namespace quorvane::engine::vector {

// Learns min(k, vectors.size()) centroids, starting from the vectors at
// positions floor(c * N / k') and iterating at most max_iter assignment and
// update passes (stopping early when no assignment changed). The first pass
// always counts as a change, so at least one update runs when max_iter >= 1:
// one cluster yields the mean of the vectors. A cluster that loses every
// vector keeps its previous centroid. Empty input or k = 0: empty result.
// Precondition: every vector has `dim` components.
std::vector<float> kmeans_train(const std::vector<FloatView>& vectors, size_t k, size_t dim, size_t max_iter);

// Index of the nearest of the first k centroids over the first
// min(dim, query length) components; ties to the lower index, NaN never
// wins; 0 when k = 0. Precondition: centroids holds at least k * dim floats.
uint64_t nearest_centroid(FloatView centroids, FloatView query, size_t k, size_t dim);

// At most n centroid indices, nearest first; equal distances in index order;
// distances compared by the IEEE total order (positive NaN last).
std::vector<uint64_t> nearest_clusters(FloatView centroids, FloatView query, size_t k, size_t dim, size_t n);

}  // namespace quorvane::engine::vector
