#include "engine/vector/graph/fresh.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::engine::vector::graph {
namespace {

using V = std::vector<float>;

V vec(float x, size_t dim = 2) { return V(dim, x); }

TEST(FreshTierTest, CapacityAndSealThreshold) {
  struct Case {
    const char* env;
    uint64_t capacity, threshold;
  };
  for (const auto& c : {Case{nullptr, 100000, 25000}, Case{"2000", 2000, 1024}, Case{"500", 1024, 1024},
                        Case{"0", 100000, 25000}, Case{"+4100", 4100, 1025}, Case{"x1", 100000, 25000}}) {
    if (c.env) {
      ::setenv("QUORVANE_GRAPH_FRESH_CAP", c.env, 1);
    } else {
      ::unsetenv("QUORVANE_GRAPH_FRESH_CAP");
    }
    FreshTier tier;
    EXPECT_EQ(tier.capacity(), c.capacity) << (c.env ? c.env : "unset");
    EXPECT_EQ(tier.seal_threshold(), c.threshold) << (c.env ? c.env : "unset");
  }
  ::unsetenv("QUORVANE_GRAPH_FRESH_CAP");
}

TEST(FreshTierTest, TryStageRefusesNewIdsAtCapacityButTakesUpdates) {
  FreshTier tier(1024);
  for (uint64_t i = 0; i < 1024; ++i) ASSERT_TRUE(tier.try_stage(i, vec(static_cast<float>(i))));
  EXPECT_EQ(tier.len(), 1024u);
  EXPECT_FALSE(tier.try_stage(5000, vec(1)));
  EXPECT_FALSE(tier.contains(5000));
  EXPECT_EQ(tier.len(), 1024u);
  EXPECT_TRUE(tier.try_stage(7, vec(-1)));
  EXPECT_EQ(tier.get_vector(7), vec(-1));
  EXPECT_EQ(tier.len(), 1024u);
}

TEST(FreshTierTest, SealingAtTheThreshold) {
  FreshTier tier(1024);
  for (uint64_t i = 0; i < 1023; ++i) tier.stage(i, vec(1));
  EXPECT_TRUE(tier.box_forms().empty());
  tier.stage(1023, vec(1));
  EXPECT_EQ(tier.box_forms(), std::vector<bool>{false});
  tier.stage(2000, vec(2));  // starts a new open box
  EXPECT_EQ(tier.box_forms().size(), 1u);
  EXPECT_EQ(tier.len(), 1025u);
  // take_batch drains the sealed box before the open one.
  auto batch = tier.take_batch(5000);
  EXPECT_EQ(batch.size(), 1024u);
  EXPECT_TRUE(std::none_of(batch.begin(), batch.end(), [](const auto& p) { return p.first == 2000; }));
  EXPECT_EQ(batch.front().first, 0u);
  EXPECT_EQ(tier.take_batch(3).size(), 3u);
}

TEST(FreshTierTest, RemoveBatchDropsEmptiedBoxes) {
  FreshTier tier(1024);
  for (uint64_t i = 0; i < 1024; ++i) tier.stage(i, vec(1));
  tier.stage(5000, vec(3));
  std::vector<uint64_t> all;
  for (uint64_t i = 0; i < 1024; ++i) all.push_back(i);
  tier.remove_batch(all);
  EXPECT_TRUE(tier.box_forms().empty());
  EXPECT_EQ(tier.len(), 1u);
  auto batch = tier.take_batch(10);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].first, 5000u);
  tier.remove(5000);
  tier.remove(5000);  // not staged: no change
  EXPECT_EQ(tier.len(), 0u);
}

TEST(FreshTierTest, SearchScoresOnlyMatchingLengths) {
  FreshTier tier(1024);
  tier.stage(1, V{0, 0});
  tier.stage(2, V{3, 4});
  tier.stage(3, V{1, 0, 0});
  tier.stage(4, V{1, 1});
  auto hits = tier.search(V{0, 0}, 10, DistanceMetric::L2);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (std::pair<uint64_t, float>{1, 0.0f}));
  EXPECT_EQ(hits[1], (std::pair<uint64_t, float>{4, 2.0f}));
  EXPECT_EQ(hits[2], (std::pair<uint64_t, float>{2, 25.0f}));
  EXPECT_EQ(tier.search(V{0, 0}, 1, DistanceMetric::L2).size(), 1u);
  // NaN distances sort last instead of breaking the sort.
  tier.stage(5, V{NAN, 0});
  hits = tier.search(V{0, 0}, 10, DistanceMetric::L2);
  EXPECT_EQ(hits.back().first, 5u);
}

