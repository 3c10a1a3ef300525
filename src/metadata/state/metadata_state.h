// MetadataState: the replicated cluster registry.
//
// The state is changed only by MetadataState::apply_op, which every metadata
// Raft member and every client cache runs on the same operations in the same
// order; the result depends only on the state and the operation (apart from
// the apply-time timestamps `created_at` and the leader-change instants), so
// every replayer reaches the same registry.
//
// Maps are ordered (std::map): iteration, cascades, refusal texts and the
// written MessagePack form are therefore deterministic, and two equal states
// encode to identical bytes.
//
// Thread safety: none of its own. Writers (apply, snapshot install) hold the
// guarding lock exclusively, readers share it (see GuardedMetadataState).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "metadata/state/decode_error.h"
#include "metadata/state/metadata_op.h"
#include "metadata/state/records.h"

namespace quorvane::metadata::state {

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct LeaderChange {
  MonotonicInstant at;
  uint64_t shard_id = 0;
  uint64_t leader = 0;
};

// Bounds of the leader-change log.
inline constexpr size_t kLeaderChangeLogMax = 4096;
inline constexpr std::chrono::seconds kLeaderChangeLogWindow{600};

class MetadataState {
 public:
  // ---- the 18 encoded members, in declaration (encoded) order ----
  std::map<uint64_t, ShardInfo> shards;
  std::map<std::string, CfMetadata> column_families;
  std::map<uint32_t, std::string> cf_id_to_name;
  std::map<uint64_t, NodeInfo> nodes;
  uint64_t next_shard_id = 0;
  uint32_t next_cf_id = 0;
  std::map<std::string, uint32_t> reserved_cf_ids;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> shard_lineage;  // id -> (epoch, node)
  uint64_t registry_epoch = 0;
  std::map<std::string, NamespaceMeta> namespaces;
  std::map<std::pair<std::string, std::string>, DatabaseMeta> databases;
  std::map<std::string, VectorIndexMeta> vector_indexes;
  std::map<std::string, GraphIndexMeta> graph_indexes;
  std::map<std::pair<Uuid, std::string>, std::vector<AgentTeamGrant>> agent_team_grants;
  std::map<uint64_t, BranchMeta> branches;
  uint64_t next_branch_id = 0;
  std::map<uint64_t, WatchMeta> watches;
  uint64_t next_watch_id = 0;

  // ---- in memory only (never encoded; empty after a decode) ----
  // (cf, start_key) -> shard id, one entry per shard. Ordered by cf bytes,
  // then start key bytes, so a family's shards appear in key-range order.
  std::map<std::pair<std::string, Bytes>, uint64_t> shard_range_index;
  std::deque<LeaderChange> leader_change_log;  // oldest first
  std::map<uint64_t, MonotonicInstant> leader_changed_at;

  // The empty registry: every map empty, every counter 0 (what a decoder
  // starts from).
  MetadataState() = default;

  // The initial registry that a new metadata plane and a new client cache
  // start from: column families "cf_system" (id 0, type 0) and "cf_user"
  // (id 1, type 1), namespace "system" with its database "default",
  // next_shard_id 1, next_cf_id 256, next_branch_id 1, next_watch_id 1.
  static MetadataState initial();

  // Validates and applies one operation (consumed). Never fails: a refused
  // operation is a logged no-op. registry_epoch rises by one for every call,
  // nested cascade calls included. The caller holds the write lock.
  void apply_op(MetadataOp op);

  // ---- shard-map helpers ----

  // Replaces shard_range_index with one built from `shards`.
  void rebuild_shard_range_index();

  // The first shard (in `shards` order) of the candidate's cf, with another
  // id, whose range overlaps the candidate's.
  std::optional<uint64_t> shards_overlap(const ShardInfo& candidate) const;
  static bool shard_range_differs(const ShardInfo& a, const ShardInfo& b);

  // The next column-family id a proposer should use: the largest of
  // next_cf_id, every registered cf_id + 1 and every reserved id + 1, at
  // least 256 (saturating at the u32 maximum).
  uint32_t next_free_cf_id() const;

  // ---- encodings ----

