#include "engine/vector/graph/memory_layer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <queue>

#include <fmt/format.h>

#include "engine/vector/bytes.h"
#include "util/env.h"

namespace quorvane::engine::vector::graph {

namespace {

constexpr char kMagic[4] = {'M', 'L', 'A', 'Y'};
constexpr uint32_t kVersion = 2;
constexpr uint64_t kNoEntryPoint = std::numeric_limits<uint64_t>::max();
constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr uint64_t kBudgetStep = 4096;

std::atomic<uint64_t> g_adj_l0_clock{0};

std::mutex g_clock_mutex;
std::function<uint64_t()> g_clock;

uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<MemoryLayer>> layers;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void set_memory_layer_clock(std::function<uint64_t()> clock) {
  std::lock_guard guard(g_clock_mutex);
  g_clock = std::move(clock);
}

uint64_t memory_layer_now_ms() {
  {
    std::lock_guard guard(g_clock_mutex);
    if (g_clock) return g_clock();
  }
  return system_now_ms();
}

uint64_t next_adj_l0_tick() { return g_adj_l0_clock.fetch_add(1, std::memory_order_relaxed) + 1; }
uint64_t current_adj_l0_tick() { return g_adj_l0_clock.load(std::memory_order_relaxed); }

// ---- content primitives (caller holds the write lock) ----

std::optional<std::vector<uint64_t>> MemoryLayerContent::remove_adj_l0(uint64_t node) {
  auto it = adj_l0.find(node);
  if (it == adj_l0.end()) return std::nullopt;
  auto [list, tick] = std::move(it->second);
  adj_l0.erase(it);
  adj_l0_lru.erase(tick);
  for (uint64_t id : list) {
    auto r = adj_l0_reverse.find(id);
    if (r == adj_l0_reverse.end()) continue;
    r->second.erase(node);
    if (r->second.empty()) adj_l0_reverse.erase(r);
  }
  return list;
}

void MemoryLayerContent::put_adj_l0(uint64_t node, std::vector<uint64_t> list) {
  remove_adj_l0(node);
  const uint64_t tick = next_adj_l0_tick();
  for (uint64_t id : list) adj_l0_reverse[id].insert(node);
  adj_l0.emplace(node, std::make_pair(std::move(list), tick));
  adj_l0_lru.emplace(tick, node);
  if (adj_l0.size() > adj_l0_cap) evict_adj_l0(adj_l0.size() - adj_l0_cap);
}

uint64_t MemoryLayerContent::evict_adj_l0(uint64_t n) {
  uint64_t evicted = 0;
  while (evicted < n && !adj_l0_lru.empty()) {
    const uint64_t node = adj_l0_lru.begin()->second;
    remove_adj_l0(node);
    ++evicted;
  }
  return evicted;
}

void MemoryLayerContent::retick(uint64_t node) {
  auto it = adj_l0.find(node);
  if (it == adj_l0.end()) return;
  adj_l0_lru.erase(it->second.second);
  it->second.second = next_adj_l0_tick();
  adj_l0_lru.emplace(it->second.second, node);
}

AdjL0SweepSettings AdjL0SweepSettings::from_env() {
  AdjL0SweepSettings s;
  const uint64_t secs = util::env_u64_plain("QUORVANE_GRAPH_ADJ_IDLE_SECS", 900);
  s.idle_ms = secs > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max() : secs * 1000;
  s.idle_floor = util::env_u64_plain("QUORVANE_GRAPH_ADJ_IDLE_FLOOR", 10'000);
  s.global_budget = util::env_u64_plain("QUORVANE_GRAPH_ADJ_GLOBAL_BUDGET", 1'000'000);
  return s;
}

// ---- MemoryLayer ----

MemoryLayer::MemoryLayer(uint64_t cap) { content.adj_l0_cap = cap == 0 ? 1 : cap; }

std::shared_ptr<MemoryLayer> MemoryLayer::create(uint64_t adj_l0_cap) {
  std::shared_ptr<MemoryLayer> layer(new MemoryLayer(adj_l0_cap));
  layer->touch();
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  r.layers.push_back(layer);
  return layer;
}

uint64_t MemoryLayer::cap_from_env() { return util::env_u64("QUORVANE_GRAPH_ADJ_CACHE_CAP", 1'000'000); }

void MemoryLayer::touch() { last_access_ms.store(memory_layer_now_ms(), std::memory_order_relaxed); }

namespace {

using Scored = std::pair<float, uint64_t>;

uint64_t list_count(const MemoryLayerContent& c, uint64_t node) {
  auto it = c.neighbors.find(node);
  return it == c.neighbors.end() ? 0 : it->second.size();
}

// The nearest neighbour of `from` by greedy moves along one level's lists.
void greedy_level(const MemoryLayerContent& c, FloatView query, DistanceMetric metric, uint64_t level,
                  uint64_t& current, float& best) {
  for (;;) {
    auto it = c.neighbors.find(current);
    if (it == c.neighbors.end() || it->second.size() < level) return;
    bool changed = false;
    for (uint64_t n : it->second[level - 1]) {
      auto v = c.vectors.find(n);
      if (v == c.vectors.end()) continue;
      const float d = metric_distance(metric, query, v->second);
      if (d < best) {
        best = d;
        current = n;
        changed = true;
      }
    }
    if (!changed) return;
  }
}

std::vector<Scored> beam_search(const MemoryLayerContent& c, FloatView query, DistanceMetric metric,
                                const std::vector<uint64_t>& entries, uint64_t level, uint64_t ef) {
  std::unordered_set<uint64_t> visited;
  std::priority_queue<Scored, std::vector<Scored>, std::greater<>> candidates;
  std::priority_queue<Scored> results;
  for (uint64_t e : entries) {
    if (visited.contains(e)) continue;
    auto v = c.vectors.find(e);
    if (v == c.vectors.end()) continue;
    visited.insert(e);
    const float d = sort_distance(metric_distance(metric, query, v->second));
    candidates.emplace(d, e);
    results.emplace(d, e);
  }
  while (!candidates.empty()) {
    const auto [d, node] = candidates.top();
    candidates.pop();
    if (results.size() >= ef && d > results.top().first) break;
    auto it = c.neighbors.find(node);
    if (it == c.neighbors.end() || it->second.size() < level) continue;
    for (uint64_t n : it->second[level - 1]) {
      if (visited.contains(n)) continue;
      auto v = c.vectors.find(n);
      if (v == c.vectors.end()) continue;
      visited.insert(n);
      const float dn = sort_distance(metric_distance(metric, query, v->second));
      if (results.size() < ef || dn < results.top().first) {
        candidates.emplace(dn, n);
        results.emplace(dn, n);
        if (results.size() > ef) results.pop();
      }
    }
  }
  std::vector<Scored> out;
  out.reserve(results.size());
  while (!results.empty()) {
    out.push_back(results.top());
    results.pop();
  }
  std::reverse(out.begin(), out.end());
  std::stable_sort(out.begin(), out.end(), [](const Scored& a, const Scored& b) { return a.first < b.first; });
  return out;
}

}  // namespace

void MemoryLayer::insert(uint64_t node, uint64_t level, std::vector<float> vec, uint64_t m, uint64_t ef_construction,
                         DistanceMetric metric) {
  touch();
  if (level == 0) return;
  std::unique_lock guard(lock);
  auto& c = content;
  if (!c.entry_point) {
    c.neighbors[node] = std::vector<std::vector<uint64_t>>(level);
    c.vectors[node] = std::move(vec);
    c.entry_point = node;
    c.max_level = level;
    return;
  }
  uint64_t current = *c.entry_point;
  float best = kFloatMax;
  if (auto v = c.vectors.find(current); v != c.vectors.end()) best = metric_distance(metric, vec, v->second);
  // Levels above the entry's own lists cannot move the descent (a restored
  // blob may claim any max level), so start at the lower of the two.
  for (uint64_t l = std::min<uint64_t>(c.max_level, list_count(c, current)); l > level; --l) {
    greedy_level(c, vec, metric, l, current, best);
  }

  c.neighbors[node] = std::vector<std::vector<uint64_t>>(level);
  c.vectors[node] = vec;

  std::vector<uint64_t> entries{current};
  for (uint64_t l = std::min(c.max_level, level); l >= 1; --l) {
    const auto results = beam_search(c, vec, metric, entries, l, ef_construction);
    std::vector<uint64_t> chosen;
    for (size_t i = 0; i < results.size() && i < m; ++i) {
      if (results[i].second != node) chosen.push_back(results[i].second);
    }
    c.neighbors[node][l - 1] = chosen;
    for (uint64_t n : chosen) {
      auto nit = c.neighbors.find(n);
      if (nit == c.neighbors.end() || nit->second.size() < l) continue;
      auto& list = nit->second[l - 1];
      if (std::find(list.begin(), list.end(), node) == list.end()) list.push_back(node);
      if (list.size() <= m) continue;
      auto own = c.vectors.find(n);
      if (own == c.vectors.end()) continue;
      std::vector<Scored> ranked;
      ranked.reserve(list.size());
      for (uint64_t x : list) {
        auto xv = c.vectors.find(x);
        if (xv == c.vectors.end()) continue;
        ranked.emplace_back(sort_distance(metric_distance(metric, own->second, xv->second)), x);
      }
      std::stable_sort(ranked.begin(), ranked.end(),
                       [](const Scored& a, const Scored& b) { return a.first < b.first; });
      list.clear();
      for (size_t i = 0; i < ranked.size() && i < m; ++i) list.push_back(ranked[i].second);
    }
    entries.clear();
    for (const auto& r : results) entries.push_back(r.second);
    if (entries.empty()) entries.push_back(current);
  }
  if (level > c.max_level) {
    c.entry_point = node;
    c.max_level = level;
  }
}

std::optional<std::pair<uint64_t, float>> MemoryLayer::descend(FloatView query, DistanceMetric metric) {
  touch();
  std::shared_lock guard(lock);
  const auto& c = content;
  if (!c.entry_point || c.vectors.empty()) return std::nullopt;
  auto ev = c.vectors.find(*c.entry_point);
  if (ev == c.vectors.end()) return std::nullopt;
  uint64_t current = *c.entry_point;
  float best = metric_distance(metric, query, ev->second);
  if (c.neighbors.empty()) return std::make_pair(current, best);
  for (uint64_t l = std::min<uint64_t>(c.max_level, list_count(c, current)); l >= 1; --l) {
    greedy_level(c, query, metric, l, current, best);
  }
  return std::make_pair(current, best);
}

std::optional<std::vector<uint64_t>> MemoryLayer::cached_adjacency(uint64_t node) {
  {
    std::shared_lock guard(lock);
    auto it = content.adj_l0.find(node);
    if (it == content.adj_l0.end()) return std::nullopt;
    const uint64_t now = current_adj_l0_tick();
    const uint64_t age = now > it->second.second ? now - it->second.second : 0;
    if (age <= std::max<uint64_t>(1, content.adj_l0_cap / 8)) return it->second.first;
  }
  std::unique_lock guard(lock);
  auto it = content.adj_l0.find(node);
  if (it == content.adj_l0.end()) return std::nullopt;
  content.retick(node);
  return it->second.first;
}

bool MemoryLayer::has_cached_adjacency(uint64_t node) const {
  std::shared_lock guard(lock);
  return content.adj_l0.contains(node);
}

void MemoryLayer::cache_adjacency(uint64_t node, std::vector<uint64_t> list, uint64_t max_degree) {
  touch();
  if (max_degree != 0 && list.size() > max_degree) list.resize(max_degree);
  std::unique_lock guard(lock);
  content.put_adj_l0(node, std::move(list));
}

void MemoryLayer::append_cached_neighbour(uint64_t node, uint64_t neighbour, uint64_t max_degree) {
  touch();
  std::unique_lock guard(lock);
  auto it = content.adj_l0.find(node);
  if (it == content.adj_l0.end()) return;
  auto& list = it->second.first;
  if (std::find(list.begin(), list.end(), neighbour) != list.end()) return;
  if (max_degree != 0 && list.size() >= max_degree) return;
  list.push_back(neighbour);
  content.adj_l0_reverse[neighbour].insert(node);
  content.retick(node);
}

void MemoryLayer::remove_cached_neighbour(uint64_t node, uint64_t neighbour) {
  touch();
  std::unique_lock guard(lock);
  auto it = content.adj_l0.find(node);
  if (it == content.adj_l0.end()) return;
  auto& list = it->second.first;
  if (std::find(list.begin(), list.end(), neighbour) == list.end()) return;
  std::erase(list, neighbour);
  if (auto r = content.adj_l0_reverse.find(neighbour); r != content.adj_l0_reverse.end()) {
    r->second.erase(node);
    if (r->second.empty()) content.adj_l0_reverse.erase(r);
  }
  content.retick(node);
}

void MemoryLayer::remove_node(uint64_t node) {
  touch();
  std::unique_lock guard(lock);
  auto& c = content;
  c.neighbors.erase(node);
  c.vectors.erase(node);
  for (auto& [id, levels] : c.neighbors) {
    for (auto& list : levels) std::erase(list, node);
  }
  c.remove_adj_l0(node);
  if (auto r = c.adj_l0_reverse.find(node); r != c.adj_l0_reverse.end()) {
    for (uint64_t x : r->second) {
      if (auto xl = c.adj_l0.find(x); xl != c.adj_l0.end()) std::erase(xl->second.first, node);
    }
    c.adj_l0_reverse.erase(r);
  }
  if (c.entry_point == node) {
    if (c.neighbors.empty()) {
      c.entry_point.reset();
      c.max_level = 0;
    } else {
      uint64_t best_node = 0;
      size_t best_levels = 0;
      bool first = true;
      for (const auto& [id, levels] : c.neighbors) {
        if (first || levels.size() >= best_levels) {
          best_node = id;
          best_levels = levels.size();
          first = false;
        }
      }
      c.entry_point = best_node;
      c.max_level = best_levels;
    }
  }
}

uint64_t MemoryLayer::evict_adj_l0(uint64_t n) {
  std::unique_lock guard(lock);
  return content.evict_adj_l0(n);
}

void MemoryLayer::put_adj_l0(uint64_t node, std::vector<uint64_t> list) {
  std::unique_lock guard(lock);
  content.put_adj_l0(node, std::move(list));
}

std::optional<std::vector<uint64_t>> MemoryLayer::remove_adj_l0(uint64_t node) {
  std::unique_lock guard(lock);
  return content.remove_adj_l0(node);
}

uint64_t MemoryLayer::adj_l0_len() const {
  std::shared_lock guard(lock);
  return content.adj_l0.size();
}

std::optional<uint64_t> MemoryLayer::oldest_adj_l0_tick() const {
  std::shared_lock guard(lock);
  if (content.adj_l0_lru.empty()) return std::nullopt;
  return content.adj_l0_lru.begin()->first;
}

MemoryLayerContent MemoryLayer::snapshot() const {
  std::shared_lock guard(lock);
  return content;
}

// ---- blob ----

std::string MemoryLayer::to_bytes() const {
  std::shared_lock guard(lock);
  const auto& c = content;
  std::string out(kMagic, 4);
  append_le<uint32_t>(out, kVersion);
  append_le<uint64_t>(out, c.entry_point.value_or(kNoEntryPoint));
  append_le<uint32_t>(out, static_cast<uint32_t>(c.max_level));
  append_le<uint64_t>(out, c.neighbors.size());
  for (const auto& [id, levels] : c.neighbors) {
    append_le<uint64_t>(out, id);
    auto v = c.vectors.find(id);
    if (v == c.vectors.end()) {
      append_le<uint32_t>(out, 0);
    } else {
      append_le<uint32_t>(out, static_cast<uint32_t>(v->second.size()));
      append_floats(out, v->second);
    }
    append_le<uint32_t>(out, static_cast<uint32_t>(levels.size()));
    for (const auto& list : levels) {
      append_le<uint32_t>(out, static_cast<uint32_t>(list.size()));
      for (uint64_t n : list) append_le<uint64_t>(out, n);
    }
  }
  append_le<uint64_t>(out, c.adj_l0.size());
  for (const auto& [id, entry] : c.adj_l0) {
    append_le<uint64_t>(out, id);
    append_le<uint32_t>(out, static_cast<uint32_t>(entry.first.size()));
    for (uint64_t n : entry.first) append_le<uint64_t>(out, n);
  }
  return out;
}

namespace {

using Fail = std::unexpected<std::string>;

Fail fail(const char* text) { return Fail(std::string(text)); }

}  // namespace

std::expected<MemoryLayerContent, std::string> decode_memory_layer(std::string_view blob, uint64_t adj_l0_cap) {
  if (blob.size() < 20) return fail("MemoryLayer data too short");
  MemoryLayerContent c;
  c.adj_l0_cap = adj_l0_cap == 0 ? 1 : adj_l0_cap;
  const bool v2 = blob.substr(0, 4) == std::string_view(kMagic, 4);
  ByteReader in(blob);
  if (v2) {
    uint32_t version;
    std::memcpy(&version, blob.data() + 4, 4);
    if (version != kVersion) return Fail(fmt::format("unsupported MemoryLayer version: {}", version));
    if (blob.size() < 28) return fail("MemoryLayer v2 data too short");
    in.take(8);
  }
  const uint64_t entry = *in.read<uint64_t>();
  const uint32_t max_level = *in.read<uint32_t>();
  const uint64_t node_count = *in.read<uint64_t>();
  if (entry != kNoEntryPoint) c.entry_point = entry;
  c.max_level = max_level;
  // A node record is at least 16 bytes: id, dimension and level-list count.
  c.neighbors.reserve(std::min<uint64_t>(node_count, in.remaining() / 16));
  c.vectors.reserve(std::min<uint64_t>(node_count, in.remaining() / 16));
  for (uint64_t i = 0; i < node_count; ++i) {
    auto id = in.read<uint64_t>();
    if (!id) return fail("truncated node id");
    auto dim = in.read<uint32_t>();
    if (!dim) return fail("truncated vec dim");
    auto vec = in.floats(*dim);
    if (!vec) return fail("truncated vec data");
    auto levels_count = in.read<uint32_t>();
    if (!levels_count) return fail("truncated layer count");
    std::vector<std::vector<uint64_t>> levels;
    levels.reserve(std::min<uint64_t>(*levels_count, in.remaining() / 4));
    for (uint32_t l = 0; l < *levels_count; ++l) {
      auto count = in.read<uint32_t>();
      if (!count) return fail("truncated neighbor count");
      if (in.remaining() / 8 < *count) return fail("truncated neighbor id");
      std::vector<uint64_t> list(*count);
      for (auto& n : list) n = *in.read<uint64_t>();
      levels.push_back(std::move(list));
    }
    c.neighbors[*id] = std::move(levels);
    c.vectors[*id] = std::move(*vec);
  }
  if (!v2) return c;
  auto cached = in.read<uint64_t>();
  if (!cached) return fail("truncated adj_l0 count");
  for (uint64_t i = 0; i < *cached; ++i) {
    auto id = in.read<uint64_t>();
    auto count = id ? in.read<uint32_t>() : std::nullopt;
    if (!count) return fail("truncated adj_l0 entry");
    if (in.remaining() / 8 < *count) return fail("truncated adj_l0 neighbor id");
    std::vector<uint64_t> list(*count);
    for (auto& n : list) n = *in.read<uint64_t>();
    c.put_adj_l0(*id, std::move(list));
  }
  return c;
}

std::expected<void, std::string> MemoryLayer::restore_from_bytes(std::string_view blob) {
  auto decoded = decode_memory_layer(blob, cap_from_env());
  if (!decoded) return std::unexpected(decoded.error());
  {
    std::unique_lock guard(lock);
    content = std::move(*decoded);
  }
  touch();
  return {};
}

// ---- sweep ----

AdjL0SweepReport sweep_adj_l0(const AdjL0SweepSettings& settings, uint64_t now_ms) {
  std::vector<std::shared_ptr<MemoryLayer>> layers;
  {
    auto& r = registry();
    std::lock_guard guard(r.mutex);
    std::erase_if(r.layers, [](const std::weak_ptr<MemoryLayer>& w) { return w.expired(); });
    for (const auto& w : r.layers) {
      if (auto s = w.lock()) layers.push_back(std::move(s));
    }
  }
  AdjL0SweepReport report;
  report.layers = layers.size();
  for (const auto& l : layers) report.resident += l->adj_l0_len();

  if (settings.idle_ms != 0) {
    for (const auto& l : layers) {
      const uint64_t last = l->last_access();
      const uint64_t idle = now_ms > last ? now_ms - last : 0;
      if (idle <= settings.idle_ms) continue;
      const uint64_t size = l->adj_l0_len();
      if (size > settings.idle_floor) report.evicted_idle += l->evict_adj_l0(size - settings.idle_floor);
    }
  }
  if (settings.global_budget != 0) {
    for (;;) {
      uint64_t total = 0;
      MemoryLayer* oldest_layer = nullptr;
      uint64_t oldest_tick = 0;
      for (const auto& l : layers) {
        total += l->adj_l0_len();
        auto tick = l->oldest_adj_l0_tick();
        if (tick && (oldest_layer == nullptr || *tick < oldest_tick)) {
          oldest_layer = l.get();
          oldest_tick = *tick;
        }
      }
      if (total <= settings.global_budget || oldest_layer == nullptr) break;
      const uint64_t evicted = oldest_layer->evict_adj_l0(std::min(total - settings.global_budget, kBudgetStep));
      report.evicted_budget += evicted;
      if (evicted == 0) break;
    }
  }
  return report;
}

AdjL0SweepReport sweep_adj_l0() {
  static const AdjL0SweepSettings settings = AdjL0SweepSettings::from_env();
  return sweep_adj_l0(settings, memory_layer_now_ms());
}

}  // namespace quorvane::engine::vector::graph
