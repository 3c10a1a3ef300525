#include "metadata/router/metadata_router.h"

#include <mutex>
#include <shared_mutex>

namespace quorvane::metadata::router {

using state::MetadataState;
using state::ShardInfo;
using state::ShardStatus;

std::optional<ShardInfo> MetadataRouter::shard_for_key_in(const MetadataState& s, std::string_view cf,
                                                          std::span<const uint8_t> key) {
  const auto& index = s.shard_range_index;
  // The first entry above (cf, key), then one step back: the greatest entry
  // at or below it.
  auto it = index.upper_bound({std::string(cf), state::Bytes(key.begin(), key.end())});
  if (it == index.begin()) return std::nullopt;
  --it;
  if (it->first.first != cf) return std::nullopt;
  auto shard = s.shards.find(it->second);
  if (shard == s.shards.end()) return std::nullopt;
  const ShardInfo& found = shard->second;
  if (found.status != ShardStatus::Normal) return std::nullopt;
  if (!state::key_in_range(key, found.start_key, found.end_key)) return std::nullopt;
  return found.clone();
}

std::vector<ShardInfo> MetadataRouter::shards_for_cf_in(const MetadataState& s, std::string_view cf) {
  std::vector<ShardInfo> out;
  const auto& index = s.shard_range_index;
  for (auto it = index.lower_bound({std::string(cf), state::Bytes{}}); it != index.end() && it->first.first == cf;
       ++it) {
    auto shard = s.shards.find(it->second);
    if (shard == s.shards.end() || shard->second.status != ShardStatus::Normal) continue;
    out.push_back(shard->second.clone());
  }
  return out;
}

std::optional<ShardInfo> MetadataRouter::shard_for_key(std::string_view cf, std::span<const uint8_t> key) const {
  std::shared_lock lock(registry->lock);
  return shard_for_key_in(registry->state, cf, key);
}

std::optional<ShardInfo> MetadataRouter::first_shard_for_cf(std::string_view cf) const {
  std::shared_lock lock(registry->lock);
  const MetadataState& s = registry->state;
  const ShardInfo* best = nullptr;
  const auto& index = s.shard_range_index;
  for (auto it = index.lower_bound({std::string(cf), state::Bytes{}}); it != index.end() && it->first.first == cf;
       ++it) {
    auto shard = s.shards.find(it->second);
    if (shard == s.shards.end() || shard->second.status != ShardStatus::Normal) continue;
    if (best == nullptr || shard->second.id < best->id) best = &shard->second;
  }
  if (best == nullptr) return std::nullopt;
  return best->clone();
}

std::vector<ShardInfo> MetadataRouter::shards_for_cf(std::string_view cf) const {
  std::shared_lock lock(registry->lock);
  return shards_for_cf_in(registry->state, cf);
}

}  // namespace quorvane::metadata::router