  // Appends the state as one MessagePack value (records as maps keyed by
  // field name). Writing into memory does not fail.
  void serialize(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> serialize() const;

  // Reads one MessagePack value from the front of `data` (trailing bytes are
  // not examined). The in-memory members start empty: callers that install
  // the state call rebuild_shard_range_index.
  [[nodiscard]] static DecodeResult<MetadataState> deserialize(std::span<const uint8_t> data);

  // Reads the older fixed-width form (read only, never written).
  [[nodiscard]] static DecodeResult<MetadataState> decode_v1(std::span<const uint8_t> data);

  // Completes a registry just read from a snapshot file: adds the namespace
  // "system" and its database "default" when missing; gives every column
  // family with an empty namespace the (namespace, database) of cf_scope of
  // its name; sets every non-graph family's type from its namespace (System
  // in "system", Ordinary elsewhere); raises next_cf_id to one above the
  // largest registered cf_id (saturating at the u32 maximum; never lowered;
  // reserved ids do not count). Returns the resulting next_cf_id. Logs
  // nothing, never fails; the caller has the state to itself.
  uint32_t normalize_after_load();

  // Equality of the 18 encoded members (the in-memory members are derived or
  // process-local and are not compared).
  bool encoded_equal(const MetadataState& other) const;

 private:
  void record_leader_change(uint64_t shard_id, uint64_t leader);
  void ensure_voter_seed(ShardInfo& shard, std::string_view op_name);
  void raise_next_shard_id_past(uint64_t id);
  void raise_next_cf_id_past(uint32_t id);
  void insert_shard(ShardInfo shard);
  void remove_shard_range_entry(const ShardInfo& shard);

  void apply(op::CreateShard& o);
  void apply(op::DeleteShard& o);
  void apply(op::UpdateShardLeader& o);
  void apply(op::UpdateShardReplicas& o);
  void apply(op::DemoteShardReplicaToLearner& o);
  void apply(op::PromoteShardLearner& o);
  void apply(op::UpdateShardStatus& o);
  void apply(op::BatchUpdateShardStatus& o);
  void apply(op::SplitShard& o);
  void apply(op::MergeShard& o);
  void apply(op::RegisterNode& o);
  void apply(op::UnregisterNode& o);
  void apply(op::CreateNamespace& o);
  void apply(op::DropNamespace& o);
  void apply(op::CreateDatabase& o);
  void apply(op::DropDatabase& o);
  void apply(op::CreateColumnFamily& o);
  void apply(op::ReserveCfId& o);
  void apply(op::DropColumnFamily& o);
  void apply(op::CreateVectorIndex& o);
  void apply(op::UpdateVectorIndex& o);
  void apply(op::DropVectorIndex& o);
  void apply(op::CreateGraphIndex& o);
  void apply(op::CreateGraph& o);
  void apply(op::UpdateGraphIndex& o);
  void apply(op::DropGraphIndex& o);
  void apply(op::GrantAgentTeam& o);
  void apply(op::RevokeAgentTeam& o);
  void apply(op::CreateBranch& o);
  void apply(op::UpdateBranchStatus& o);
  void apply(op::DeleteBranch& o);
  void apply(op::RegisterWatch& o);
  void apply(op::UnregisterWatch& o);
};

// The (namespace, database) a column family belongs to, derived from its name:
// "cf_user" -> (default, default); "cf_agent_coord", "cf_system" -> (system,
// default); otherwise a leading "g:" or "t:" is dropped and the rest split as
// a scoped name.
std::pair<std::string, std::string> cf_scope(std::string_view cf_name);

// Whole seconds since the Unix epoch by the wall clock; 0 before the epoch.
uint64_t now_unix_secs();

// True when key lies in [start, end) (empty bounds unbounded).
bool key_in_range(std::span<const uint8_t> key, std::span<const uint8_t> start,
                  std::span<const uint8_t> end);

// The registry as the metadata plane and the client caches share it: one
// value behind a reader-writer lock. Readers take `lock` shared for their
// lookup and copy what they hand out; writers take it exclusively.
struct GuardedMetadataState {
  mutable std::shared_mutex lock;
  MetadataState state;
};
using SharedMetadataState = std::shared_ptr<GuardedMetadataState>;

}  // namespace quorvane::metadata::state