// Fills one sealed box of 1024 vectors of dimension 4 (ids 0..1023).
void fill_box(FreshTier& tier, uint64_t base = 0) {
  for (uint64_t i = 0; i < 1024; ++i) {
    tier.stage(base + i, V{static_cast<float>(i), 1, 2, 3});
  }
}

TEST(FreshTierTest, PackedBoxServesReadsUpdatesAndRemovals) {
  FreshTier tier(1024);
  fill_box(tier);
  tier.stage(9999, V{1, 2});  // the open box
  EXPECT_EQ(tier.compact_sealed(1), 1u);
  EXPECT_EQ(tier.box_forms(), std::vector<bool>{true});
  EXPECT_EQ(tier.len(), 1025u);
  EXPECT_EQ(tier.get_vector(10), (V{10, 1, 2, 3}));
  auto hits = tier.search(V{10, 1, 2, 3}, 1, DistanceMetric::L2);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].first, 10u);
  // Same length: overwritten in place.
  tier.stage(10, V{-5, 0, 0, 0});
  EXPECT_EQ(tier.get_vector(10), (V{-5, 0, 0, 0}));
  // Another length: the row is tombstoned and the id staged in the open box.
  tier.stage(11, V{7, 7});
  EXPECT_EQ(tier.get_vector(11), (V{7, 7}));
  EXPECT_EQ(tier.len(), 1025u);
  EXPECT_TRUE(tier.search(V{11, 1, 2, 3}, 1, DistanceMetric::L2)[0].first != 11u);
  tier.remove(12);
  EXPECT_FALSE(tier.contains(12));
  EXPECT_EQ(tier.len(), 1024u);
  // take_batch walks the packed rows from the cursor, skipping tombstones.
  auto batch = tier.take_batch(2000);
  EXPECT_EQ(batch.size(), 1022u);  // 1024 rows less 11 (moved) and 12 (removed)
  std::vector<uint64_t> ids;
  for (const auto& [id, v] : batch) ids.push_back(id);
  tier.remove_batch(ids);
  EXPECT_TRUE(tier.box_forms().empty());
  EXPECT_EQ(tier.len(), 2u);  // 9999 and 11 in the open box
}

TEST(FreshTierTest, ClusterCountOfAPackedBox) {
  struct Case {
    size_t n, k;
  };
  for (const auto& c : {Case{3000, 1}, Case{10000, 8}, Case{300000, 128}}) {
    std::vector<std::pair<uint64_t, V>> copies;
    copies.reserve(c.n);
    for (size_t i = 0; i < c.n; ++i) copies.emplace_back(i, V{static_cast<float>(i % 977)});
    auto box = pack_box(copies);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->ranges.size(), c.k) << c.n;
    EXPECT_EQ(box->live, c.n);
    uint64_t rows = 0;
    for (const auto& [first, count] : box->ranges) {
      EXPECT_EQ(first, rows);
      rows += count;
    }
    EXPECT_EQ(rows, c.n);
  }
}

TEST(FreshTierTest, PackedScanVisitsTheNearestClustersUpToItsBudget) {
  std::vector<std::pair<uint64_t, V>> copies;
  for (size_t i = 0; i < 100000; ++i) copies.emplace_back(i, V{static_cast<float>(i)});
  auto box = pack_box(copies);
  ASSERT_TRUE(box.has_value());
  ASSERT_EQ(box->ranges.size(), 48u);  // 100000 / 2048
  // k = 10: budget max(320, 100000 / 8) = 12500 rows.
  std::vector<std::pair<uint64_t, float>> hits;
  const uint64_t visited = scan_packed_box(*box, V{50000}, 10, DistanceMetric::L2, hits);
  EXPECT_GE(visited, 12500u);
  EXPECT_EQ(hits.size(), visited);
  // The last cluster visited is the one that crossed the budget.
  uint64_t largest = 0;
  for (const auto& [first, count] : box->ranges) largest = std::max<uint64_t>(largest, count);
  EXPECT_LT(visited - largest, 12500u);
  // The scanned rows are the ones around the query.
  auto nearest = std::min_element(hits.begin(), hits.end(), [](auto& a, auto& b) { return a.second < b.second; });
  EXPECT_EQ(nearest->first, 50000u);
  // k = 1000: budget 32000 rows; tombstoned rows count as visited.
  box->deleted[box->row_of.at(50000)] = 1;
  --box->live;
  hits.clear();
  EXPECT_GE(scan_packed_box(*box, V{50000}, 1000, DistanceMetric::L2, hits), 32000u);
  for (const auto& [id, d] : hits) EXPECT_NE(id, 50000u);
  // Another length is never scored.
  hits.clear();
  EXPECT_EQ(scan_packed_box(*box, V{1, 2}, 10, DistanceMetric::L2, hits), 0u);
  EXPECT_TRUE(hits.empty());
}

