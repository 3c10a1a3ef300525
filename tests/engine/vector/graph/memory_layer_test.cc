#include "engine/vector/graph/memory_layer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::engine::vector::graph {
namespace {

using Ids = std::vector<uint64_t>;
using V = std::vector<float>;

// Builds blobs field by field.
struct Blob {
  std::string bytes;
  Blob& raw(std::string_view s) {
    bytes += s;
    return *this;
  }
  Blob& u32(uint32_t v) {
    bytes.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
  }
  Blob& u64(uint64_t v) {
    bytes.append(reinterpret_cast<const char*>(&v), 8);
    return *this;
  }
  Blob& f32(float v) {
    bytes.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
  }
  Blob& v2_header(uint64_t entry, uint32_t max_level, uint64_t nodes) {
    return raw("MLAY").u32(2).u64(entry).u32(max_level).u64(nodes);
  }
  // A node of one level with a 1-d vector and the given level-1 list.
  Blob& node(uint64_t id, float x, const Ids& level1) {
    u64(id).u32(1).f32(x).u32(1).u32(static_cast<uint32_t>(level1.size()));
    for (uint64_t n : level1) u64(n);
    return *this;
  }
  Blob& cached(uint64_t id, const Ids& list) {
    u64(id).u32(static_cast<uint32_t>(list.size()));
    for (uint64_t n : list) u64(n);
    return *this;
  }
};

void check_invariants(const MemoryLayerContent& c) {
  EXPECT_EQ(c.adj_l0.size(), c.adj_l0_lru.size());
  for (const auto& [id, entry] : c.adj_l0) {
    auto it = c.adj_l0_lru.find(entry.second);
    ASSERT_NE(it, c.adj_l0_lru.end());
    EXPECT_EQ(it->second, id);
    for (uint64_t n : entry.first) EXPECT_TRUE(c.adj_l0_reverse.at(n).contains(id));
  }
  for (const auto& [n, set] : c.adj_l0_reverse) {
    EXPECT_FALSE(set.empty());
    for (uint64_t x : set) {
      const auto& list = c.adj_l0.at(x).first;
      EXPECT_NE(std::find(list.begin(), list.end(), n), list.end());
    }
  }
  EXPECT_LE(c.adj_l0.size(), c.adj_l0_cap);
}

TEST(MemoryLayerBlobTest, FixtureBytes) {
  auto layer = MemoryLayer::create(10);
  layer->insert(7, 1, V{1.0f}, 4, 8, DistanceMetric::L2);
  layer->cache_adjacency(3, {7, 8}, 0);
  std::string want("MLAY\x02\0\0\0", 8);
  want += std::string("\x07\0\0\0\0\0\0\0", 8);           // entry point 7
  want += std::string("\x01\0\0\0", 4);                   // max level 1
  want += std::string("\x01\0\0\0\0\0\0\0", 8);           // one node
  want += std::string("\x07\0\0\0\0\0\0\0\x01\0\0\0", 12);  // id 7, dimension 1
  want += std::string("\x00\x00\x80\x3f", 4);             // 1.0
  want += std::string("\x01\0\0\0\x00\0\0\0", 8);          // one level list, empty
  want += std::string("\x01\0\0\0\0\0\0\0", 8);           // one cached list
  want += std::string("\x03\0\0\0\0\0\0\0\x02\0\0\0", 12);  // node 3, two ids
  want += std::string("\x07\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(layer->to_bytes(), want);
}

TEST(MemoryLayerBlobTest, ReaderErrorsLeaveTheLayerUnchanged) {
  struct Case {
    std::string blob;
    std::string error;
  };
  const Case cases[] = {
      {std::string(19, '\0'), "MemoryLayer data too short"},
      {Blob().raw("MLAY").u32(3).u64(0).u64(0).bytes, "unsupported MemoryLayer version: 3"},
      {Blob().raw("MLAY").u32(2).raw(std::string(19, '\0')).bytes, "MemoryLayer v2 data too short"},
      {Blob().v2_header(1, 1, 1).raw("1234").bytes, "truncated node id"},
      {Blob().v2_header(1, 1, 1).u64(1).raw("12").bytes, "truncated vec dim"},
      {Blob().v2_header(1, 1, 1).u64(1).u32(3).f32(1).bytes, "truncated vec data"},
      {Blob().v2_header(1, 1, 1).u64(1).u32(0).raw("1").bytes, "truncated layer count"},
      {Blob().v2_header(1, 1, 1).u64(1).u32(0).u32(2).u32(0).bytes, "truncated neighbor count"},
      {Blob().v2_header(1, 1, 1).u64(1).u32(0).u32(1).u32(2).u64(5).bytes, "truncated neighbor id"},
      {Blob().v2_header(1, 1, 1).node(1, 0.5f, {}).bytes, "truncated adj_l0 count"},
      {Blob().v2_header(1, 1, 0).u64(1).u64(4).bytes, "truncated adj_l0 entry"},
      {Blob().v2_header(1, 1, 0).u64(2).cached(4, {1}).u64(5).u32(2).u64(1).bytes, "truncated adj_l0 neighbor id"},
      // Counts far beyond the bytes present fail on the bytes, not on memory.
      {Blob().v2_header(1, 1, ~uint64_t{0}).node(1, 0.5f, {}).bytes, "truncated node id"},
      {Blob().v2_header(1, 1, 1).u64(1).u32(0xffffffff).bytes, "truncated vec data"},
      {Blob().v2_header(1, 1, 1).u64(1).u32(0).u32(0xffffffff).u32(0).bytes, "truncated neighbor count"},
      {Blob().v2_header(1, 1, 0).u64(~uint64_t{0}).cached(4, {1}).bytes, "truncated adj_l0 entry"},
  };
  auto layer = MemoryLayer::create(10);
  layer->insert(42, 2, V{1, 2}, 4, 8, DistanceMetric::L2);
  const std::string before = layer->to_bytes();
  for (const auto& c : cases) {
    auto r = layer->restore_from_bytes(c.blob);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(layer->to_bytes(), before) << c.error;
  }
}

TEST(MemoryLayerBlobTest, LegacyAndEntryPointForms) {
  auto layer = MemoryLayer::create(10);
  // Legacy: entry point, max level, node count 0, no cached lists.
  ASSERT_TRUE(layer->restore_from_bytes(Blob().u64(9).u32(3).u64(0).bytes).has_value());
  auto c = layer->snapshot();
  EXPECT_EQ(c.entry_point, 9u);
  EXPECT_EQ(c.max_level, 3u);
  EXPECT_TRUE(c.neighbors.empty());
  // Legacy with one node; trailing bytes are ignored.
  ASSERT_TRUE(layer->restore_from_bytes(Blob().u64(1).u32(1).u64(1).node(1, 2.0f, {5}).raw("junk").bytes));
  c = layer->snapshot();
  EXPECT_EQ(c.neighbors.at(1), (std::vector<Ids>{{5}}));
  EXPECT_EQ(c.vectors.at(1), (V{2.0f}));
  // All bits set: no entry point.
  ASSERT_TRUE(layer->restore_from_bytes(Blob().v2_header(~uint64_t{0}, 0, 0).u64(0).bytes).has_value());
  EXPECT_FALSE(layer->snapshot().entry_point.has_value());
}

TEST(MemoryLayerBlobTest, RoundTrip) {
  auto layer = MemoryLayer::create(100);
  for (uint64_t i = 1; i <= 30; ++i) {
    layer->insert(i, 1 + i % 3, V{static_cast<float>(i), static_cast<float>(i * i % 7)}, 4, 16, DistanceMetric::L2);
  }
  for (uint64_t i = 100; i < 110; ++i) layer->cache_adjacency(i, {i + 1, i + 2, 3}, 0);
  auto copy = MemoryLayer::create(100);
  ASSERT_TRUE(copy->restore_from_bytes(layer->to_bytes()).has_value());
  const auto a = layer->snapshot(), b = copy->snapshot();
  EXPECT_EQ(a.entry_point, b.entry_point);
  EXPECT_EQ(a.max_level, b.max_level);
  EXPECT_EQ(a.neighbors, b.neighbors);
  EXPECT_EQ(a.vectors, b.vectors);
  ASSERT_EQ(a.adj_l0.size(), b.adj_l0.size());
  for (const auto& [id, entry] : a.adj_l0) EXPECT_EQ(b.adj_l0.at(id).first, entry.first);
  check_invariants(b);
}

TEST(MemoryLayerBlobTest, RestoreKeepsTheLastCachedListsWithinTheCapacity) {
  Blob blob;
  blob.v2_header(~uint64_t{0}, 0, 0).u64(5);
  for (uint64_t i = 1; i <= 5; ++i) blob.cached(i, {i * 10});
  auto decoded = decode_memory_layer(blob.bytes, 3);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->adj_l0.size(), 3u);
  for (uint64_t i : {3, 4, 5}) EXPECT_TRUE(decoded->adj_l0.contains(i));
  check_invariants(*decoded);
  // restore_from_bytes reads the capacity from the environment.
  ::setenv("QUORVANE_GRAPH_ADJ_CACHE_CAP", "2", 1);
  auto layer = MemoryLayer::create(100);
  ASSERT_TRUE(layer->restore_from_bytes(blob.bytes).has_value());
  ::unsetenv("QUORVANE_GRAPH_ADJ_CACHE_CAP");
  const auto c = layer->snapshot();
  EXPECT_EQ(c.adj_l0_cap, 2u);
  EXPECT_EQ(c.adj_l0.size(), 2u);
  EXPECT_TRUE(c.adj_l0.contains(5));
}

TEST(MemoryLayerInsertTest, LevelsAndEntryPoint) {
  set_memory_layer_clock([] { return uint64_t{5000}; });
  auto layer = MemoryLayer::create(10);
  set_memory_layer_clock([] { return uint64_t{6000}; });
  layer->insert(1, 0, V{1, 1}, 4, 8, DistanceMetric::L2);
  EXPECT_EQ(layer->last_access(), 6000u);
  EXPECT_TRUE(layer->snapshot().neighbors.empty());
  layer->insert(2, 2, V{0, 0}, 4, 8, DistanceMetric::L2);
  auto c = layer->snapshot();
  EXPECT_EQ(c.entry_point, 2u);
  EXPECT_EQ(c.max_level, 2u);
  EXPECT_EQ(c.neighbors.at(2), (std::vector<Ids>{{}, {}}));
  layer->insert(3, 2, V{1, 0}, 4, 8, DistanceMetric::L2);  // same level: no take-over
  c = layer->snapshot();
  EXPECT_EQ(c.entry_point, 2u);
  EXPECT_EQ(c.neighbors.at(3), (std::vector<Ids>{{2}, {2}}));
  EXPECT_EQ(c.neighbors.at(2), (std::vector<Ids>{{3}, {3}}));
  layer->insert(4, 3, V{5, 5}, 4, 8, DistanceMetric::L2);
  EXPECT_EQ(layer->snapshot().entry_point, 4u);
  EXPECT_EQ(layer->snapshot().max_level, 3u);
  auto found = layer->descend(V{1.1f, 0}, DistanceMetric::L2);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, 3u);
  set_memory_layer_clock(nullptr);
}

