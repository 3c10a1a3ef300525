// The in-memory upper levels of a disk-resident navigable graph, and a
// bounded cache of level-0 neighbour lists read from storage.
//
// A MemoryLayer holds, for every node of level 1 or more, a private copy of
// its vector and its neighbour lists on levels 1..level (list i is level
// i + 1), the entry point and the top level. Beside that it caches level-0
// lists (adj_l0) with a tick from one process-wide clock, so that ticks of
// different layers compare in time order; the cache is bounded per layer
// (adj_l0_cap), per idle layer (a floor) and over all layers (a budget) by
// sweep_adj_l0.
//
// Invariants (under the layer's lock):
//  1. every key of adj_l0 has exactly one entry in adj_l0_lru, under its tick;
//  2. adj_l0_reverse[n] contains x exactly when n is in x's cached list, and
//     holds no empty sets;
//  3. after every put_adj_l0 the cache holds at most adj_l0_cap lists;
//  4. only nodes of level >= 1 have entries in neighbors and vectors.
//
// Thread safety: one read-write lock per layer; last_access_ms is an atomic
// outside it. The registry of layers (weak references) has its own mutex,
// never held while a layer lock is taken; the sweep holds at most one layer
// lock at a time. restore_from_bytes decodes into content that belongs to
// no layer and is not registered, then swaps it in under the write lock, so
// a concurrent sweep never sees a half-built layer.
//
// Blob format: docs/formats/memory_layer.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/vector/distance.h"

namespace quorvane::engine::vector::graph {

// Unix milliseconds used for last_access_ms (0 before 1970). Tests replace
// it; nullptr restores the system clock.
void set_memory_layer_clock(std::function<uint64_t()> clock);
uint64_t memory_layer_now_ms();

// The layer's data; the lock of the owning MemoryLayer guards it. Exposed
// so that a restore can build one off any lock and tests can examine it.
struct MemoryLayerContent {
  std::optional<uint64_t> entry_point;
  std::unordered_map<uint64_t, std::vector<std::vector<uint64_t>>> neighbors;
  std::unordered_map<uint64_t, std::vector<float>> vectors;
  std::unordered_map<uint64_t, std::pair<std::vector<uint64_t>, uint64_t>> adj_l0;
  std::unordered_map<uint64_t, std::unordered_set<uint64_t>> adj_l0_reverse;
  uint64_t max_level = 0;
  std::map<uint64_t, uint64_t> adj_l0_lru;  // tick -> node, oldest first
  uint64_t adj_l0_cap = 1;

  // Caches a list with a new tick, evicting the oldest lists beyond the cap.
  void put_adj_l0(uint64_t node, std::vector<uint64_t> list);
  std::optional<std::vector<uint64_t>> remove_adj_l0(uint64_t node);
  // Evicts up to n oldest lists; returns how many.
  uint64_t evict_adj_l0(uint64_t n);
  // Gives a cached list a new tick.
  void retick(uint64_t node);
};

// The next tick of the process-wide cache clock (previous value + 1).
uint64_t next_adj_l0_tick();
uint64_t current_adj_l0_tick();

struct AdjL0SweepReport {
  uint64_t layers = 0;
  uint64_t resident = 0;
  uint64_t evicted_idle = 0;
  uint64_t evicted_budget = 0;
  bool operator==(const AdjL0SweepReport&) const = default;
};

struct AdjL0SweepSettings {
  uint64_t idle_ms = 900'000;        // 0: no idle pass
  uint64_t idle_floor = 10'000;
  uint64_t global_budget = 1'000'000;  // 0: no budget pass
  // QUORVANE_GRAPH_ADJ_IDLE_SECS, _IDLE_FLOOR, _GLOBAL_BUDGET (0 accepted).
  static AdjL0SweepSettings from_env();
};

class MemoryLayer {
 public:
  // A new empty layer, registered for the sweep. cap 0 counts as 1.
  static std::shared_ptr<MemoryLayer> create(uint64_t adj_l0_cap);
  // QUORVANE_GRAPH_ADJ_CACHE_CAP (default 1000000; 0 gives the default).
  static uint64_t cap_from_env();

  // Stores a node of level >= 1 and links it on levels 1..level; a node of
  // level 0 only stamps last_access_ms.
  void insert(uint64_t node, uint64_t level, std::vector<float> vector, uint64_t m, uint64_t ef_construction,
              DistanceMetric metric);
  // Greedy descent from the entry point through the upper levels.
  std::optional<std::pair<uint64_t, float>> descend(FloatView query, DistanceMetric metric);

  // The version-2 blob.
  std::string to_bytes() const;
  // Replaces the content with the decoded blob; on error the content is
  // unchanged and the text names the fault.
  std::expected<void, std::string> restore_from_bytes(std::string_view blob);

  std::optional<std::vector<uint64_t>> cached_adjacency(uint64_t node);
  bool has_cached_adjacency(uint64_t node) const;
  // max_degree 0: no limit.
  void cache_adjacency(uint64_t node, std::vector<uint64_t> list, uint64_t max_degree);
  void append_cached_neighbour(uint64_t node, uint64_t neighbour, uint64_t max_degree);
  void remove_cached_neighbour(uint64_t node, uint64_t neighbour);
  void remove_node(uint64_t node);
  // Under the write lock.
  uint64_t evict_adj_l0(uint64_t n);
  void put_adj_l0(uint64_t node, std::vector<uint64_t> list);
  std::optional<std::vector<uint64_t>> remove_adj_l0(uint64_t node);

  uint64_t adj_l0_len() const;
  std::optional<uint64_t> oldest_adj_l0_tick() const;
  uint64_t last_access() const { return last_access_ms.load(std::memory_order_relaxed); }
  // A copy of the content, taken under the read lock (tests, diagnostics).
  MemoryLayerContent snapshot() const;

 private:
  explicit MemoryLayer(uint64_t cap);
  void touch();

  mutable std::shared_mutex lock;
  MemoryLayerContent content;
  std::atomic<uint64_t> last_access_ms{0};
};

// Trims the level-0 caches of every live layer: idle layers down to the
// floor, then all layers together down to the budget, oldest ticks first.
AdjL0SweepReport sweep_adj_l0(const AdjL0SweepSettings& settings, uint64_t now_ms);
// With the settings from the environment (read once) and the layer clock.
AdjL0SweepReport sweep_adj_l0();

// Decodes a blob into fresh content (cached lists added in blob order with
// the given capacity). Used by restore_from_bytes; exposed for the fuzzer.
std::expected<MemoryLayerContent, std::string> decode_memory_layer(std::string_view blob, uint64_t adj_l0_cap);

}  // namespace quorvane::engine::vector::graph
