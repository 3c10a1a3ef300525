// MetadataManager: the metadata plane's service object. A bundle of shared
// handles — the metadata Raft node, the live registry (written only by
// MetadataStateMachine), the shard-event sender, the node heartbeats and the
// replica top-up flag — so every copy sees the same node, registry and
// tables. The metadata services are built on it.
//
// Proposals: propose_op writes the operation as JSON and hands it to the
// Raft node; success means the entry was committed and handed to the
// registry's apply_op, not that the registry accepted it. The only guard is
// on UpdateShardLeader: pointing a shard's leadership at a node that has not
// been heard from for longer than QUORVANE_NODE_LIVENESS_TTL_SECS (default
// 180, read at every use) is refused without a proposal.
//
// Replica top-up: ensure_replica_topup starts, at most one at a time, a task
// that widens under-replicated Normal shards one proposal at a time with
// live nodes, up to replication_factor, pausing
// QUORVANE_REPLICA_TOPUP_INTERVAL_MS (default 2000) after each widening.
//
// Time comes from a ManagerClock, so tests drive heartbeats and pauses with
// a virtual clock.
//
// Thread safety: every member may be called from any thread or task. Lock
// order: heartbeats before the registry's read lock; no lock is held across
// a proposal, a channel send or a pause.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "metadata/sm/metadata_state_machine.h"
#include "metadata/state/metadata_state.h"
#include "raft/node/messages.h"

namespace quorvane::raft::node {
class RaftNodeRunner;
}

namespace quorvane::metadata::manager {

// Monotonic time and pauses.
class ManagerClock {
 public:
  virtual ~ManagerClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Completes after `d` on the calling task's executor.
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};
// std::chrono::steady_clock and an asio timer.
std::shared_ptr<ManagerClock> system_manager_clock();

// What the manager needs of the metadata Raft node: a proposal handoff whose
// reply is called exactly once (the apply output, or a refusal text such as
// "raft node closed" or "not leader, ...").
class MetadataRaftHandle {
 public:
  virtual ~MetadataRaftHandle() = default;
  virtual void propose(std::string data, raft::node::ProposalReply reply) = 0;
};
// The handle over a running node.
std::shared_ptr<MetadataRaftHandle> runner_raft_handle(std::shared_ptr<raft::node::RaftNodeRunner> runner);

// Hands data to the node and awaits its answer without blocking the task's
// thread.
asio::awaitable<raft::node::ProposalResult> propose_bytes(MetadataRaftHandle& raft, std::string data);

// QUORVANE_REPLICATION_FACTOR when it is a valid number in [1, limit],
// otherwise limit. Read at every call.
uint64_t replication_factor(uint64_t limit);
// QUORVANE_NODE_LIVENESS_TTL_SECS (0, unset or invalid: 180).
std::chrono::seconds node_liveness_ttl();
// The first (target - replicas) ids of `sorted_live` not already replicas
// of the shard; none when there is no such id (or nothing is missing).
std::optional<std::vector<uint64_t>> topup_additions(const state::ShardInfo& shard,
                                                     const std::vector<uint64_t>& sorted_live, uint64_t target);

// The registry as creation operations: RegisterNode, CreateColumnFamily
// (name, id, type, empty options), CreateShard, CreateVectorIndex,
// CreateGraphIndex, GrantAgentTeam, CreateBranch, RegisterWatch, each group
// in its map's order. Namespaces, databases, the id maps, lineage and
// counters are not represented.
std::vector<state::MetadataOp> creation_ops(const state::MetadataState& s);

class MetadataManager {
 public:
  MetadataManager(std::shared_ptr<MetadataRaftHandle> raft, state::SharedMetadataState state, sm::EventSender event_tx,
                  std::shared_ptr<ManagerClock> clock = nullptr);

  // Guard, encode, propose, await. The error is the text callers put in
  // their responses (the node's own text unchanged).
  asio::awaitable<std::expected<void, std::string>> propose_op(state::MetadataOp op) const;

  // A node with a heartbeat older than the liveness limit; never a node not
  // heard from at all.
  bool is_node_provably_dead(uint64_t node_id) const;
  // Not provably dead.
  bool node_is_live(uint64_t node_id) const { return !is_node_provably_dead(node_id); }
  // Registered nodes that are live, in registry order.
  std::vector<uint64_t> live_node_ids() const;
  // Stamps the node's heartbeat with the clock's now (registration and
  // statistics reports).
  void record_heartbeat(uint64_t node_id) const;

  std::vector<state::ShardInfo> list_shards() const;
  std::vector<state::CfMetadata> list_column_families() const;
  uint64_t registry_epoch() const;
  // creation_ops and registry_epoch under one read lock.
  std::pair<std::vector<state::MetadataOp>, uint64_t> snapshot_ops() const;

  // A receiver of (epoch, op) for every operation applied from now on.
  util::BroadcastReceiver<sm::ShardEvent> subscribe_events() const;
  const state::SharedMetadataState& state() const;

  // Starts the replica top-up on `executor` unless QUORVANE_REPLICA_TOPUP
  // is off or a top-up is running; true when it started one.
  bool ensure_replica_topup(const asio::any_io_executor& executor) const;
  bool replica_topup_running() const;
  // The task body: passes until nothing can be widened or a proposal fails;
  // clears the running flag when it ends.
  asio::awaitable<void> replica_topup_loop() const;

 private:
  struct Shared {
    std::shared_ptr<MetadataRaftHandle> raft;
    state::SharedMetadataState state;
    sm::EventSender event_tx;
    std::shared_ptr<ManagerClock> clock;
    mutable std::mutex heartbeats_mu;
    std::map<uint64_t, std::chrono::steady_clock::time_point> node_heartbeats;
    std::atomic<bool> replica_topup_started{false};
  };
  // Under heartbeats_mu.
  bool provably_dead_locked(uint64_t node_id, std::chrono::steady_clock::time_point now) const;

  std::shared_ptr<Shared> shared;
};

}  // namespace quorvane::metadata::manager