TEST(MemoryLayerInsertTest, BackLinksKeepTheMNearest) {
  auto layer = MemoryLayer::create(10);
  // Node 1 at 0; nodes at 1, 2, 3 link to it; m = 2 keeps its two nearest.
  layer->insert(1, 1, V{0}, 2, 16, DistanceMetric::L2);
  layer->insert(2, 1, V{3}, 2, 16, DistanceMetric::L2);
  layer->insert(3, 1, V{2}, 2, 16, DistanceMetric::L2);
  layer->insert(4, 1, V{1}, 2, 16, DistanceMetric::L2);
  const auto c = layer->snapshot();
  EXPECT_EQ(c.neighbors.at(1)[0], (Ids{4, 3}));
  for (const auto& [id, levels] : c.neighbors) EXPECT_LE(levels[0].size(), 2u) << id;
}

TEST(MemoryLayerCacheTest, RemovalsAndTicks) {
  auto layer = MemoryLayer::create(10);
  layer->cache_adjacency(1, {2, 3, 2}, 0);
  layer->cache_adjacency(5, {1, 9, 8, 7}, 3);  // cut to the max degree
  auto c = layer->snapshot();
  EXPECT_EQ(c.adj_l0.at(5).first, (Ids{1, 9, 8}));
  const uint64_t tick = c.adj_l0.at(1).second;
  layer->remove_cached_neighbour(1, 7);  // absent: tick unchanged
  EXPECT_EQ(layer->snapshot().adj_l0.at(1).second, tick);
  layer->remove_cached_neighbour(1, 2);  // every occurrence, new tick
  c = layer->snapshot();
  EXPECT_EQ(c.adj_l0.at(1).first, (Ids{3}));
  EXPECT_GT(c.adj_l0.at(1).second, tick);
  check_invariants(c);
  layer->append_cached_neighbour(1, 4, 2);
  layer->append_cached_neighbour(1, 6, 2);  // full at max degree 2
  EXPECT_EQ(layer->cached_adjacency(1), (Ids{3, 4}));
  EXPECT_FALSE(layer->cached_adjacency(99).has_value());
  // Removing node 1 drops its list and its place in node 5's list.
  layer->remove_node(1);
  c = layer->snapshot();
  EXPECT_FALSE(c.adj_l0.contains(1));
  EXPECT_EQ(c.adj_l0.at(5).first, (Ids{9, 8}));
  check_invariants(c);
}

