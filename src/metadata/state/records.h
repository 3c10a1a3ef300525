// The records of the cluster registry.
//
// Every record is a plain value that owns its texts, byte strings and lists;
// copies are deep. The declaration order of each record's fields is part of
// its encoded forms (MessagePack, JSON and the older fixed-width form): it is
// the order in which fields are written, their position in the array forms and
// their numeric key in the MessagePack map form. Default member values are the
// values every reader supplies for a field that a record may lack.
//
// `namespace` is a C++ keyword, so the fields of that name are spelled
// `namespace_name` in code; their encoded name stays "namespace".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::metadata::state {

using Bytes = std::vector<uint8_t>;

// A UUID as its 16 bytes in the standard (RFC 4122) order.
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // The 36-character lower-case hyphenated form.
  std::string to_string() const;
  auto operator<=>(const Uuid&) const = default;
};

// ---- enumerations (unit variants; the numeric value is the variant index) ----

enum class ShardStatus : uint8_t { Normal = 0, Splitting, Merging, Migrating, Recovering };
enum class BranchStatus : uint8_t { Active = 0, Merged, Discarded };
enum class VectorIndexType : uint8_t {
  Hnsw = 0,
  PqHnsw,
  SqHnsw,
  IvfPq,
  IvfSq,
  SpfreshIvfPq,
  SpfreshLsmPq,
  DiskAnn,
  MultiVector,
};
enum class GraphIndexType : uint8_t { DiskHnsw = 0, Temporal, HnswTemporal, SpFreshIndexLsm };
enum class DistanceMetric : uint8_t { L2 = 0, Cosine, InnerProduct };
// Why an UpdateShardLeader was proposed; carried, not used by the registry.
enum class LeaderUpdateOrigin : uint8_t { Observation = 0, Directive };

// Names and count of an enumeration, in declaration order.
template <class E>
struct EnumNames;

#define QV_METADATA_ENUM_NAMES(E, ...)                                 \
  template <>                                                          \
  struct EnumNames<E> {                                                \
    static constexpr std::string_view type_name = #E;                  \
    static constexpr std::string_view names[] = {__VA_ARGS__};          \
    static constexpr size_t count = sizeof(names) / sizeof(names[0]);  \
  };

QV_METADATA_ENUM_NAMES(ShardStatus, "Normal", "Splitting", "Merging", "Migrating", "Recovering")
QV_METADATA_ENUM_NAMES(BranchStatus, "Active", "Merged", "Discarded")
QV_METADATA_ENUM_NAMES(VectorIndexType, "Hnsw", "PqHnsw", "SqHnsw", "IvfPq", "IvfSq", "SpfreshIvfPq",
                       "SpfreshLsmPq", "DiskAnn", "MultiVector")
QV_METADATA_ENUM_NAMES(GraphIndexType, "DiskHnsw", "Temporal", "HnswTemporal", "SpFreshIndexLsm")
QV_METADATA_ENUM_NAMES(DistanceMetric, "L2", "Cosine", "InnerProduct")
QV_METADATA_ENUM_NAMES(LeaderUpdateOrigin, "Observation", "Directive")
#undef QV_METADATA_ENUM_NAMES

template <class E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<size_t>(value)];
}

