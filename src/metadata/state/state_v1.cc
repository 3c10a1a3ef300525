// Reader of the older fixed-width registry form (read only, never written).
//
// Values lie back to back, little-endian, fixed width; texts, byte strings,
// lists and maps carry a u64 count; options a tag byte (0 absent, 1 present);
// enumerations a u32 variant index; records their fields in declaration
// order, with no names and no defaults. Bytes after the last field are
// ignored.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "metadata/state/metadata_state.h"
#include "metadata/state/msgpack.h"
#include "util/type_traits.h"

namespace quorvane::metadata::state {
namespace {

constexpr size_t kReserveCapBytes = size_t{1} << 20;

class CompactReader {
 public:
  explicit CompactReader(std::span<const uint8_t> data) : data(data) {}

  DecodeResult<uint64_t> fixed(size_t width) {
    if (data.size() - pos < width) return eof();
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t{data[pos + i]} << (8 * i);
    pos += width;
    return v;
  }

  DecodeResult<std::span<const uint8_t>> take(uint64_t n) {
    if (data.size() - pos < n) return eof();
    auto s = data.subspan(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return s;
  }

  static std::unexpected<DecodeError> eof() { return std::unexpected(DecodeError{"unexpected end of input"}); }

  std::span<const uint8_t> data;
  size_t pos = 0;
};

template <class T>
DecodeResult<void> read(CompactReader& r, T& out);

template <class T>
size_t reserve_count(uint64_t declared) {
  return static_cast<size_t>(std::min<uint64_t>(declared, kReserveCapBytes / sizeof(T)));
}

template <class E>
DecodeResult<void> read_enum(CompactReader& r, E& out) {
  auto v = r.fixed(4);
  if (!v) return std::unexpected(v.error());
  if (*v >= EnumNames<E>::count) {
    return std::unexpected(mp::invalid_value(fmt::format("integer `{}`", *v),
                                             fmt::format("variant index 0 <= i < {}", EnumNames<E>::count)));
  }
  out = static_cast<E>(*v);
  return {};
}

template <class T>
DecodeResult<void> read_optional(CompactReader& r, std::optional<T>& out) {
  auto tag = r.fixed(1);
  if (!tag) return std::unexpected(tag.error());
  if (*tag == 0) {
    out.reset();
    return {};
  }
  if (*tag != 1) return std::unexpected(DecodeError{fmt::format("invalid tag {} for an optional value", *tag)});
  T v{};
  if (auto res = read(r, v); !res) return res;
  out = std::move(v);
  return {};
}

template <class T>
DecodeResult<void> read_vector(CompactReader& r, std::vector<T>& out) {
  auto n = r.fixed(8);
  if (!n) return std::unexpected(n.error());
  out.clear();
  out.reserve(reserve_count<T>(*n));
  for (uint64_t i = 0; i < *n; ++i) {
    T v{};
    if (auto res = read(r, v); !res) return res;
    out.push_back(std::move(v));
  }
  return {};
}

template <class K, class V>
DecodeResult<void> read_map(CompactReader& r, std::map<K, V>& out) {
  auto n = r.fixed(8);
  if (!n) return std::unexpected(n.error());
  out.clear();
  for (uint64_t i = 0; i < *n; ++i) {
    K k{};
    if (auto res = read(r, k); !res) return res;
    V v{};
    if (auto res = read(r, v); !res) return res;
    out.insert_or_assign(std::move(k), std::move(v));  // the last occurrence wins
  }
  return {};
}

template <class... F>
DecodeResult<void> read_all(CompactReader& r, F&... fields) {
  DecodeResult<void> res;
  (void)((res = read(r, fields), res.has_value()) && ...);
  return res;
}

using util::IsMap;
using util::IsOptional;
using util::IsPair;
using util::IsVector;

template <class T>
DecodeResult<void> read(CompactReader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    auto b = r.fixed(1);
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(DecodeError{fmt::format("invalid boolean {}", *b)});
    out = *b == 1;
    return {};
  } else if constexpr (std::is_same_v<T, float>) {
    auto v = r.fixed(4);
    if (!v) return std::unexpected(v.error());
    out = std::bit_cast<float>(static_cast<uint32_t>(*v));
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    auto v = r.fixed(sizeof(T));
    if (!v) return std::unexpected(v.error());
    out = static_cast<T>(*v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto n = r.fixed(8);
    if (!n) return std::unexpected(n.error());
    auto bytes = r.take(*n);  // the length is checked before anything is kept
    if (!bytes) return std::unexpected(bytes.error());
    if (!mp::check_utf8(*bytes).ok) return std::unexpected(DecodeError{"invalid UTF-8 in text"});
    out.assign(bytes->begin(), bytes->end());
    return {};
  } else if constexpr (std::is_same_v<T, Uuid>) {
    auto n = r.fixed(8);
    if (!n) return std::unexpected(n.error());
    if (*n != 16) {
      return std::unexpected(
          DecodeError{fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", *n)});
    }
    auto bytes = r.take(16);
    if (!bytes) return std::unexpected(bytes.error());
    std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    return read_enum(r, out);
  } else if constexpr (IsOptional<T>::value) {
    return read_optional(r, out);
  } else if constexpr (IsVector<T>::value) {
    return read_vector(r, out);
  } else if constexpr (IsMap<T>::value) {
    return read_map(r, out);
  } else if constexpr (IsPair<T>::value) {
    return read_all(r, out.first, out.second);
  } else if constexpr (std::is_same_v<T, CfOptions>) {
    return {};  // no fields, no bytes
  } else if constexpr (std::is_same_v<T, NamespaceOptions>) {
    return read_all(r, out.max_databases);
  } else if constexpr (std::is_same_v<T, DatabaseOptions>) {
    return read_all(r, out.max_vector_indexes);
  } else if constexpr (std::is_same_v<T, CfMetadata>) {
    return read_all(r, out.name, out.cf_id, out.options, out.created_at, out.cf_type, out.namespace_name,
                    out.database);
  } else if constexpr (std::is_same_v<T, NamespaceMeta>) {
    return read_all(r, out.name, out.tenant_id, out.options, out.created_at);
  } else if constexpr (std::is_same_v<T, DatabaseMeta>) {
    return read_all(r, out.namespace_name, out.name, out.options, out.created_at);
  } else if constexpr (std::is_same_v<T, ShardInfo>) {
    return read_all(r, out.id, out.cf, out.start_key, out.end_key, out.leader_node, out.replicas,
                    out.learners, out.status, out.epoch);
  } else if constexpr (std::is_same_v<T, NodeInfo>) {
    return read_all(r, out.node_id, out.data_addr, out.raft_addr);
  } else if constexpr (std::is_same_v<T, AgentTeamGrant>) {
    return read_all(r, out.agent_id, out.team_id, out.tenant_id, out.granted_at, out.granted_by,
                    out.revoked_at);
  } else if constexpr (std::is_same_v<T, BranchMeta>) {
    return read_all(r, out.id, out.parent_id, out.parent_snapshot_seq, out.created_at, out.status,
                    out.label, out.owner);
  } else if constexpr (std::is_same_v<T, VectorIndexMeta>) {
    return read_all(r, out.index_name, out.node_ids, out.index_type, out.dim, out.coarse_centroids,
                    out.centroid_node_assignments, out.nprobe_coarse, out.pre_centroid_vectors_unmigrated,
                    out.model_tag, out.unified_graph);
  } else if constexpr (std::is_same_v<T, GraphIndexMeta>) {
    return read_all(r, out.index_name, out.node_ids, out.index_type, out.dim, out.m_max0,
                    out.coarse_centroids, out.centroid_to_node, out.nprobe, out.partitions,
                    out.distributed, out.cf_ids, out.metric, out.model_tag,
                    out.default_decay_half_life_ms, out.quantizer, out.shared_sub);
  } else if constexpr (std::is_same_v<T, WatchMeta>) {
    return read_all(r, out.watch_id, out.agent_id, out.kind, out.cf, out.target, out.target_shards);
  } else {
    static_assert(std::is_same_v<T, MetadataState>);
    return read_all(r, out.shards, out.column_families, out.cf_id_to_name, out.nodes, out.next_shard_id,
                    out.next_cf_id, out.reserved_cf_ids, out.shard_lineage, out.registry_epoch,
                    out.namespaces, out.databases, out.vector_indexes, out.graph_indexes,
                    out.agent_team_grants, out.branches, out.next_branch_id, out.watches,
                    out.next_watch_id);
  }
}

}  // namespace

DecodeResult<MetadataState> MetadataState::decode_v1(std::span<const uint8_t> data) {
  CompactReader r(data);
  MetadataState state;
  if (auto res = read(r, state); !res) return std::unexpected(res.error());
  return state;
}

}  // namespace quorvane::metadata::state
