#include "db/cf/graph_zone_key.h"


namespace quorvane::db::cf {
namespace {

constexpr uint8_t kMaxZoneByte = 10;
constexpr size_t kSubGraphHeaderBytes = 6;  // marker, id, zone byte

bool valid_zone_byte(uint8_t b) { return b >= 1 && b <= kMaxZoneByte; }

}  // namespace

std::optional<GraphZoneKey> parse_graph_zone_key(std::string_view key) {
  if (key.empty()) return std::nullopt;
  const auto first = static_cast<uint8_t>(key[0]);
  if (first == kSubGraphKeyMarker) {
    if (key.size() < kSubGraphHeaderBytes) return std::nullopt;
    const auto zone = static_cast<uint8_t>(key[5]);
    if (!valid_zone_byte(zone)) return std::nullopt;
    const uint32_t sub = (uint32_t{static_cast<uint8_t>(key[1])} << 24) |
                         (uint32_t{static_cast<uint8_t>(key[2])} << 16) |
                         (uint32_t{static_cast<uint8_t>(key[3])} << 8) | uint32_t{static_cast<uint8_t>(key[4])};
    return GraphZoneKey{static_cast<uint8_t>(zone - 1), sub, key.substr(kSubGraphHeaderBytes)};
  }
  if (!valid_zone_byte(first)) return std::nullopt;
  return GraphZoneKey{static_cast<uint8_t>(first - 1), std::nullopt, key.substr(1)};
}

std::optional<VectorKey> parse_vector_key(std::string_view key) {
  auto parsed = parse_graph_zone_key(key);
  if (!parsed || parsed->selector != kVectorSelector || parsed->payload.size() != 8) return std::nullopt;
  uint64_t id = 0;
  for (char c : parsed->payload) id = (id << 8) | static_cast<uint8_t>(c);
  return VectorKey{parsed->sub_graph, id};
}

}  // namespace quorvane::db::cf
