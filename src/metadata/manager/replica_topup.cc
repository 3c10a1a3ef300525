// The replica top-up task of MetadataManager.
#include <algorithm>
#include <limits>
#include <shared_mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "metadata/json/json_codec.h"
#include "metadata/manager/metadata_manager.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::metadata::manager {

namespace {
constexpr const char* kTarget = "quorvane::metadata::manager";

std::string id_list(const std::vector<uint64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

// Clears the running flag however the task ends.
struct TopupFlagReset {
  std::atomic<bool>& flag;
  ~TopupFlagReset() { flag.store(false); }
};

asio::awaitable<void> run_topup(MetadataManager manager) { co_await manager.replica_topup_loop(); }

// QUORVANE_REPLICA_TOPUP_INTERVAL_MS (0, unset or invalid: 2000), bounded to
// what a millisecond duration holds.
std::chrono::milliseconds topup_pause() {
  constexpr uint64_t kMaxPauseMs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000);
  return std::chrono::milliseconds(
      static_cast<int64_t>(std::min(util::env_u64("QUORVANE_REPLICA_TOPUP_INTERVAL_MS", 2000), kMaxPauseMs)));
}

// One pass's choice: the Normal shard with the fewest replicas below the
// target that live nodes can widen (the first met on equal counts), and its
// widened replica list.
struct TopupStep {
  std::optional<state::ShardInfo> shard;
  std::vector<uint64_t> next;
  uint64_t target = 0;
};

TopupStep choose_topup(const MetadataManager& manager) {
  std::vector<uint64_t> live = manager.live_node_ids();
  std::sort(live.begin(), live.end());
  TopupStep step;
  std::vector<uint64_t> additions;
  std::shared_lock lock(manager.state()->lock);
  const auto& registry = manager.state()->state;
  step.target = replication_factor(registry.nodes.size());
  for (const auto& [id, shard] : registry.shards) {
    if (shard.status != state::ShardStatus::Normal || shard.replicas.size() >= step.target) continue;
    auto adds = topup_additions(shard, live, step.target);
    if (!adds) continue;
    if (!step.shard || shard.replicas.size() < step.shard->replicas.size()) {
      step.shard = shard;
      additions = std::move(*adds);
    }
  }
  if (step.shard) {
    step.next = step.shard->replicas;
    step.next.insert(step.next.end(), additions.begin(), additions.end());
  }
  return step;
}
}  // namespace

uint64_t replication_factor(uint64_t limit) {
  auto text = util::env_text("QUORVANE_REPLICATION_FACTOR");
  if (!text) return limit;
  auto value = util::parse_unsigned_decimal(*text, std::numeric_limits<uint64_t>::max());
  if (!value || *value == 0 || *value > limit) return limit;
  return *value;
}

std::optional<std::vector<uint64_t>> topup_additions(const state::ShardInfo& shard,
                                                     const std::vector<uint64_t>& sorted_live, uint64_t target) {
  if (shard.replicas.size() >= target) return std::nullopt;
  const uint64_t missing = target - shard.replicas.size();
  std::vector<uint64_t> out;
  for (uint64_t id : sorted_live) {
    if (out.size() >= missing) break;
    if (std::find(shard.replicas.begin(), shard.replicas.end(), id) != shard.replicas.end()) continue;
    out.push_back(id);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool MetadataManager::ensure_replica_topup(const asio::any_io_executor& executor) const {
  if (!util::env_bool("QUORVANE_REPLICA_TOPUP", true)) return false;
  bool expected = false;
  if (!shared->replica_topup_started.compare_exchange_strong(expected, true)) return false;
  asio::co_spawn(executor, run_topup(*this), asio::detached);
  return true;
}

bool MetadataManager::replica_topup_running() const { return shared->replica_topup_started.load(); }

asio::awaitable<void> MetadataManager::replica_topup_loop() const {
  TopupFlagReset reset{shared->replica_topup_started};
  uint64_t widened = 0;
  for (;;) {
    TopupStep step = choose_topup(*this);
    if (!step.shard) {
      if (widened > 0) {
        QV_LOG_WARN(kTarget,
                    "[MetadataManager] replica top-up complete: {} under-replicated shard(s) widened to the target of "
                    "{} replica(s)",
                    widened, step.target);
      }
      co_return;
    }
    QV_LOG_WARN(kTarget,
                "[MetadataManager] shard {} (cf={}) is under-replicated: {} -> {} (target {}). Each added replica "
                "counts toward quorum while it catches up via snapshot.",
                step.shard->id, step.shard->cf, id_list(step.shard->replicas), id_list(step.next), step.target);
    state::MetadataOp op = state::op::UpdateShardReplicas{step.shard->id, step.next};
    auto answer = co_await propose_bytes(*shared->raft, json::serialize_op(op));
    if (!answer) {
      QV_LOG_WARN(kTarget, "[MetadataManager] replica top-up stopped early: {}",
                  fmt::format("proposing top-up for shard {}: {}", step.shard->id, answer.error()));
      co_return;
    }
    widened = widened == std::numeric_limits<uint64_t>::max() ? widened : widened + 1;
    co_await shared->clock->sleep(topup_pause());
  }
}

}  // namespace quorvane::metadata::manager
