#include "metadata/sm/metadata_state_machine.h"

#include <mutex>
#include <shared_mutex>

#include "metadata/json/json_codec.h"
#include "util/log.h"

namespace quorvane::metadata::sm {

namespace {
constexpr const char* kTarget = "quorvane::metadata::state_machine";
}  // namespace

MetadataStateMachine::MetadataStateMachine(state::SharedMetadataState state,
                                           std::shared_ptr<store::MetadataSnapshotStore> store, uint64_t applied_index,
                                           uint64_t applied_term, uint64_t snapshot_every, EventSender event_tx)
    : shared(std::move(state)),
      store(std::move(store)),
      applied_idx(applied_index),
      applied_trm(applied_term),
      snapshot_every(snapshot_every),
      snapshot_idx(applied_index),
      event_tx(std::move(event_tx)) {}

store::StoreResult<void> MetadataStateMachine::save_applied() {
  std::shared_lock lock(shared->lock);
  return store->save_snapshot(applied_idx.load(), applied_trm.load(), shared->state);
}

std::expected<std::string, std::string> MetadataStateMachine::apply(uint64_t index, uint64_t term,
                                                                     std::string_view data) {
  if (index != 0 && index <= applied_idx.load()) {
    QV_LOG_DEBUG(kTarget, "[metadata] skipping already-applied entry index={} (applied_index={})", index,
                 applied_idx.load());
    return std::string();
  }
  if (data == raft::node::OP_DIGEST_ANCHOR_KEY) {
    // The Raft node's own marker, not a registry operation.
    QV_LOG_DEBUG(kTarget, "[metadata] consuming op-digest anchor entry index={}", index);
    if (index != 0) {
      applied_idx = index;
      applied_trm = term;
    }
    return std::string();
  }
  auto op = json::deserialize_op(data);
  if (!op) {
    QV_LOG_ERROR(kTarget,
                 "[metadata] UNDECODABLE MetadataOp at index={} term={} — skipping it. On a mixed-version metadata "
                 "group this means this replica is running older code than the proposer and its state is now "
                 "DIVERGING: {}",
                 index, term, op.error().display());
    if (index != 0) {
      applied_idx = index;
      applied_trm = term;
    }
    return std::string();
  }
  uint64_t epoch = 0;
  {
    std::unique_lock lock(shared->lock);
    shared->state.apply_op(op->clone());
    epoch = shared->state.registry_epoch;
  }
  if (index != 0) {
    applied_idx = index;
    applied_trm = term;
  }
  const uint64_t count = applied_cnt.fetch_add(1) + 1;
  event_tx.send(ShardEvent{epoch, std::move(*op)});
  if (snapshot_every != 0 && count % snapshot_every == 0 && store) {
    if (auto st = save_applied(); !st) {
      QV_LOG_ERROR(kTarget, "[metadata] periodic snapshot failed: {}", st.error());
    } else {
      snapshot_idx = std::max(snapshot_idx.load(), applied_idx.load());
    }
  }
  return std::string();
}

std::optional<std::vector<uint8_t>> MetadataStateMachine::snapshot() {
  if (store) {
    if (auto st = save_applied(); !st) {
      QV_LOG_ERROR(kTarget, "[metadata] failed to save snapshot: {}", st.error());
      return std::nullopt;
    }
    snapshot_idx = std::max(snapshot_idx.load(), applied_idx.load());
  }
  std::shared_lock lock(shared->lock);
  return store::serialize_state(shared->state);
}

bool MetadataStateMachine::restore(uint64_t index, uint64_t term, std::span<const uint8_t> data) {
  auto decoded = state::MetadataState::deserialize(data);
  if (!decoded) {
    auto v1 = state::MetadataState::decode_v1(data);
    if (!v1) {
      QV_LOG_ERROR(kTarget, "[metadata] failed to decode snapshot in restore: {}", v1.error().message);
      return false;
    }
    decoded = std::move(*v1);
  }
  state::MetadataState next = std::move(*decoded);
  next.rebuild_shard_range_index();
  if (store) {
    if (auto st = store->save_snapshot(index, term, next); !st) {
      QV_LOG_ERROR(kTarget,
                   "[metadata] failed to persist InstallSnapshot state at index {}: {}; refusing the install so the "
                   "durable truncate marker does not advance past restorable state",
                   index, st.error());
      return false;
    }
  }
  QV_LOG_INFO(kTarget, "[metadata] restored state from InstallSnapshot at index {}: {} shards, {} nodes, {} CFs", index,
              next.shards.size(), next.nodes.size(), next.column_families.size());
  {
    std::unique_lock lock(shared->lock);
    shared->state = std::move(next);
  }
  applied_idx = index;
  applied_trm = term;
  snapshot_idx = std::max(snapshot_idx.load(), index);
  return true;
}

}  // namespace quorvane::metadata::sm
