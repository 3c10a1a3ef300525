// Splitting a graph's write batch by owning shard.
//
// A graph's key-value writes arrive as one batch addressed to the graph's
// logical column-family id; its rows live in the physical column family
// "g:<graph>" split over shards by key range. route_graph_write_batch checks
// every entry, names the physical family and asks one consistent view of
// the cached cluster registry which shard owns each key.
//
// The call is all or nothing: any rejected entry fails the whole call with
// InvalidArgument and no group is returned, so a caller never sends part of
// a batch believing it was all of it. It has no side effects; a caller may
// retry after refreshing its registry (a missing shard usually means the
// cached routing table lags).
//
// Thread safety: holds the registry's read lock for the whole routing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db_types.h"
#include "metadata/state/metadata_state.h"

namespace quorvane::db::cf {

// The name without a partition suffix (0x1E, "part", a decimal u32 at the
// end of the name); nothing when there is none.
std::optional<std::string> strip_partition_suffix(std::string_view name);

// "g:" and the graph name, or, when use_logical_name is set and the name
// carries a partition suffix, the name without it.
std::string format_graph_cf_name(std::string_view graph_name, bool use_logical_name);

struct GraphDescriptor {
  ColumnFamilyId logical_cf_id = 0;
  // Name the physical family after the graph's logical name, so that every
  // partition of a partitioned graph routes through one family.
  bool use_logical_name = false;
};

enum class RoutedWriteKind : uint32_t { Put = 0, Delete = 1, Merge = 2 };

struct RoutedGraphWrite {
  std::string cf_name;
  std::string key;
  std::string value;       // empty for a delete
  uint64_t expire_at = 0;  // Unix ms, 0 = none; 0 for a delete
  RoutedWriteKind kind = RoutedWriteKind::Put;
  bool operator==(const RoutedGraphWrite&) const = default;
};

using RoutedGraphWrites = std::unordered_map<uint64_t, std::vector<RoutedGraphWrite>>;

// The entries of `entries` (the batch's entry encoding) grouped by owning
// shard id, each list in batch order. Errors (InvalidArgument), the first
// offending entry deciding:
//   "graph '{}' batch is malformed"  an unknown op byte, a
//       condition that does not decode, or a field running past the end
//       (the whole batch is checked before anything is routed)
//   "graph '{}' batch references unknown logical cf_id={}"
//   "conditional writes are not supported for graph column families"
//   "no shard for graph '{}' cf '{}' key={}"  (key as [107, 49])
[[nodiscard]] DbResult<RoutedGraphWrites> route_graph_write_batch(const metadata::state::GuardedMetadataState& registry,
                                                                  std::string_view graph_name,
                                                                  const GraphDescriptor& descriptor,
                                                                  std::string_view entries);

}  // namespace quorvane::db::cf
