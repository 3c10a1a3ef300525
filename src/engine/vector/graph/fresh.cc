#include "engine/vector/graph/fresh.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "engine/vector/utils.h"
#include "util/env.h"

namespace quorvane::engine::vector::graph {

namespace {

constexpr uint64_t kMinCapacity = 1024;

bool box_empty(const TierBox& box) {
  if (const auto* s = std::get_if<SealedBox>(&box)) return s->vectors.empty();
  const auto& p = std::get<PackedBox>(box);
  return p.live + p.overflow.size() == 0;
}

void tombstone(PackedBox& p, uint64_t id, uint32_t row) {
  p.row_of.erase(id);
  if (p.deleted[row] == 0) {
    p.deleted[row] = 1;
    --p.live;
  }
}

void trim_front(std::deque<uint64_t>& ids, const std::unordered_map<uint64_t, std::vector<float>>& vectors) {
  while (!ids.empty() && !vectors.contains(ids.front())) ids.pop_front();
}

using Hit = std::pair<uint64_t, float>;

}  // namespace

uint64_t FreshTier::capacity_from_env() { return util::env_u64("QUORVANE_GRAPH_FRESH_CAP", 100'000); }

FreshTier::FreshTier() : FreshTier(capacity_from_env()) {}

FreshTier::FreshTier(uint64_t capacity) {
  cap = std::max(capacity, kMinCapacity);
  threshold = cap <= 4099 ? 1024 : cap / 4;
}

bool FreshTier::update_in_place(uint64_t id, FloatView vector) {
  if (auto it = open_vectors.find(id); it != open_vectors.end()) {
    it->second.assign(vector.begin(), vector.end());
    ++open_churn;
    return true;
  }
  for (auto& box : boxes) {
    if (auto* s = std::get_if<SealedBox>(&box)) {
      if (auto it = s->vectors.find(id); it != s->vectors.end()) {
        it->second.assign(vector.begin(), vector.end());
        ++s->churn;
        return true;
      }
      continue;
    }
    auto& p = std::get<PackedBox>(box);
    if (auto it = p.row_of.find(id); it != p.row_of.end()) {
      const uint32_t row = it->second;
      if (vector.size() != p.dim) {
        // The row cannot take another length: drop it and let the caller
        // stage the id afresh in the open box.
        tombstone(p, id, row);
        --staged;
        return false;
      }
      std::copy(vector.begin(), vector.end(), p.vectors.begin() + static_cast<ptrdiff_t>(row * p.dim));
      return true;
    }
    if (auto it = p.overflow.find(id); it != p.overflow.end()) {
      it->second.assign(vector.begin(), vector.end());
      return true;
    }
  }
  return false;
}

void FreshTier::add_open(uint64_t id, std::vector<float> vector) {
  open_vectors[id] = std::move(vector);
  open_ids.push_back(id);
  ++staged;
  if (open_vectors.size() >= threshold) {
    SealedBox sealed;
    sealed.ids = std::move(open_ids);
    sealed.vectors = std::move(open_vectors);
    sealed.churn = open_churn;
    sealed.serial = next_serial++;
    boxes.emplace_back(std::move(sealed));
    open_ids = {};
    open_vectors = {};
    open_churn = 0;
  }
}

void FreshTier::stage(uint64_t id, std::vector<float> vector) {
  std::unique_lock guard(lock);
  if (update_in_place(id, vector)) return;
  add_open(id, std::move(vector));
}

bool FreshTier::try_stage(uint64_t id, std::vector<float> vector) {
  std::unique_lock guard(lock);
  const bool was_staged = contains_locked(id);
  if (update_in_place(id, vector)) return true;
  if (!was_staged && staged >= cap) return false;
  add_open(id, std::move(vector));
  return true;
}

void FreshTier::remove(uint64_t id) {
  std::unique_lock guard(lock);
  if (open_vectors.erase(id) != 0) {
    ++open_churn;
    --staged;
    return;
  }
  for (auto& box : boxes) {
    if (auto* s = std::get_if<SealedBox>(&box)) {
      if (s->vectors.erase(id) != 0) {
        ++s->churn;
        --staged;
        return;
      }
      continue;
    }
    auto& p = std::get<PackedBox>(box);
    if (auto it = p.row_of.find(id); it != p.row_of.end()) {
      tombstone(p, id, it->second);
      --staged;
      return;
    }
    if (p.overflow.erase(id) != 0) {
      --staged;
      return;
    }
  }
}

bool FreshTier::contains_locked(uint64_t id) const {
  if (open_vectors.contains(id)) return true;
  for (const auto& box : boxes) {
    if (const auto* s = std::get_if<SealedBox>(&box)) {
      if (s->vectors.contains(id)) return true;
    } else {
      const auto& p = std::get<PackedBox>(box);
      if (p.row_of.contains(id) || p.overflow.contains(id)) return true;
    }
  }
  return false;
}

bool FreshTier::contains(uint64_t id) const {
  std::shared_lock guard(lock);
  return contains_locked(id);
}

std::optional<std::vector<float>> FreshTier::get_vector(uint64_t id) const {
  std::shared_lock guard(lock);
  if (auto it = open_vectors.find(id); it != open_vectors.end()) return it->second;
  for (const auto& box : boxes) {
    if (const auto* s = std::get_if<SealedBox>(&box)) {
      if (auto it = s->vectors.find(id); it != s->vectors.end()) return it->second;
      continue;
    }
    const auto& p = std::get<PackedBox>(box);
    if (auto it = p.row_of.find(id); it != p.row_of.end()) {
      const auto from = p.vectors.begin() + static_cast<ptrdiff_t>(it->second * p.dim);
      return std::vector<float>(from, from + static_cast<ptrdiff_t>(p.dim));
    }
    if (auto it = p.overflow.find(id); it != p.overflow.end()) return it->second;
  }
  return std::nullopt;
}

uint64_t scan_packed_box(const PackedBox& p, FloatView query, size_t k, DistanceMetric metric,
                         std::vector<std::pair<uint64_t, float>>& hits) {
  const size_t d = query.size();
  uint64_t visited = 0;
  if (p.dim == d && p.live != 0) {
    std::vector<std::pair<float, uint32_t>> order;
    order.reserve(p.ranges.size());
    for (uint32_t c = 0; c < p.ranges.size(); ++c) {
      const FloatView centroid(p.centroids.data() + uint64_t{c} * p.dim, p.dim);
      order.emplace_back(sort_distance(metric_distance(metric, query, centroid)), c);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const uint64_t wide = k > UINT64_MAX / 32 ? UINT64_MAX : uint64_t{k} * 32;
    const uint64_t budget = std::min<uint64_t>(p.live, std::max<uint64_t>(wide, p.live / 8));
    for (const auto& [dist, c] : order) {
      if (visited >= budget) break;
      const auto [first, count] = p.ranges[c];
      for (uint32_t row = first; row < first + count; ++row) {
        if (p.deleted[row] != 0) continue;
        const FloatView v(p.vectors.data() + uint64_t{row} * p.dim, p.dim);
        hits.emplace_back(p.ids[row], metric_distance(metric, query, v));
      }
      visited += count;
    }
  }
  for (const auto& [id, v] : p.overflow) {
    if (v.size() == d) hits.emplace_back(id, metric_distance(metric, query, v));
  }
  return visited;
}

std::vector<std::pair<uint64_t, float>> FreshTier::search(FloatView query, size_t k, DistanceMetric metric) const {
  std::shared_lock guard(lock);
  const size_t d = query.size();
  std::vector<Hit> hits;
  auto score_map = [&](const std::unordered_map<uint64_t, std::vector<float>>& vectors) {
    for (const auto& [id, v] : vectors) {
      if (v.size() == d) hits.emplace_back(id, metric_distance(metric, query, v));
    }
  };
  for (const auto& box : boxes) {
    if (const auto* s = std::get_if<SealedBox>(&box)) {
      score_map(s->vectors);
      continue;
    }
    (void)scan_packed_box(std::get<PackedBox>(box), query, k, metric, hits);
  }
  score_map(open_vectors);
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return sort_distance(a.second) < sort_distance(b.second); });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

std::vector<std::pair<uint64_t, std::vector<float>>> FreshTier::take_batch(size_t n) const {
  std::shared_lock guard(lock);
  std::vector<std::pair<uint64_t, std::vector<float>>> out;
  out.reserve(std::min<uint64_t>(staged, n));
  for (const auto& box : boxes) {
    if (const auto* s = std::get_if<SealedBox>(&box)) {
      for (uint64_t id : s->ids) {
        if (out.size() >= n) break;
        if (auto it = s->vectors.find(id); it != s->vectors.end()) out.emplace_back(id, it->second);
      }
    } else {
      const auto& p = std::get<PackedBox>(box);
      for (uint64_t row = p.cursor; row < p.ids.size() && out.size() < n; ++row) {
        if (p.deleted[row] != 0) continue;
        const auto from = p.vectors.begin() + static_cast<ptrdiff_t>(row * p.dim);
        out.emplace_back(p.ids[row], std::vector<float>(from, from + static_cast<ptrdiff_t>(p.dim)));
      }
      for (const auto& [id, v] : p.overflow) {
        if (out.size() >= n) break;
        out.emplace_back(id, v);
      }
    }
    if (!out.empty()) return out;
  }
  for (uint64_t id : open_ids) {
    if (out.size() >= n) break;
    if (auto it = open_vectors.find(id); it != open_vectors.end()) out.emplace_back(id, it->second);
  }
  return out;
}

void FreshTier::remove_batch(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) remove(id);
  std::unique_lock guard(lock);
  for (auto& box : boxes) {
    if (auto* s = std::get_if<SealedBox>(&box)) {
      trim_front(s->ids, s->vectors);
    } else {
      auto& p = std::get<PackedBox>(box);
      while (p.cursor < p.ids.size() && p.deleted[p.cursor] != 0) ++p.cursor;
    }
  }
  trim_front(open_ids, open_vectors);
  std::erase_if(boxes, box_empty);
}

std::optional<PackedBox> pack_box(const std::vector<std::pair<uint64_t, std::vector<float>>>& copies) {
  // The most frequent length; among equal counts the later length wins.
  std::unordered_map<size_t, size_t> counts;
  std::vector<size_t> lengths;
  for (const auto& [id, v] : copies) {
    if (counts[v.size()]++ == 0) lengths.push_back(v.size());
  }
  size_t dim = 0, best = 0;
  for (size_t len : lengths) {
    if (counts[len] >= best) {
      best = counts[len];
      dim = len;
    }
  }
  PackedBox p;
  p.dim = dim;
  std::vector<const std::pair<uint64_t, std::vector<float>>*> packable;
  for (const auto& c : copies) {
    if (dim != 0 && c.second.size() == dim) {
      packable.push_back(&c);
    } else {
      p.overflow[c.first] = c.second;
    }
  }
  const size_t n = packable.size();
  if (n == 0) return std::nullopt;
  const size_t k = n < 4096 ? 1 : std::min<size_t>(n < 18432 ? 8 : n / 2048, 128);
  std::vector<float> centroids(k * dim);
  for (size_t j = 0; j < k; ++j) {
    const auto& v = packable[j * n / k]->second;
    std::copy(v.begin(), v.end(), centroids.begin() + static_cast<ptrdiff_t>(j * dim));
  }
  std::vector<uint32_t> assign(n);
  auto assign_all = [&] {
    for (size_t i = 0; i < n; ++i) {
      assign[i] = static_cast<uint32_t>(nearest_centroid(centroids, packable[i]->second, k, dim));
    }
  };
  assign_all();
  if (k >= 2) {
    std::vector<double> sums(k * dim, 0.0);
    std::vector<uint64_t> members(k, 0);
    for (size_t i = 0; i < n; ++i) {
      const auto& v = packable[i]->second;
      for (size_t j = 0; j < dim; ++j) sums[assign[i] * dim + j] += v[j];
      ++members[assign[i]];
    }
    for (size_t c = 0; c < k; ++c) {
      if (members[c] == 0) continue;
      for (size_t j = 0; j < dim; ++j) {
        centroids[c * dim + j] = static_cast<float>(sums[c * dim + j] / static_cast<double>(members[c]));
      }
    }
    assign_all();
  }
  std::vector<uint32_t> count(k, 0);
  for (uint32_t a : assign) ++count[a];
  p.ranges.resize(k);
  uint32_t first = 0;
  for (size_t c = 0; c < k; ++c) {
    p.ranges[c] = {first, count[c]};
    first += count[c];
  }
  p.vectors.resize(n * dim);
  p.ids.resize(n);
  p.deleted.assign(n, 0);
  std::vector<uint32_t> next(k);
  for (size_t c = 0; c < k; ++c) next[c] = p.ranges[c].first;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t row = next[assign[i]]++;
    p.ids[row] = packable[i]->first;
    std::copy(packable[i]->second.begin(), packable[i]->second.end(),
              p.vectors.begin() + static_cast<ptrdiff_t>(uint64_t{row} * dim));
  }
  for (uint32_t row = 0; row < n; ++row) p.row_of[p.ids[row]] = row;
  p.centroids = std::move(centroids);
  p.live = n;
  p.cursor = 0;
  return p;
}

uint64_t FreshTier::compact_sealed(uint64_t attempts) {
  uint64_t packed = 0;
  for (uint64_t attempt = 0; attempt < attempts; ++attempt) {
    uint64_t serial = 0, churn = 0;
    std::vector<std::pair<uint64_t, std::vector<float>>> copies;
    {
      std::shared_lock guard(lock);
      const SealedBox* source = nullptr;
      for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
        const auto* s = std::get_if<SealedBox>(&*it);
        if (s != nullptr && !s->vectors.empty()) {
          source = s;
          break;
        }
      }
      if (source == nullptr) return packed;
      serial = source->serial;
      churn = source->churn;
      // One copy per id: an id queued twice (staged, removed, staged again)
      // would otherwise become two live rows, one of which a later remove
      // could not reach.
      std::unordered_set<uint64_t> seen;
      copies.reserve(source->vectors.size());
      for (uint64_t id : source->ids) {
        auto it = source->vectors.find(id);
        if (it != source->vectors.end() && seen.insert(id).second) copies.emplace_back(id, it->second);
      }
    }
    if (compact_hook) compact_hook();
    auto box = pack_box(copies);
    if (!box) continue;  // nothing packable: the box stays sealed
    box->serial = serial;
    std::unique_lock guard(lock);
    for (auto& b : boxes) {
      auto* s = std::get_if<SealedBox>(&b);
      if (s == nullptr || s->serial != serial) continue;
      if (s->churn == churn) {
        b = std::move(*box);
        ++packed;
      }
      break;
    }
  }
  return packed;
}

uint64_t FreshTier::len() const {
  std::shared_lock guard(lock);
  return staged;
}

std::vector<bool> FreshTier::box_forms() const {
  std::shared_lock guard(lock);
  std::vector<bool> out;
  for (const auto& b : boxes) out.push_back(std::holds_alternative<PackedBox>(b));
  return out;
}

}  // namespace quorvane::engine::vector::graph
