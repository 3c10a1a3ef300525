#include "engine/vector/graph/edge_merge.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "engine/vector/bytes.h"

namespace quorvane::engine::vector::graph {

namespace {

constexpr uint8_t kAdd = 1;
constexpr uint8_t kRemove = 2;
constexpr uint8_t kAddWeighted = 3;
constexpr uint8_t kSubGraphMarker = 0xFE;
constexpr uint8_t kAdjacencyRole = 1;

struct Delta {
  uint8_t type;
  uint64_t id;
  float weight;
};

template <class F>
void for_each_delta(std::string_view op, F&& f) {
  size_t pos = 0;
  while (pos < op.size()) {
    const auto type = static_cast<uint8_t>(op[pos]);
    const size_t len = type == kAddWeighted ? 13 : 9;
    if ((type != kAdd && type != kRemove && type != kAddWeighted) || op.size() - pos < len) return;
    Delta d{type, 0, 0.0f};
    std::memcpy(&d.id, op.data() + pos + 1, 8);
    if (type == kAddWeighted) std::memcpy(&d.weight, op.data() + pos + 9, 4);
    f(d);
    pos += len;
  }
}

}  // namespace

std::vector<uint64_t> decode_neighbour_list(std::string_view value) {
  std::vector<uint64_t> ids;
  if (value.size() < 4) return ids;
  uint32_t n;
  std::memcpy(&n, value.data(), 4);
  const size_t present = std::min<size_t>(n, (value.size() - 4) / 8);
  ids.resize(present);
  if (present != 0) std::memcpy(ids.data(), value.data() + 4, present * 8);
  return ids;
}

std::string encode_neighbour_list(const std::vector<uint64_t>& ids) {
  std::string out;
  out.reserve(4 + ids.size() * 8);
  append_le<uint32_t>(out, static_cast<uint32_t>(ids.size()));
  for (uint64_t id : ids) append_le<uint64_t>(out, id);
  return out;
}

std::string edge_add_operand(uint64_t id) {
  std::string out(1, static_cast<char>(kAdd));
  append_le<uint64_t>(out, id);
  return out;
}

std::string edge_remove_operand(uint64_t id) {
  std::string out(1, static_cast<char>(kRemove));
  append_le<uint64_t>(out, id);
  return out;
}

std::string edge_add_weighted_operand(uint64_t id, float weight) {
  std::string out(1, static_cast<char>(kAddWeighted));
  append_le<uint64_t>(out, id);
  append_le<float>(out, weight);
  return out;
}

std::string fold_edge_deltas(std::optional<std::string_view> existing, const std::vector<std::string_view>& operands,
                             uint64_t cap) {
  std::vector<uint64_t> list = existing ? decode_neighbour_list(*existing) : std::vector<uint64_t>{};
  std::unordered_set<uint64_t> added, removed;
  std::unordered_map<uint64_t, float> weights;
  for (std::string_view op : operands) {
    for_each_delta(op, [&](const Delta& d) {
      if (d.type == kRemove) {
        removed.insert(d.id);
        return;
      }
      added.insert(d.id);
      if (d.type == kAddWeighted && std::isfinite(d.weight)) {
        auto [it, fresh] = weights.emplace(d.id, d.weight);
        if (!fresh && d.weight < it->second) it->second = d.weight;
      }
    });
  }
  // An id both removed and added within one merge stays where it is.
  std::erase_if(list, [&](uint64_t id) { return removed.contains(id) && !added.contains(id); });
  std::unordered_set<uint64_t> present(list.begin(), list.end());
  for (std::string_view op : operands) {
    for_each_delta(op, [&](const Delta& d) {
      if (d.type != kRemove && present.insert(d.id).second) list.push_back(d.id);
    });
  }
  if (cap != 0 && list.size() > cap) {
    // Unweighted ids first in list order, then weighted ones by weight.
    std::vector<size_t> order(list.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto weight_of = [&](size_t pos) -> std::optional<float> {
      auto it = weights.find(list[pos]);
      if (it == weights.end()) return std::nullopt;
      return it->second;
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const auto wa = weight_of(a), wb = weight_of(b);
      if (!wa || !wb) return !wa && wb;
      return *wa < *wb;
    });
    std::vector<bool> keep(list.size(), false);
    for (size_t i = 0; i < cap; ++i) keep[order[i]] = true;
    std::vector<uint64_t> kept;
    kept.reserve(cap);
    for (size_t i = 0; i < list.size(); ++i) {
      if (keep[i]) kept.push_back(list[i]);
    }
    list = std::move(kept);
  }
  return encode_neighbour_list(list);
}

EdgeMergeOperator::EdgeMergeOperator(uint64_t default_cap) : default_cap(default_cap) {}

EdgeMergeOperator::EdgeMergeOperator(FixedTag, uint64_t cap) : is_fixed(true), default_cap(cap) {}

std::shared_ptr<EdgeMergeOperator> EdgeMergeOperator::fixed(uint64_t cap) {
  return std::shared_ptr<EdgeMergeOperator>(new EdgeMergeOperator(FixedTag{}, cap));
}

std::optional<uint64_t> EdgeMergeOperator::cap_for(std::string_view key) const {
  if (is_fixed) {
    if (key.size() > 8 && (static_cast<uint8_t>(key[8]) == 35 || static_cast<uint8_t>(key[8]) == 36)) {
      return default_cap;
    }
    return std::nullopt;
  }
  if (key.empty()) return std::nullopt;
  const auto first = static_cast<uint8_t>(key[0]);
  if (first == kAdjacencyRole) return default_cap;
  if (first == kSubGraphMarker && key.size() > 5 && static_cast<uint8_t>(key[5]) == kAdjacencyRole) {
    const uint32_t family = (uint32_t{static_cast<uint8_t>(key[1])} << 24) |
                            (uint32_t{static_cast<uint8_t>(key[2])} << 16) |
                            (uint32_t{static_cast<uint8_t>(key[3])} << 8) | uint32_t{static_cast<uint8_t>(key[4])};
    std::shared_lock lock(caps_mutex);
    auto it = family_caps.find(family);
    return it == family_caps.end() ? default_cap : it->second;
  }
  return std::nullopt;
}

std::optional<std::string> EdgeMergeOperator::full_merge(std::string_view key, std::optional<std::string_view> base,
                                                         const std::vector<std::string>& operands) const {
  const auto cap = cap_for(key);
  if (!cap) {
    if (!base) return std::nullopt;
    return std::string(*base);
  }
  std::vector<std::string_view> oldest_first(operands.rbegin(), operands.rend());
  return fold_edge_deltas(base, oldest_first, *cap);
}

std::optional<std::string> EdgeMergeOperator::partial_merge(std::string_view key, std::string_view newer,
                                                            std::string_view older) const {
  if (!cap_for(key)) return std::nullopt;
  std::string out;
  out.reserve(older.size() + newer.size());
  out.append(older);
  out.append(newer);
  return out;
}

void EdgeMergeOperator::set_family_cap(uint32_t family, uint64_t cap) {
  if (is_fixed) return;
  std::unique_lock lock(caps_mutex);
  family_caps[family] = cap;
}

}  // namespace quorvane::engine::vector::graph
