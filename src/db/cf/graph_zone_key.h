// Graph storage keys as the vector passes read them.
//
//   without sub-graph: zone byte (selector + 1, 1..10) | payload
//   with sub-graph:    0xFE | sub-graph id u32 BE | zone byte | payload
//
// A vector key is a graph key of selector 1 whose payload is exactly the
// 8-byte big-endian node id.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::db::cf {

inline constexpr uint8_t kSubGraphKeyMarker = 0xFE;
inline constexpr uint8_t kVectorSelector = 1;

struct GraphZoneKey {
  uint8_t selector = 0;                 // 0..9
  std::optional<uint32_t> sub_graph;    // present for 0xFE keys
  std::string_view payload;             // views the key passed in
};

// Nothing for an empty key, a first byte of 0 or above 10 other than 0xFE, a
// 0xFE key shorter than 6 bytes, or a zone byte outside 1..10.
std::optional<GraphZoneKey> parse_graph_zone_key(std::string_view key);

struct VectorKey {
  std::optional<uint32_t> sub_graph;
  uint64_t node_id = 0;
  bool operator==(const VectorKey&) const = default;
};

// Nothing unless the key is a graph key of selector 1 with an 8-byte payload.
std::optional<VectorKey> parse_vector_key(std::string_view key);

}  // namespace quorvane::db::cf