TEST(MemoryLayerCacheTest, RemovingTheEntryPointPicksTheHighestLevel) {
  auto layer = MemoryLayer::create(10);
  layer->insert(1, 4, V{0}, 4, 8, DistanceMetric::L2);
  layer->insert(2, 2, V{1}, 4, 8, DistanceMetric::L2);
  layer->insert(3, 3, V{2}, 4, 8, DistanceMetric::L2);
  layer->insert(4, 3, V{3}, 4, 8, DistanceMetric::L2);
  layer->remove_node(1);
  auto c = layer->snapshot();
  EXPECT_EQ(c.max_level, 3u);
  ASSERT_TRUE(c.entry_point == 3u || c.entry_point == 4u);
  for (const auto& [id, levels] : c.neighbors) {
    for (const auto& l : levels) EXPECT_EQ(std::find(l.begin(), l.end(), 1u), l.end());
  }
  for (uint64_t id : {2, 3, 4}) layer->remove_node(id);
  c = layer->snapshot();
  EXPECT_FALSE(c.entry_point.has_value());
  EXPECT_EQ(c.max_level, 0u);
}

TEST(MemoryLayerSweepTest, BudgetEvictsTheGloballyOldestFirst) {
  auto a = MemoryLayer::create(100);
  auto b = MemoryLayer::create(100);
  for (uint64_t i = 0; i < 8; ++i) a->cache_adjacency(i, {i}, 0);
  for (uint64_t i = 0; i < 8; ++i) b->cache_adjacency(i, {i}, 0);
  const auto report = sweep_adj_l0(AdjL0SweepSettings{0, 0, 10}, 0);
  EXPECT_EQ(report.layers, 2u);
  EXPECT_EQ(report.resident, 16u);
  EXPECT_EQ(report.evicted_budget, 6u);
  EXPECT_EQ(a->adj_l0_len(), 2u);
  EXPECT_EQ(b->adj_l0_len(), 8u);
  EXPECT_TRUE(a->has_cached_adjacency(7));
  EXPECT_FALSE(a->has_cached_adjacency(5));
}

