#include "db/flush/graph_rows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "db/db_types.h"

namespace quorvane::db::flush {
namespace {

using engine::ValueType;

constexpr uint8_t kSubIndexMarker = 0xFE;
constexpr uint8_t kAdjacencyRole = 1;
constexpr uint8_t kListRole = 3;
constexpr uint8_t kNodeTombstoneRole = 6;

bool valid_role(uint8_t r) { return r >= 1 && r <= 10; }

uint64_t read_be64(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

struct AdjacencyRow {
  std::optional<std::string> base;
  std::vector<std::string> operands;  // newest first
  bool done = false;
};

// Operands fold onto the base with the merge operator's full merge, also
// when no base lies below them (never written, or deleted).
std::optional<std::string> resolve(const MergeOperator& merge, std::string_view key, const AdjacencyRow& row) {
  if (row.operands.empty()) return row.base;
  std::optional<std::string_view> base;
  if (row.base) base = *row.base;
  return merge.full_merge(key, base, row.operands);
}

std::string optional_len(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", v->size()) : std::string("None");
}

}  // namespace

std::optional<ParsedGraphKey> parse_graph_key(std::string_view key) {
  if (key.empty()) return std::nullopt;
  const auto first = static_cast<uint8_t>(key[0]);
  if (first == kSubIndexMarker) {
    if (key.size() < 6) return std::nullopt;
    const auto role = static_cast<uint8_t>(key[5]);
    if (!valid_role(role)) return std::nullopt;
    const uint32_t sub = (uint32_t{static_cast<uint8_t>(key[1])} << 24) |
                         (uint32_t{static_cast<uint8_t>(key[2])} << 16) |
                         (uint32_t{static_cast<uint8_t>(key[3])} << 8) | uint32_t{static_cast<uint8_t>(key[4])};
    return ParsedGraphKey{IndexGroup{true, sub}, role, key.substr(6)};
  }
  if (!valid_role(first)) return std::nullopt;
  return ParsedGraphKey{IndexGroup{}, first, key.substr(1)};
}

GraphRows collect_graph_rows(std::span<const engine::mem::MemTablePtr> newest_first, const MergeOperator* merge) {
  GraphRows rows;
  std::map<std::string, AdjacencyRow> adjacency;
  // One row per key reaches a graph table: the first version met is the
  // newest, and a newest Delete drops the key (older versions stay out).
  std::set<std::string, std::less<>> decided;
  auto take_newest = [&](IndexGroup group, uint8_t bucket, std::string_view key, std::string_view payload,
                         ValueType type, std::string_view value) {
    if (!decided.emplace(key).second) return;
    if (type == ValueType::Delete) return;
    rows.buckets[group][bucket].emplace_back(std::string(payload), std::string(value));
  };
  for (const auto& m : newest_first) {
    for (const engine::mem::SkipNode* n = m->first(); n != nullptr; n = n->next(0)) {
      const std::string_view key = n->user_key();
      auto parsed = parse_graph_key(key);
      if (!parsed) continue;
      const auto type = static_cast<ValueType>(n->value_type);
      const std::string_view value = n->value_bytes();
      switch (parsed->role) {
        case kAdjacencyRole:
          if (merge != nullptr) {
            auto& row = adjacency[std::string(key)];
            if (row.done) break;
            if (type == ValueType::Put) {
              row.base = std::string(value);
              row.done = true;
            } else if (type == ValueType::Delete) {
              row.base.reset();
              row.done = true;
            } else if (type == ValueType::Merge) {
              row.operands.emplace_back(value.size() >= 8 ? value.substr(8) : value);
            }
            break;
          }
          take_newest(parsed->group, 0, key, parsed->payload, type, value);
          break;
        case kListRole:
          take_newest(parsed->group, 2, key, parsed->payload, type, value);
          break;
        case kNodeTombstoneRole: {
          if (parsed->payload.size() != 8) break;
          auto [it, inserted] = rows.kv_rows.try_emplace(std::string(key));
          if (!inserted) break;
          if (type == ValueType::Delete) {
            rows.deleted.push_back(DeletedNode{parsed->group, read_be64(parsed->payload)});
            it->second = GraphKvRow{ValueType::Delete, std::string()};
          } else {
            it->second = GraphKvRow{ValueType::Put, std::string(value)};
          }
          break;
        }
        default:
          rows.kv_rows.try_emplace(std::string(key), GraphKvRow{type, std::string(value)});
          break;
      }
    }
  }
  for (auto& [key, row] : adjacency) {
    auto resolved = resolve(*merge, key, row);
    if (std::getenv("QUORVANE_DEBUG_ADJ_FLUSH") != nullptr) {
      auto line = fmt::format("ADJDBG base_len={} ops={} resolved_len={}\n", optional_len(row.base),
                              row.operands.size(), optional_len(resolved));
      std::fputs(line.c_str(), stderr);
    }
    if (!resolved) continue;
    auto parsed = parse_graph_key(key);
    rows.buckets[parsed->group][0].emplace_back(std::string(parsed->payload), std::move(*resolved));
  }
  std::sort(rows.deleted.begin(), rows.deleted.end());
  rows.deleted.erase(std::unique(rows.deleted.begin(), rows.deleted.end()), rows.deleted.end());
  return rows;
}

}  // namespace quorvane::db::flush