// The variant whose name equals `name` exactly (case-sensitive).
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (size_t i = 0; i < EnumNames<E>::count; ++i) {
    if (EnumNames<E>::names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---- column-family, namespace and database records ----

// Column-family kinds stored in `CfMetadata::cf_type`.
inline constexpr uint8_t kCfTypeSystem = 0;
inline constexpr uint8_t kCfTypeOrdinary = 1;
inline constexpr uint8_t kCfTypeGraph = 2;

struct CfOptions {
  bool operator==(const CfOptions&) const = default;
};

struct CfMetadata {
  std::string name;
  uint32_t cf_id = 0;
  CfOptions options;
  uint64_t created_at = 0;  // whole Unix seconds, stamped at apply time
  uint8_t cf_type = kCfTypeOrdinary;
  std::string namespace_name;
  std::string database;
  bool operator==(const CfMetadata&) const = default;
};

struct NamespaceOptions {
  uint32_t max_databases = 0;
  bool operator==(const NamespaceOptions&) const = default;
};

struct NamespaceMeta {
  std::string name;
  Uuid tenant_id;
  NamespaceOptions options;
  uint64_t created_at = 0;  // whole Unix seconds
  bool operator==(const NamespaceMeta&) const = default;
};

struct DatabaseOptions {
  uint32_t max_vector_indexes = 0;
  bool operator==(const DatabaseOptions&) const = default;
};

struct DatabaseMeta {
  std::string namespace_name;
  std::string name;
  DatabaseOptions options;
  uint64_t created_at = 0;  // whole Unix seconds
  bool operator==(const DatabaseMeta&) const = default;
};

// ---- shard, node, team-grant and branch records ----

// One shard of a column family: keys k with start_key <= k < end_key (bytes
// compared unsigned, a proper prefix first); an empty bound is unbounded.
struct ShardInfo {
  uint64_t id = 0;
  std::string cf;
  Bytes start_key;
  Bytes end_key;
  uint64_t leader_node = 0;  // 0: no leader recorded
  std::vector<uint64_t> replicas;
  std::vector<uint64_t> learners;  // the members of `replicas` that do not vote
  ShardStatus status = ShardStatus::Normal;
  uint64_t epoch = 0;

  // A deep copy (the type is a plain value; named for the callers that hand a
  // shard out of the locked registry).
  ShardInfo clone() const { return *this; }
  bool operator==(const ShardInfo&) const = default;
};

struct NodeInfo {
  uint64_t node_id = 0;
  std::string data_addr;  // host:port, no scheme
  std::string raft_addr;
  bool operator==(const NodeInfo&) const = default;
};

struct AgentTeamGrant {
  std::string agent_id;
  std::string team_id;
  Uuid tenant_id;
  uint64_t granted_at = 0;  // Unix milliseconds
  Uuid granted_by;
  std::optional<uint64_t> revoked_at;  // Unix milliseconds; absent while in force
  bool operator==(const AgentTeamGrant&) const = default;
};

struct BranchMeta {
  uint64_t id = 0;
  uint64_t parent_id = 0;
  uint64_t parent_snapshot_seq = 0;
  uint64_t created_at = 0;  // Unix milliseconds
  BranchStatus status = BranchStatus::Active;
  std::string label;
  std::string owner;
  bool operator==(const BranchMeta&) const = default;
};

// ---- vector-index, graph-index and watch records ----

struct VectorIndexMeta {
  std::string index_name;
  std::vector<uint64_t> node_ids;
  VectorIndexType index_type = VectorIndexType::Hnsw;
  uint32_t dim = 0;
  std::vector<float> coarse_centroids;  // flat: centroid i at [i*dim, i*dim+dim)
  std::vector<uint64_t> centroid_node_assignments;
  uint32_t nprobe_coarse = 1;
  bool pre_centroid_vectors_unmigrated = false;
  std::string model_tag;
  std::string unified_graph;

  VectorIndexMeta clone() const { return *this; }
  bool operator==(const VectorIndexMeta&) const = default;
};

struct GraphIndexMeta {
  std::string index_name;
  std::vector<uint64_t> node_ids;
  GraphIndexType index_type = GraphIndexType::SpFreshIndexLsm;
  uint32_t dim = 0;
  uint16_t m_max0 = 32;
  std::vector<float> coarse_centroids;
  std::vector<uint64_t> centroid_to_node;
  uint32_t nprobe = 2;
  uint32_t partitions = 0;
  bool distributed = false;
  std::vector<uint32_t> cf_ids;
  std::optional<DistanceMetric> metric;
  std::string model_tag;
  uint64_t default_decay_half_life_ms = 0;
  std::string quantizer;
  std::optional<uint32_t> shared_sub;

  GraphIndexMeta clone() const { return *this; }
  bool operator==(const GraphIndexMeta&) const = default;
};

// Name of partition k of a partitioned graph index: name, 0x1E, "part", k.
std::string graph_partition_name(std::string_view index_name, uint32_t partition);

struct WatchMeta {
  uint64_t watch_id = 0;
  std::string agent_id;
  std::string kind;
  uint32_t cf = 0;  // column-family id
  Bytes target;
  std::vector<uint64_t> target_shards;
  bool operator==(const WatchMeta&) const = default;
};

}  // namespace quorvane::metadata::state
