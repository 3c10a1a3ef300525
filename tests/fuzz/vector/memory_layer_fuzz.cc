// Fuzz target: the memory-layer blob reader. Whatever the input, a restore
// succeeds or leaves the layer as it was; a decoded layer keeps the cache
// invariants, writes a blob that reads back to the same content, and can be
// descended and inserted into.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vector/graph/memory_layer.h"

using namespace quorvane::engine::vector;
using namespace quorvane::engine::vector::graph;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

void check_invariants(const MemoryLayerContent& c) {
  if (c.adj_l0.size() != c.adj_l0_lru.size() || c.adj_l0.size() > c.adj_l0_cap) fail("cache size invariant broken");
  for (const auto& [id, entry] : c.adj_l0) {
    auto it = c.adj_l0_lru.find(entry.second);
    if (it == c.adj_l0_lru.end() || it->second != id) fail("lru invariant broken");
    for (uint64_t n : entry.first) {
      auto r = c.adj_l0_reverse.find(n);
      if (r == c.adj_l0_reverse.end() || !r->second.contains(id)) fail("reverse invariant broken");
    }
  }
  for (const auto& [n, set] : c.adj_l0_reverse) {
    if (set.empty()) fail("empty reverse set kept");
  }
}

void check_same(const MemoryLayerContent& a, const MemoryLayerContent& b) {
  if (a.entry_point != b.entry_point || a.max_level != b.max_level || a.neighbors != b.neighbors ||
      a.vectors.size() != b.vectors.size() || a.adj_l0.size() != b.adj_l0.size()) {
    fail("memory layer does not survive a round trip");
  }
  for (const auto& [id, v] : a.vectors) {
    auto it = b.vectors.find(id);
    if (it == b.vectors.end() || !same_floats(v, it->second)) fail("vectors differ after a round trip");
  }
  for (const auto& [id, e] : a.adj_l0) {
    auto it = b.adj_l0.find(id);
    if (it == b.adj_l0.end() || it->second.first != e.first) fail("cached lists differ after a round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto layer = MemoryLayer::create(16);
  layer->insert(1, 1, {0.5f, 0.5f}, 4, 8, DistanceMetric::L2);
  const std::string before = layer->to_bytes();
  auto decoded = decode_memory_layer(in, 16);
  auto restored = layer->restore_from_bytes(in);
  if (decoded.has_value() != restored.has_value()) fail("decode and restore disagree");
  if (!restored) {
    if (layer->to_bytes() != before) fail("a failed restore changed the layer");
    return 0;
  }
  check_invariants(*decoded);
  auto copy = MemoryLayer::create(16);
  if (!copy->restore_from_bytes(layer->to_bytes())) fail("a written blob does not read back");
  auto snap = layer->snapshot();
  auto again = copy->snapshot();
  check_same(snap, again);
  check_invariants(again);
  // A restored graph can be used.
  if (snap.entry_point) {
    auto it = snap.vectors.find(*snap.entry_point);
    if (it != snap.vectors.end() && it->second.size() <= 4096) {
      (void)layer->descend(it->second, DistanceMetric::L2);
      layer->insert(~uint64_t{0} - 1, 1, it->second, 4, 8, DistanceMetric::Cosine);
    }
  }
  for (const auto& [id, e] : snap.adj_l0) {
    (void)layer->cached_adjacency(id);
    layer->remove_node(id);
    break;
  }
  (void)sweep_adj_l0(AdjL0SweepSettings{0, 0, 64}, 0);
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  auto add = [&](const std::string& s) { seeds.emplace_back(s.begin(), s.end()); };
  auto empty = MemoryLayer::create(8);
  add(empty->to_bytes());
  auto layer = MemoryLayer::create(8);
  for (uint64_t i = 1; i <= 6; ++i) {
    layer->insert(i, 1 + i % 3, {static_cast<float>(i), 1.0f, -2.0f}, 3, 8, DistanceMetric::L2);
  }
  for (uint64_t i = 10; i < 14; ++i) layer->cache_adjacency(i, {i + 1, 2, 3}, 0);
  const std::string v2 = layer->to_bytes();
  add(v2);
  // The legacy form: no magic and version, no cached lists.
  add(std::string(v2.begin() + 8, v2.end()));
  add(std::string(20, '\0'));
  return seeds;
}
