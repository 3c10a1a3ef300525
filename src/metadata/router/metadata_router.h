// MetadataRouter: which shard of a column family serves a key.
//
// A read-only view over a shared registry (the metadata plane's own, or a
// client's cached copy). Only shards whose status is Normal are ever
// returned: a splitting, merging, migrating or recovering shard is invisible
// to routing. Results are deep copies taken under the registry's read lock,
// so nothing returned refers into the registry.
//
// Thread safety: any number of threads may route at once; each call holds
// the read lock only for its lookup and copies. Copies of the router share
// the registry.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "metadata/state/metadata_state.h"

namespace quorvane::metadata::router {

class MetadataRouter {
 public:
  explicit MetadataRouter(state::SharedMetadataState registry) : registry(std::move(registry)) {}

  // The Normal shard whose range holds `key`: the index entry with the
  // greatest (cf, start_key) not above (cf, key) decides; no other entry is
  // tried.
  std::optional<state::ShardInfo> shard_for_key(std::string_view cf, std::span<const uint8_t> key) const;

  // The Normal shard of `cf` with the smallest id (the lowest start key on a
  // tie), or none.
  std::optional<state::ShardInfo> first_shard_for_cf(std::string_view cf) const;

  // Every Normal shard of `cf`, in ascending start-key order.
  std::vector<state::ShardInfo> shards_for_cf(std::string_view cf) const;

  // The same lookups on a state the caller has already locked.
  static std::optional<state::ShardInfo> shard_for_key_in(const state::MetadataState& s, std::string_view cf,
                                                          std::span<const uint8_t> key);
  static std::vector<state::ShardInfo> shards_for_cf_in(const state::MetadataState& s, std::string_view cf);

 private:
  state::SharedMetadataState registry;
};

}  // namespace quorvane::metadata::router
