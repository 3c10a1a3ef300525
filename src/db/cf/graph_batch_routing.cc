#include "db/cf/graph_batch_routing.h"

#include <mutex>
#include <shared_mutex>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/batch/write_batch.h"
#include "metadata/router/metadata_router.h"

namespace quorvane::db::cf {
namespace {

using engine::batch::WriteBatch;
using engine::batch::WriteBatchOp;

constexpr std::string_view kPartitionMarker = "\x1e" "part";

std::string key_as_byte_list(std::string_view key) {
  std::vector<unsigned> bytes;
  bytes.reserve(key.size());
  for (char c : key) bytes.push_back(static_cast<uint8_t>(c));
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

}  // namespace

std::optional<std::string> strip_partition_suffix(std::string_view name) {
  const size_t at = name.rfind(kPartitionMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(at + kPartitionMarker.size());
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return std::string(name.substr(0, at));
}

std::string format_graph_cf_name(std::string_view graph_name, bool use_logical_name) {
  if (use_logical_name) {
    if (auto logical = strip_partition_suffix(graph_name)) return "g:" + *logical;
  }
  return "g:" + std::string(graph_name);
}

DbResult<RoutedGraphWrites> route_graph_write_batch(const metadata::state::GuardedMetadataState& registry,
                                                    std::string_view graph_name, const GraphDescriptor& descriptor,
                                                    std::string_view entries) {
  // The batch comes from the network: check its whole structure first, so a
  // damaged tail rejects the call before anything is routed.
  auto batch = WriteBatch::decode_wal_entries(entries);
  if (!batch) {
    return std::unexpected(DbError::invalid_argument(fmt::format("graph '{}' batch is malformed", graph_name)));
  }
  const std::string cf_name = format_graph_cf_name(graph_name, descriptor.use_logical_name);

  std::shared_lock snapshot(registry.lock);
  RoutedGraphWrites routed;
  auto it = batch->iter();
  while (auto e = it.next()) {
    if (e->cf_id != descriptor.logical_cf_id) {
      return std::unexpected(DbError::invalid_argument(
          fmt::format("graph '{}' batch references unknown logical cf_id={}", graph_name, e->cf_id)));
    }
    if (e->op == WriteBatchOp::COND_PUT || e->op == WriteBatchOp::COND_DELETE) {
      return std::unexpected(
          DbError::invalid_argument("conditional writes are not supported for graph column families"));
    }
    const std::span<const uint8_t> key_bytes(reinterpret_cast<const uint8_t*>(e->key.data()), e->key.size());
    auto owner = metadata::router::MetadataRouter::shard_for_key_in(registry.state, cf_name, key_bytes);
    if (!owner) {
      return std::unexpected(DbError::invalid_argument(fmt::format(
          "no shard for graph '{}' cf '{}' key={}", graph_name, cf_name, key_as_byte_list(e->key))));
    }
    RoutedGraphWrite w{cf_name, std::string(e->key), {}, 0, RoutedWriteKind::Delete};
    if (e->op == WriteBatchOp::PUT || e->op == WriteBatchOp::MERGE) {
      w.kind = e->op == WriteBatchOp::PUT ? RoutedWriteKind::Put : RoutedWriteKind::Merge;
      w.value = std::string(e->value);
      w.expire_at = e->expire_at;
    }
    routed[owner->id].push_back(std::move(w));
  }
  return routed;
}

}  // namespace quorvane::db::cf
