// What a Raft node needs of the world, as interfaces, so that the node itself
// is a pure state machine: production code backs them with the Raft WAL, the
// transport and the real clock; tests and the simulator back them with
// in-memory fakes and virtual time.
//
// All calls are made from the node's run loop, one at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/format/db_error.h"
#include "raft/node/backpressure.h"
#include "raft/node/messages.h"
#include "raft/wal/raft_wal.h"

namespace quorvane::raft::node {

using wal::HardState;

// Durable Raft state of the node's group. Every call returns only when the
// change is durable (or has failed).
class RaftStorage {
 public:
  virtual ~RaftStorage() = default;
  [[nodiscard]] virtual engine::DbResult<void> persist_entries(uint64_t group, std::span<const LogEntry> entries) = 0;
  [[nodiscard]] virtual engine::DbResult<void> persist_hard_state(uint64_t group, const HardState& hs) = 0;
  [[nodiscard]] virtual engine::DbResult<void> persist_truncate(uint64_t group, uint64_t index, uint64_t term) = 0;
  // Advisory: becomes durable with a later sync; never waits.
  virtual void persist_commit_index(uint64_t group, uint64_t commit_index) = 0;
  // The same write with its outcome. The node calls this one: a failure
  // leaves its persisted commit index where it was, so the next call writes
  // again. The default reports success for storages whose write cannot fail
  // or cannot tell (the WAL lane's persist_commit_index returns nothing yet).
  [[nodiscard]] virtual engine::DbResult<void> try_persist_commit_index(uint64_t group, uint64_t commit_index) {
    persist_commit_index(group, commit_index);
    return {};
  }
  // The writer failed for good: nothing more becomes durable until restart.
  virtual bool writer_dead() const = 0;
  // The group's floor in the FLOORS manifest; nullopt when this storage keeps
  // no segments (then there is no tail to rewrite).
  virtual std::optional<uint64_t> manifest_floor(uint64_t group) const { return std::nullopt; }
  // Re-appends the marker, the entries after it, the hard state and the
  // commit index into the active segment, durably.
  [[nodiscard]] virtual engine::DbResult<void> rewrite_tail(uint64_t group, uint64_t marker_index,
                                                            uint64_t marker_term, std::span<const LogEntry> entries,
                                                            const HardState& hs, uint64_t commit_index) {
    return std::unexpected(engine::DbError::io("tail rewrite not supported by this storage"));
  }
};

// A RaftStorage over a shared Raft WAL lane.
class WalStorage final : public RaftStorage {
 public:
  explicit WalStorage(std::shared_ptr<wal::RaftWal> wal) : wal(std::move(wal)) {}
  engine::DbResult<void> persist_entries(uint64_t group, std::span<const LogEntry> entries) override {
    return wal->persist_entries(group, entries);
  }
  engine::DbResult<void> persist_hard_state(uint64_t group, const HardState& hs) override {
    return wal->persist_hard_state(group, hs.term, hs.voted_for);
  }
  engine::DbResult<void> persist_truncate(uint64_t group, uint64_t index, uint64_t term) override {
    return wal->persist_truncate(group, index, term);
  }
  void persist_commit_index(uint64_t group, uint64_t commit_index) override {
    (void)try_persist_commit_index(group, commit_index);
  }
  // Carries the lane's outcome when it reports one (older lanes returned
  // nothing; then the write counts as handed over).
  engine::DbResult<void> try_persist_commit_index(uint64_t group, uint64_t commit_index) override {
    if constexpr (std::is_void_v<decltype(wal->persist_commit_index(group, commit_index))>) {
      wal->persist_commit_index(group, commit_index);
      return {};
    } else {
      return wal->persist_commit_index(group, commit_index);
    }
  }
  bool writer_dead() const override { return wal->writer_dead(); }
  std::optional<uint64_t> manifest_floor(uint64_t group) const override { return wal->manifest_floor(group); }
  engine::DbResult<void> rewrite_tail(uint64_t group, uint64_t marker_index, uint64_t marker_term,
                                      std::span<const LogEntry> entries, const HardState& hs,
                                      uint64_t commit_index) override {
    return wal->rewrite_tail(group, marker_index, marker_term, entries, hs, commit_index);
  }
  const std::shared_ptr<wal::RaftWal>& lane() const { return wal; }

