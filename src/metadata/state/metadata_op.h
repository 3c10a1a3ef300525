// MetadataOp: the one unit of change of the cluster registry.
//
// 33 variants in a fixed order; the order gives the variant index wherever an
// encoding uses one and the order in which error texts list the names. A
// variant either carries one record (CreateShard, RegisterNode, ...) or named
// fields, declared here in their encoded order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "metadata/state/records.h"

namespace quorvane::metadata::state::op {

struct CreateShard { ShardInfo shard; bool operator==(const CreateShard&) const = default; };
struct DeleteShard { uint64_t shard_id = 0; bool operator==(const DeleteShard&) const = default; };
struct UpdateShardLeader {
  uint64_t shard_id = 0;
  uint64_t leader = 0;
  LeaderUpdateOrigin origin = LeaderUpdateOrigin::Observation;
  uint64_t proposed_at_ms = 0;
  bool operator==(const UpdateShardLeader&) const = default;
};
struct UpdateShardReplicas {
  uint64_t shard_id = 0;
  std::vector<uint64_t> replicas;
  bool operator==(const UpdateShardReplicas&) const = default;
};
struct DemoteShardReplicaToLearner {
  uint64_t shard_id = 0;
  uint64_t node_id = 0;
  bool operator==(const DemoteShardReplicaToLearner&) const = default;
};
struct PromoteShardLearner {
  uint64_t shard_id = 0;
  uint64_t node_id = 0;
  bool operator==(const PromoteShardLearner&) const = default;
};
struct UpdateShardStatus {
  uint64_t shard_id = 0;
  ShardStatus status = ShardStatus::Normal;
  bool operator==(const UpdateShardStatus&) const = default;
};
struct BatchUpdateShardStatus {
  std::vector<std::pair<uint64_t, ShardStatus>> updates;
  bool operator==(const BatchUpdateShardStatus&) const = default;
};
struct SplitShard {
  uint64_t shard_id = 0;
  Bytes split_key;
  uint64_t new_shard_id = 0;
  bool operator==(const SplitShard&) const = default;
};
struct MergeShard {
  uint64_t left_id = 0;
  uint64_t right_id = 0;
  uint64_t new_shard_id = 0;
  bool operator==(const MergeShard&) const = default;
};
struct RegisterNode { NodeInfo node; bool operator==(const RegisterNode&) const = default; };
struct UnregisterNode { uint64_t node_id = 0; bool operator==(const UnregisterNode&) const = default; };
struct CreateNamespace {
  std::string name;
  Uuid tenant_id;
  NamespaceOptions options;
  bool operator==(const CreateNamespace&) const = default;
};
struct DropNamespace { std::string name; bool operator==(const DropNamespace&) const = default; };
struct CreateDatabase {
  std::string namespace_name;
  std::string name;
  DatabaseOptions options;
  bool operator==(const CreateDatabase&) const = default;
};
struct DropDatabase {
  std::string namespace_name;
  std::string name;
  bool operator==(const DropDatabase&) const = default;
};
struct CreateColumnFamily {
  std::string name;
  uint32_t cf_id = 0;
  CfOptions options;
  uint8_t cf_type = kCfTypeOrdinary;
  bool operator==(const CreateColumnFamily&) const = default;
};
struct ReserveCfId {
  std::string name;
  uint32_t cf_id = 0;
  bool operator==(const ReserveCfId&) const = default;
};
struct DropColumnFamily { std::string name; bool operator==(const DropColumnFamily&) const = default; };
struct CreateVectorIndex { VectorIndexMeta index; bool operator==(const CreateVectorIndex&) const = default; };
struct UpdateVectorIndex { VectorIndexMeta index; bool operator==(const UpdateVectorIndex&) const = default; };
struct DropVectorIndex { std::string index_name; bool operator==(const DropVectorIndex&) const = default; };
struct CreateGraphIndex { GraphIndexMeta index; bool operator==(const CreateGraphIndex&) const = default; };
struct CreateGraph {
  std::string cf_name;
  uint32_t cf_id = 0;
  uint8_t cf_type = 0;
  ShardInfo shard;
  std::optional<GraphIndexMeta> graph_index;
  bool operator==(const CreateGraph&) const = default;
};
struct UpdateGraphIndex { GraphIndexMeta index; bool operator==(const UpdateGraphIndex&) const = default; };
struct DropGraphIndex { std::string index_name; bool operator==(const DropGraphIndex&) const = default; };
struct GrantAgentTeam { AgentTeamGrant grant; bool operator==(const GrantAgentTeam&) const = default; };
struct RevokeAgentTeam {
  std::string agent_id;
  std::string team_id;
  Uuid tenant_id;
  uint64_t revoked_at = 0;
  bool operator==(const RevokeAgentTeam&) const = default;
};
struct CreateBranch { BranchMeta branch; bool operator==(const CreateBranch&) const = default; };
struct UpdateBranchStatus {
  uint64_t branch_id = 0;
  BranchStatus status = BranchStatus::Active;
  bool operator==(const UpdateBranchStatus&) const = default;
};
struct DeleteBranch { uint64_t branch_id = 0; bool operator==(const DeleteBranch&) const = default; };
struct RegisterWatch { WatchMeta watch; bool operator==(const RegisterWatch&) const = default; };
struct UnregisterWatch { uint64_t watch_id = 0; bool operator==(const UnregisterWatch&) const = default; };

}  // namespace quorvane::metadata::state::op