TEST(FreshTierTest, PackingSplitsLengthsAndNeedsAPackableVector) {
  std::vector<std::pair<uint64_t, V>> copies{{1, V{1, 2}}, {2, V{3}}, {3, V{4, 5}}, {4, V{}}};
  auto box = pack_box(copies);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->dim, 2u);
  EXPECT_EQ(box->overflow.size(), 2u);
  EXPECT_EQ(box->ids, (std::vector<uint64_t>{1, 3}));
  EXPECT_FALSE(pack_box({{1, V{}}, {2, V{}}}).has_value());

  // A sealed box whose vectors are all empty stays sealed.
  FreshTier tier(1024);
  for (uint64_t i = 0; i < 1024; ++i) tier.stage(i, V{});
  EXPECT_EQ(tier.compact_sealed(1), 0u);
  EXPECT_EQ(tier.box_forms(), std::vector<bool>{false});
  EXPECT_EQ(tier.len(), 1024u);
}

TEST(FreshTierTest, PackingThatLosesARaceIsDiscarded) {
  FreshTier tier(1024);
  fill_box(tier);
  tier.set_compact_hook([&] { tier.stage(5, V{0, 0, 0, 0}); });
  EXPECT_EQ(tier.compact_sealed(1), 0u);
  EXPECT_EQ(tier.box_forms(), std::vector<bool>{false});
  EXPECT_EQ(tier.get_vector(5), (V{0, 0, 0, 0}));
  tier.set_compact_hook(nullptr);
  EXPECT_EQ(tier.compact_sealed(1), 1u);
  EXPECT_EQ(tier.get_vector(5), (V{0, 0, 0, 0}));
}

TEST(FreshTierTest, PackingMatchesItsBoxBySerialNotPosition) {
  // Two sealed boxes; while the newer one is being packed the older one is
  // emptied and dropped, so the newer moves to position 0.
  FreshTier tier(1024);
  fill_box(tier, 0);
  fill_box(tier, 10000);
  tier.set_compact_hook([&] {
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < 1024; ++i) ids.push_back(i);
    tier.remove_batch(ids);
  });
  EXPECT_EQ(tier.compact_sealed(1), 1u);
  tier.set_compact_hook(nullptr);
  EXPECT_EQ(tier.box_forms(), std::vector<bool>{true});
  EXPECT_EQ(tier.get_vector(10005), (V{5, 1, 2, 3}));
  EXPECT_EQ(tier.len(), 1024u);
}

TEST(FreshTierTest, RestagedIdPacksToOneRow) {
  // Staged, removed and staged again: queued twice, one vector.
  FreshTier tier(1024);
  tier.stage(1, V{1, 1});
  tier.remove(1);
  tier.stage(1, V{2, 2});
  for (uint64_t i = 2; i <= 1024; ++i) tier.stage(i, V{static_cast<float>(i), 0});
  ASSERT_EQ(tier.box_forms(), std::vector<bool>{false});
  EXPECT_EQ(tier.compact_sealed(1), 1u);
  tier.remove(1);
  for (const auto& [id, d] : tier.search(V{2, 2}, 2000, DistanceMetric::L2)) EXPECT_NE(id, 1u);
  EXPECT_EQ(tier.len(), 1023u);
}

TEST(FreshTierTest, ConcurrentStagingSearchAndPacking) {
  FreshTier tier(1024);
  std::atomic<bool> stop{false};
  std::thread packer([&] {
    while (!stop) (void)tier.compact_sealed(1);
  });
  std::thread reader([&] {
    std::mt19937 rng(3);
    while (!stop) {
      (void)tier.search(V{static_cast<float>(rng() % 100), 0, 0}, 5, DistanceMetric::L2);
      (void)tier.take_batch(64);
      (void)tier.get_vector(rng() % 3000);
    }
  });
  std::mt19937 rng(1);
  for (int i = 0; i < 6000; ++i) {
    const uint64_t id = rng() % 3000;
    if (rng() % 5 == 0) {
      tier.remove(id);
    } else {
      tier.stage(id, V{static_cast<float>(id % 100), static_cast<float>(i % 7), 0});
    }
  }
  stop = true;
  packer.join();
  reader.join();
  // Every id the tier says it holds can be read back, and len agrees.
  uint64_t held = 0;
  for (uint64_t id = 0; id < 3000; ++id) {
    if (tier.contains(id)) {
      ++held;
      ASSERT_TRUE(tier.get_vector(id).has_value());
    }
  }
  EXPECT_EQ(held, tier.len());
}

}  // namespace
}  // namespace quorvane::engine::vector::graph