 private:
  std::shared_ptr<wal::RaftWal> wal;
};

// The data of an op-digest anchor entry: applying it starts a state
// machine's running digest of the operations it applies from there on, so two
// replicas can be compared by their digests at the same covered index.
inline constexpr std::string_view OP_DIGEST_ANCHOR_KEY = "zquorvane:op-digest-anchor:v1";

// A state machine's running digest of the operations applied since the last
// op-digest anchor entry.
struct OpStreamDigest {
  std::array<uint8_t, 16> digest{};
  uint64_t anchor_index = 0;   // index of the anchor entry the chain starts at
  uint64_t covered_index = 0;  // the digest covers the operations up to here
  bool operator==(const OpStreamDigest&) const = default;
};

// The group's replicated state machine. apply is called for every committed
// entry with non-empty data, strictly in index order; an error is retried
// (with back-off) until it succeeds, never skipped. Op-digest anchor entries
// (data == OP_DIGEST_ANCHOR_KEY) are applied like any entry.
class StateMachine {
 public:
  virtual ~StateMachine() = default;
  [[nodiscard]] virtual std::expected<std::string, std::string> apply(uint64_t index, uint64_t term,
                                                                      std::string_view data) = 0;
  // A refusal text while the machine cannot take writes (e.g. compaction far
  // behind); nullopt admits the proposal.
  virtual std::optional<std::string> admit() { return std::nullopt; }
  // Flush hooks when the machine's applied data becomes durable separately
  // (asked once, at node construction); null otherwise.
  virtual std::shared_ptr<FlushHooks> flush_hooks() { return nullptr; }
  // Whether the machine keeps digests of its state. A shard leader mints
  // op-digest anchors only for machines that do.
  virtual bool digest_support() const { return false; }
  // The running op-stream digest; nullopt while the machine keeps none (no
  // anchor applied yet, or no digest support).
  virtual std::optional<OpStreamDigest> op_stream_digest() { return std::nullopt; }
  // A job computing the full-state digest, run off the node's loop (it may
  // read the whole state); an empty function when the machine keeps no
  // digests. The job may throw: the requester then gets no digest.
  virtual std::function<StateDigestReply()> state_digest_source() { return {}; }

  // ---- log compaction and snapshots ----
  // The highest applied index whose effects survive a restart without the
  // Raft log, for a machine without flush hooks; nullopt when it cannot
  // tell (then the node never drops log records from the WAL for it).
  virtual std::optional<uint64_t> durable_index() { return std::nullopt; }
  // Applied writes not yet durable whose index the machine cannot tell.
  virtual bool has_buffered_writes() { return false; }
  // Whether export_snapshot() yields the machine's whole state (then the
  // node may compact its in-memory log past a slow follower and send it the
  // state).
  virtual bool supports_snapshot() const { return false; }
  // The whole state as of the last applied index; nullopt when it cannot be
  // taken now. Called on the node's loop, between two applies.
  virtual std::optional<std::string> export_snapshot() { return std::nullopt; }
  // Replaces the whole state with a leader's snapshot taken at (index,
  // term). True only when the new state is in place (and durable when the
  // machine is durable): a false answer must leave the old state whole.
  // After a true answer, entries at or below index that a restart re-applies
  // must change nothing.
  virtual bool restore_snapshot(uint64_t index, uint64_t term, std::string_view data) { return false; }
  // Fast-forwards to (index, term) without data, the leader having proven
  // by digest that the states are identical; false when not supported.
  virtual bool install_verified(uint64_t index, uint64_t term, std::span<const uint8_t> digest) { return false; }
  // Wipes the state so the log can be applied again from index 1; false
  // when not supported or it failed.
  virtual bool reset_for_replay() { return false; }
  // Called before the node moves the WAL truncation point up to index (a
  // machine keeping an op-stream digest persists it there).
  virtual void checkpoint_op_digest(uint64_t index) {}
};

// Clock, randomness and the outbound side of the transport.
class RaftEnvironment {
 public:
  virtual ~RaftEnvironment() = default;
  // Monotonic milliseconds.
  virtual uint64_t now_ms() = 0;
  virtual uint64_t random_u64() = 0;
  // Fire-and-forget; replies come back through the node's inbox.
  virtual void send(PeerMessage message) = 0;
  // Free bytes of the volume holding the WAL, when known.
  virtual std::optional<uint64_t> disk_free_bytes() { return std::nullopt; }
  // Wall-clock milliseconds since the Unix epoch (shown to other processes,
  // e.g. the time of the last contact with a leader).
  virtual uint64_t wall_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  }
  // Runs blocking work (a state digest) off the node's loop; the job reports
  // back by itself. The default runs it at once, on the caller's thread.
  virtual void run_blocking(std::function<void()> job) { job(); }
};

}  // namespace quorvane::raft::node