namespace quorvane::metadata::state {

using MetadataOpVariant = std::variant<
    op::CreateShard, op::DeleteShard, op::UpdateShardLeader, op::UpdateShardReplicas,
    op::DemoteShardReplicaToLearner, op::PromoteShardLearner, op::UpdateShardStatus,
    op::BatchUpdateShardStatus, op::SplitShard, op::MergeShard, op::RegisterNode, op::UnregisterNode,
    op::CreateNamespace, op::DropNamespace, op::CreateDatabase, op::DropDatabase,
    op::CreateColumnFamily, op::ReserveCfId, op::DropColumnFamily, op::CreateVectorIndex,
    op::UpdateVectorIndex, op::DropVectorIndex, op::CreateGraphIndex, op::CreateGraph,
    op::UpdateGraphIndex, op::DropGraphIndex, op::GrantAgentTeam, op::RevokeAgentTeam,
    op::CreateBranch, op::UpdateBranchStatus, op::DeleteBranch, op::RegisterWatch,
    op::UnregisterWatch>;

inline constexpr std::array<std::string_view, 33> kMetadataOpNames = {
    "CreateShard",        "DeleteShard",       "UpdateShardLeader",  "UpdateShardReplicas",
    "DemoteShardReplicaToLearner", "PromoteShardLearner", "UpdateShardStatus",
    "BatchUpdateShardStatus", "SplitShard",    "MergeShard",         "RegisterNode",
    "UnregisterNode",     "CreateNamespace",   "DropNamespace",      "CreateDatabase",
    "DropDatabase",       "CreateColumnFamily", "ReserveCfId",       "DropColumnFamily",
    "CreateVectorIndex",  "UpdateVectorIndex", "DropVectorIndex",    "CreateGraphIndex",
    "CreateGraph",        "UpdateGraphIndex",  "DropGraphIndex",     "GrantAgentTeam",
    "RevokeAgentTeam",    "CreateBranch",      "UpdateBranchStatus", "DeleteBranch",
    "RegisterWatch",      "UnregisterWatch"};
static_assert(std::variant_size_v<MetadataOpVariant> == kMetadataOpNames.size());

// A registry operation. Copies are deep.
struct MetadataOp {
  MetadataOpVariant value;

  MetadataOp() = default;
  template <class T>
    requires std::is_constructible_v<MetadataOpVariant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, MetadataOp>)
  MetadataOp(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  size_t index() const { return value.index(); }
  std::string_view name() const { return kMetadataOpNames[value.index()]; }
  MetadataOp clone() const { return *this; }
  bool operator==(const MetadataOp&) const = default;
};

}  // namespace quorvane::metadata::state
