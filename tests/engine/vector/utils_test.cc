#include "engine/vector/utils.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::engine::vector {
namespace {

std::vector<FloatView> views(const std::vector<std::vector<float>>& vs) {
  return std::vector<FloatView>(vs.begin(), vs.end());
}

TEST(KmeansTest, InitialCentroidsAreEvenlySpaced) {
  std::vector<std::vector<float>> vs;
  for (int i = 0; i < 10; ++i) vs.push_back({static_cast<float>(i)});
  // No iteration: the initial centroids are vectors 0, 2, 5 and 7.
  EXPECT_EQ(kmeans_train(views(vs), 4, 1, 0), (std::vector<float>{0, 2, 5, 7}));
}

TEST(KmeansTest, CentroidCountIsBoundedByTheInput) {
  std::vector<std::vector<float>> vs{{0, 0}, {1, 1}, {2, 2}};
  EXPECT_EQ(kmeans_train(views(vs), 8, 2, 5).size(), 3u * 2);
  EXPECT_TRUE(kmeans_train({}, 4, 2, 5).empty());
  EXPECT_TRUE(kmeans_train(views(vs), 0, 2, 5).empty());
}

TEST(KmeansTest, OneClusterIsTheMean) {
  std::vector<std::vector<float>> vs{{1, 10}, {2, 20}, {6, 60}};
  for (size_t iters : {1, 2, 10}) {
    EXPECT_EQ(kmeans_train(views(vs), 1, 2, iters), (std::vector<float>{3, 30})) << iters;
  }
}

TEST(KmeansTest, SeparatesClustersAndKeepsAnEmptyClusterInPlace) {
  std::vector<std::vector<float>> vs{{0}, {0.1f}, {0.2f}, {10}, {10.1f}, {10.2f}};
  auto c = kmeans_train(views(vs), 2, 1, 10);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NEAR(c[0], 0.1f, 1e-5);
  EXPECT_NEAR(c[1], 10.1f, 1e-5);
  // Two equal vectors and k = 2 starting from vectors 0 and 1: both go to
  // centroid 0 (tie to the lower index), centroid 1 keeps its position.
  std::vector<std::vector<float>> same{{5}, {5}};
  EXPECT_EQ(kmeans_train(views(same), 2, 1, 10), (std::vector<float>{5, 5}));
}

TEST(NearestCentroidTest, TiesNanAndEmpty) {
  const std::vector<float> c{0, 0, 2, 0, 1, 0};  // three 2-d centroids
  EXPECT_EQ(nearest_centroid(c, std::vector<float>{1, 0}, 2, 2), 0u);  // equal to 0 and 1: lower index
  EXPECT_EQ(nearest_centroid(c, std::vector<float>{1.1f, 0}, 3, 2), 2u);
  EXPECT_EQ(nearest_centroid(c, std::vector<float>{1, 0}, 0, 2), 0u);
  EXPECT_EQ(nearest_centroid(c, std::vector<float>{NAN, 0}, 3, 2), 0u);
}

TEST(NearestClustersTest, OrderAndLimits) {
  const std::vector<float> c{5, 1, 3, 1, 9};
  EXPECT_EQ(nearest_clusters(c, std::vector<float>{1}, 5, 1, 10), (std::vector<uint64_t>{1, 3, 2, 0, 4}));
  EXPECT_EQ(nearest_clusters(c, std::vector<float>{1}, 5, 1, 2), (std::vector<uint64_t>{1, 3}));
  EXPECT_TRUE(nearest_clusters(c, std::vector<float>{1}, 5, 1, 0).empty());
  const std::vector<float> with_nan{NAN, 2, -NAN};
  EXPECT_EQ(nearest_clusters(with_nan, std::vector<float>{0}, 3, 1, 3), (std::vector<uint64_t>{2, 1, 0}));
}

}  // namespace
}  // namespace quorvane::engine::vector
