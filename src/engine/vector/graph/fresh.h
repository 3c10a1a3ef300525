// The fresh tier of a disk-resident graph index: vectors already durable in
// the key-value store but not yet linked into the graph.
//
// New vectors go into an open box; at seal_threshold vectors it is sealed
// into a TierBox with a serial id. The graft loop drains boxes oldest first
// (take_batch / remove_batch) and between chunks repacks the newest sealed
// box into a clustered form (compact_sealed) that makes search cheaper.
//
// Thread safety: one read-write lock per tier. stage, try_stage, remove,
// remove_batch and the swap-in of compact_sealed write; contains,
// get_vector, search, take_batch, len and the copy step of compact_sealed
// read. Clustering runs off the lock; the serial id and churn counter of
// the source box, checked under the write lock, detect changes made
// meanwhile, in which case the packed box is discarded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/vector/distance.h"

namespace quorvane::engine::vector::graph {

struct SealedBox {
  std::deque<uint64_t> ids;  // staging order; may hold removed ids and repeats
  std::unordered_map<uint64_t, std::vector<float>> vectors;
  uint64_t churn = 0;
  uint64_t serial = 0;
};

struct PackedBox {
  std::vector<float> vectors;  // rows x dim, grouped by cluster
  std::vector<uint64_t> ids;
  std::vector<uint8_t> deleted;
  std::vector<float> centroids;                     // k x dim
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // per centroid: first row, row count
  std::unordered_map<uint64_t, uint32_t> row_of;
  std::unordered_map<uint64_t, std::vector<float>> overflow;  // lengths other than dim
  uint64_t dim = 0;
  uint64_t live = 0;
  uint64_t cursor = 0;  // every row before it is tombstoned
  uint64_t serial = 0;
};

using TierBox = std::variant<SealedBox, PackedBox>;

// The clustering of a sealed box's (id, vector) copies into a packed box.
// nullopt when no copy is packable (every length 0): the box stays sealed.
std::optional<PackedBox> pack_box(const std::vector<std::pair<uint64_t, std::vector<float>>>& copies);

// Scores the live rows of the clusters nearest to the query, visiting
// clusters in order of centroid distance until min(live, max(32 k, live / 8))
// rows were visited (tombstones count), and the overflow entries of the
// query's length. Returns the rows visited. The box's dim must equal the
// query's length for rows to be scored.
uint64_t scan_packed_box(const PackedBox& box, FloatView query, size_t k, DistanceMetric metric,
                         std::vector<std::pair<uint64_t, float>>& hits);

class FreshTier {
 public:
  // Capacity from QUORVANE_GRAPH_FRESH_CAP (default 100000), at least 1024.
  FreshTier();
  // The given capacity, at least 1024.
  explicit FreshTier(uint64_t capacity);

  static uint64_t capacity_from_env();

  void stage(uint64_t id, std::vector<float> vector);
  // false when a new id would exceed the capacity; updates always pass.
  bool try_stage(uint64_t id, std::vector<float> vector);
  void remove(uint64_t id);
  bool contains(uint64_t id) const;
  std::optional<std::vector<float>> get_vector(uint64_t id) const;
  // Exact scan (nearest clusters first in packed boxes) of vectors whose
  // length equals the query's; ascending distance, at most k.
  std::vector<std::pair<uint64_t, float>> search(FloatView query, size_t k, DistanceMetric metric) const;
  // From the oldest box that yields anything, else from the open box.
  std::vector<std::pair<uint64_t, std::vector<float>>> take_batch(size_t n) const;
  void remove_batch(const std::vector<uint64_t>& ids);
  // Packs up to `attempts` newest sealed boxes; returns how many were packed.
  uint64_t compact_sealed(uint64_t attempts);

  uint64_t len() const;
  uint64_t capacity() const { return cap; }
  uint64_t seal_threshold() const { return threshold; }
  // Box forms oldest first: true for packed (tests, diagnostics).
  std::vector<bool> box_forms() const;
  // Test hook: runs in compact_sealed after the copy step, off the lock.
  void set_compact_hook(std::function<void()> hook) { compact_hook = std::move(hook); }

 private:
  // Caller holds the write lock.
  bool update_in_place(uint64_t id, FloatView vector);
  void add_open(uint64_t id, std::vector<float> vector);
  bool contains_locked(uint64_t id) const;

  mutable std::shared_mutex lock;
  std::deque<uint64_t> open_ids;
  std::unordered_map<uint64_t, std::vector<float>> open_vectors;
  uint64_t open_churn = 0;
  std::deque<TierBox> boxes;
  uint64_t staged = 0;  // len
  uint64_t cap = 0;
  uint64_t threshold = 0;
  uint64_t next_serial = 1;
  std::function<void()> compact_hook;
};

}  // namespace quorvane::engine::vector::graph
