// MetadataStateMachine: the state machine of the metadata Raft group and the
// only writer of the live registry.
//
// A log entry is one MetadataOp as JSON text. apply() decodes it, applies it
// under the registry's write lock, publishes (registry epoch, op) on the
// event channel and, every `snapshot_every` applied operations, writes a
// snapshot file of the whole registry at the entry's index (1 in production:
// after every operation). After a restart from a snapshot at index N the
// node offers entries from the start of its log again; those at or below N
// are skipped, so an operation is never applied twice.
//
// apply() always reports success ("applied", an empty result): a committed
// operation counts as applied even when the registry refuses it (the refusal
// is logged and the epoch still rises) and even when its text cannot be
// decoded (logged as a diverging replica; the index is consumed). The node
// therefore never retries a metadata entry. Op-digest anchor entries of the
// Raft node carry no operation and are consumed quietly.
//
// snapshot() and restore() produce and install the registry's version-2
// payload (the data of Raft snapshots); restore() persists the installed
// registry before it replaces the live one and refuses the install when that
// fails.
//
// Thread safety: apply/snapshot/restore are called one at a time (the
// node's loop); the registry is reached only through its lock; the
// bookkeeping getters may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "metadata/state/metadata_state.h"
#include "metadata/store/metadata_store.h"
#include "raft/node/environment.h"
#include "util/broadcast.h"

namespace quorvane::metadata::sm {

// One applied operation with the registry epoch it produced.
using ShardEvent = std::pair<uint64_t, state::MetadataOp>;
using EventSender = util::BroadcastSender<ShardEvent>;
inline constexpr size_t kEventChannelCapacity = 256;

class MetadataStateMachine final : public raft::node::StateMachine {
 public:
  // store may be null (no data directory: nothing is persisted).
  // applied_index/term: the snapshot point the registry was loaded at.
  MetadataStateMachine(state::SharedMetadataState state, std::shared_ptr<store::MetadataSnapshotStore> store,
                       uint64_t applied_index, uint64_t applied_term, uint64_t snapshot_every, EventSender event_tx);

  std::expected<std::string, std::string> apply(uint64_t index, uint64_t term, std::string_view data) override;

  // The registry's version-2 payload, after saving a snapshot file at the
  // applied point when there is a store; none when the save fails.
  std::optional<std::vector<uint8_t>> snapshot();

  // Installs a snapshot (version-2 payload, or else version 1); false when
  // neither decodes or persisting it fails, the live registry untouched.
  bool restore(uint64_t index, uint64_t term, std::span<const uint8_t> data);

  const state::SharedMetadataState& state() const { return shared; }
  // A new sender of the event channel (what subscribers subscribe to).
  EventSender event_sender() const { return EventSender(event_tx); }
  uint64_t applied_index() const { return applied_idx.load(); }
  uint64_t applied_term() const { return applied_trm.load(); }
  uint64_t applied_count() const { return applied_cnt.load(); }
  uint64_t snapshot_index() const { return snapshot_idx.load(); }

 private:
  // Saves at the applied point under the read lock.
  store::StoreResult<void> save_applied();

  state::SharedMetadataState shared;
  std::shared_ptr<store::MetadataSnapshotStore> store;
  std::atomic<uint64_t> applied_idx;
  std::atomic<uint64_t> applied_trm;
  const uint64_t snapshot_every;
  std::atomic<uint64_t> applied_cnt{0};
  std::atomic<uint64_t> snapshot_idx;
  EventSender event_tx;
};

}  // namespace quorvane::metadata::sm
