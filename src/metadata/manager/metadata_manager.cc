#include "metadata/manager/metadata_manager.h"

#include <limits>
#include <shared_mutex>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "metadata/json/json_codec.h"
#include "raft/node/runner.h"
#include "util/env.h"
#include "util/oneshot.h"

namespace quorvane::metadata::manager {

namespace {

class SystemManagerClock final : public ManagerClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

class RunnerRaftHandle final : public MetadataRaftHandle {
 public:
  explicit RunnerRaftHandle(std::shared_ptr<raft::node::RaftNodeRunner> runner) : runner(std::move(runner)) {}
  void propose(std::string data, raft::node::ProposalReply reply) override {
    runner->post(raft::node::ProposeMsg{std::move(data), std::move(reply)});
  }

 private:
  std::shared_ptr<raft::node::RaftNodeRunner> runner;
};

}  // namespace

std::shared_ptr<ManagerClock> system_manager_clock() {
  static const std::shared_ptr<ManagerClock> clock = std::make_shared<SystemManagerClock>();
  return clock;
}

std::shared_ptr<MetadataRaftHandle> runner_raft_handle(std::shared_ptr<raft::node::RaftNodeRunner> runner) {
  return std::make_shared<RunnerRaftHandle>(std::move(runner));
}

asio::awaitable<raft::node::ProposalResult> propose_bytes(MetadataRaftHandle& raft, std::string data) {
  auto [tx, rx] = util::make_oneshot<raft::node::ProposalResult>();
  // Only the reply function owns the sender, so dropping it unanswered
  // completes the wait.
  raft.propose(std::move(data), [sender = std::make_shared<util::OneshotSender<raft::node::ProposalResult>>(
                                     std::move(tx))](raft::node::ProposalResult result) {
    sender->send(std::move(result));
  });
  auto answer = co_await rx.receive();
  // A reply function dropped unanswered means the node is gone.
  if (!answer) co_return std::unexpected(std::string("raft node closed"));
  co_return std::move(*answer);
}

std::chrono::seconds node_liveness_ttl() {
  // Bounded so that the limit stays representable as a steady-clock
  // duration in nanoseconds.
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  uint64_t secs = util::env_u64("QUORVANE_NODE_LIVENESS_TTL_SECS", 180);
  return std::chrono::seconds(static_cast<int64_t>(std::min(secs, kMaxSecs)));
}

std::vector<state::MetadataOp> creation_ops(const state::MetadataState& s) {
  std::vector<state::MetadataOp> out;
  for (const auto& [id, node] : s.nodes) out.emplace_back(state::op::RegisterNode{node});
  for (const auto& [name, cf] : s.column_families) {
    out.emplace_back(state::op::CreateColumnFamily{cf.name, cf.cf_id, state::CfOptions{}, cf.cf_type});
  }
  for (const auto& [id, shard] : s.shards) out.emplace_back(state::op::CreateShard{shard});
  for (const auto& [name, index] : s.vector_indexes) out.emplace_back(state::op::CreateVectorIndex{index});
  for (const auto& [name, index] : s.graph_indexes) out.emplace_back(state::op::CreateGraphIndex{index});
  for (const auto& [key, grants] : s.agent_team_grants) {
    for (const auto& grant : grants) out.emplace_back(state::op::GrantAgentTeam{grant});
  }
  for (const auto& [id, branch] : s.branches) out.emplace_back(state::op::CreateBranch{branch});
  for (const auto& [id, watch] : s.watches) out.emplace_back(state::op::RegisterWatch{watch});
  return out;
}

MetadataManager::MetadataManager(std::shared_ptr<MetadataRaftHandle> raft, state::SharedMetadataState state,
                                 sm::EventSender event_tx, std::shared_ptr<ManagerClock> clock)
    : shared(std::make_shared<Shared>(std::move(raft), std::move(state), std::move(event_tx),
                                      clock ? std::move(clock) : system_manager_clock())) {}

asio::awaitable<std::expected<void, std::string>> MetadataManager::propose_op(state::MetadataOp op) const {
  if (const auto* leader = std::get_if<state::op::UpdateShardLeader>(&op.value)) {
    if (is_node_provably_dead(leader->leader)) {
      co_return std::unexpected(fmt::format(
          "refusing to point shard {} leadership at node {}: no heartbeat for over {}s — node is provably dead",
          leader->shard_id, leader->leader, node_liveness_ttl().count()));
    }
  }
  std::string text = json::serialize_op(op);
  auto answer = co_await propose_bytes(*shared->raft, std::move(text));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, std::string>{};
}

bool MetadataManager::provably_dead_locked(uint64_t node_id, std::chrono::steady_clock::time_point now) const {
  auto it = shared->node_heartbeats.find(node_id);
  if (it == shared->node_heartbeats.end()) return false;
  return now - it->second > node_liveness_ttl();
}

bool MetadataManager::is_node_provably_dead(uint64_t node_id) const {
  std::lock_guard lock(shared->heartbeats_mu);
  return provably_dead_locked(node_id, shared->clock->now());
}

std::vector<uint64_t> MetadataManager::live_node_ids() const {
  std::lock_guard heartbeats(shared->heartbeats_mu);
  const auto now = shared->clock->now();
  std::shared_lock registry(shared->state->lock);
  std::vector<uint64_t> out;
  for (const auto& [id, node] : shared->state->state.nodes) {
    if (!provably_dead_locked(id, now)) out.push_back(id);
  }
  return out;
}

void MetadataManager::record_heartbeat(uint64_t node_id) const {
  std::lock_guard lock(shared->heartbeats_mu);
  shared->node_heartbeats.insert_or_assign(node_id, shared->clock->now());
}

std::vector<state::ShardInfo> MetadataManager::list_shards() const {
  std::shared_lock lock(shared->state->lock);
  std::vector<state::ShardInfo> out;
  out.reserve(shared->state->state.shards.size());
  for (const auto& [id, shard] : shared->state->state.shards) out.push_back(shard);
  return out;
}

std::vector<state::CfMetadata> MetadataManager::list_column_families() const {
  std::shared_lock lock(shared->state->lock);
  std::vector<state::CfMetadata> out;
  out.reserve(shared->state->state.column_families.size());
  for (const auto& [name, cf] : shared->state->state.column_families) out.push_back(cf);
  return out;
}

uint64_t MetadataManager::registry_epoch() const {
  std::shared_lock lock(shared->state->lock);
  return shared->state->state.registry_epoch;
}

std::pair<std::vector<state::MetadataOp>, uint64_t> MetadataManager::snapshot_ops() const {
  std::shared_lock lock(shared->state->lock);
  return {creation_ops(shared->state->state), shared->state->state.registry_epoch};
}

util::BroadcastReceiver<sm::ShardEvent> MetadataManager::subscribe_events() const {
  return shared->event_tx.subscribe();
}

const state::SharedMetadataState& MetadataManager::state() const { return shared->state; }

}  // namespace quorvane::metadata::manager