TEST(MemoryLayerSweepTest, IdleLayersAreTrimmedToTheFloor) {
  set_memory_layer_clock([] { return uint64_t{1'000'000}; });
  auto layer = MemoryLayer::create(100);
  for (uint64_t i = 0; i < 20; ++i) layer->cache_adjacency(i, {i}, 0);
  set_memory_layer_clock(nullptr);
  const AdjL0SweepSettings settings{60'000, 5, 0};
  EXPECT_EQ(sweep_adj_l0(settings, 1'060'000).evicted_idle, 0u);  // exactly the idle time
  EXPECT_EQ(sweep_adj_l0(settings, 1'060'001).evicted_idle, 15u);
  EXPECT_EQ(layer->adj_l0_len(), 5u);
  // Dropped layers leave the registry.
  layer.reset();
  EXPECT_EQ(sweep_adj_l0(settings, 0).layers, 0u);
}

TEST(MemoryLayerConcurrencyTest, SweepRunsAlongsideRestores) {
  auto layer = MemoryLayer::create(64);
  Blob blob;
  blob.v2_header(1, 1, 2).node(1, 0.5f, {2}).node(2, 1.5f, {1}).u64(40);
  for (uint64_t i = 0; i < 40; ++i) blob.cached(i, {i + 1, i + 2});
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> restores{0}, sweeps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        ASSERT_TRUE(layer->restore_from_bytes(blob.bytes).has_value());
        ++restores;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      (void)sweep_adj_l0(AdjL0SweepSettings{0, 0, 8}, 0);
      ++sweeps;
    }
  });
  threads.emplace_back([&] {
    uint64_t i = 0;
    while (!stop) {
      (void)layer->cached_adjacency(i % 40);
      layer->cache_adjacency(1000 + i % 50, {i}, 0);
      (void)layer->descend(V{1.0f}, DistanceMetric::L2);
      (void)layer->to_bytes();
      ++i;
    }
  });
  while (restores < 300 || sweeps < 300) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  check_invariants(layer->snapshot());
}

}  // namespace
}  // namespace quorvane::engine::vector::graph
