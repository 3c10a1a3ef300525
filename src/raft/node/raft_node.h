// RaftNode: one member of one Raft group, as a pure state machine.
//
// The node does no I/O and owns no thread. Its driver (RaftNodeRunner in
// production, the deterministic simulator in tests) feeds it inbox messages
// and calls run_once(); the node reads time and randomness, sends messages
// and makes its state durable only through the interfaces it was given
// (RaftEnvironment, RaftStorage, StateMachine).
//
// run_once() is one iteration of the run loop. It takes the first ready
// source in this fixed order: (a) the inbox, (b) the election timer, (c) the
// heartbeat tick, (d) the apply backlog; then advances the commit index,
// applies committed entries (at most 256 per iteration) and records the
// commit index. Every applied entry with data is published on the
// committed-entry feed (subscribe_committed()).
//
// Guarantees:
//   1. A vote is granted, an append acknowledged, and a leader's entry
//      shipped only after the change is durable in RaftStorage.
//   2. At most one leader per term; a leader never overwrites its own log.
//   3. A committed entry is applied exactly once per node, in index order; a
//      failing apply is retried with back-off, never skipped.
//   4. Every proposal is answered exactly once (see ProposalResult for the
//      indeterminate answers).
//
// Errors: a Corruption error from storage throws RaftFatal, ending the node;
// its driver must stop calling it and close() it.
//
// Thread safety: none; one driver thread. cells() may be read anywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "raft/log/raft_log.h"
#include "raft/node/backpressure.h"
#include "raft/node/config.h"
#include "raft/node/environment.h"
#include "raft/node/messages.h"
#include "metrics/registry.h"
#include "util/blocking_pool.h"
#include "util/broadcast.h"
#include "util/watch.h"

namespace quorvane::raft::node {

enum class RaftRole : uint8_t { Follower, Candidate, Leader };
const char* role_name(RaftRole role);

// Ends the node: storage reported corruption.
class RaftFatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The state other threads may read while the node runs.
struct RaftNodeCells {
  std::atomic<bool> is_leader{false};
  std::atomic<uint64_t> applied_index{0};
  std::atomic<uint64_t> current_term{0};
  mutable std::mutex leader_mu;
  std::optional<uint64_t> leader;
  // state-suspect: unverified state; state-diverged: state known to differ
  // from the group's (heals only when a leader re-sends its log from 1);
  // proven: the divergence was proven, no hold-off releases it.
  std::atomic<bool> suspect_flag{false};
  std::atomic<bool> diverged_flag{false};
  std::atomic<bool> proven_diverged_flag{false};
  // Inbound snapshot installs under way (raised and lowered by the Raft
  // service that receives them).
  std::atomic<uint64_t> installs_in_flight{0};
  // Wall-clock milliseconds of the last append accepted from a leader; 0
  // before the first.
  std::atomic<uint64_t> last_leader_contact_ms{0};
  // Raised by a gated read to ask for a priority state verification.
  std::atomic<bool> verify_requested{false};

  std::optional<uint64_t> leader_hint() const {
    std::lock_guard lock(leader_mu);
    return leader;
  }
};

// Process-wide counters shared by every Raft group of the process: how many
// multi-member groups run here and how many of them this process leads.
struct LeadershipLoad {
  std::atomic<uint64_t> groups_hosted{0};
  std::atomic<uint64_t> groups_led{0};
};

enum class FairShare : uint8_t { Below, Within, Above, Undetermined };
// led against hosted / members: Below floor, Above ceiling, Within between.
FairShare leadership_fair_share(uint64_t led, uint64_t hosted, uint64_t members);

inline constexpr uint64_t kAppendBatchMaxEntries = 128;
inline constexpr uint64_t kTailRewriteMaxEntries = 4096;

// QUORVANE_WAL_REWRITE_MAX_BYTES, read once per process (0 or unparsable:
// 65536).
uint64_t wal_rewrite_max_bytes();
// QUORVANE_BOOT_HOLE_HOLDOFF_MS, read once per process (default 300000).
uint64_t boot_hole_holdoff_ms();

// Makes a truncation durable off the run loop, on the pool for blocking
// work; the caller has already advanced its in-memory truncation point. A
// failure is logged as `message` followed by the error and never retried.
// The job keeps its own reference to the storage.
void background_persist_truncate(util::BlockingPool& pool, std::shared_ptr<RaftStorage> storage, uint64_t group,
                                 uint64_t index, uint64_t term, std::string message);
inline constexpr const char* kCompactionTruncateFailed = "[raft] async persist_truncate failed: ";
inline constexpr const char* kIdleForceAdvanceTruncateFailed =
    "[raft] idle-shard force-advance persist_truncate failed: ";
inline constexpr size_t kGroupCommitMaxProposals = 256;
// Entries the committed-entry feed keeps for a receiver that falls behind.
inline constexpr size_t kCommittedFeedCapacity = 256;
// Shortest time between two op-digest anchor attempts of one node.
inline constexpr uint64_t kOpDigestAnchorCooldownMs = 600'000;
// QUORVANE_COMMIT_STALL_WARN_SECS when unset or unparsable.
inline constexpr uint64_t kCommitStallWarnSecsDefault = 15;

// One applied entry on the committed-entry feed. Every receiver shares the
// one copy of the payload.
struct AppliedEntry {
  uint64_t index = 0;
  uint64_t term = 0;
  std::shared_ptr<const std::string> payload;
};
inline constexpr uint64_t kApplyBurstEntries = 256;

// One line per peer, in the given order:
// "peer{id}(next={next} match={match} last_ack={ack}{suffix})", where next
// and match are 0 when absent, ack is the whole seconds since the peer's last
// acknowledgement followed by "s" (or "never"), and suffix is " learner" for
// a learner. Instants are monotonic milliseconds.
std::vector<std::string> peer_progress_summary(std::span<const uint64_t> peers,
                                               const std::map<uint64_t, uint64_t>& next_index,
                                               const std::map<uint64_t, uint64_t>& match_index,
                                               const std::map<uint64_t, uint64_t>& last_ack,
                                               const RaftGroupConfig& config, uint64_t now_ms);

class RaftNode {
 public:
  // storage may be null: a group kept in memory only. replayed is the
  // group's state from the WAL (ignored without storage).
  // load may be null (no other groups to balance against).
  RaftNode(RaftGroupConfig config, std::shared_ptr<StateMachine> sm, std::shared_ptr<RaftStorage> storage,
           std::shared_ptr<RaftEnvironment> env, std::optional<wal::ReplayedLog> replayed = std::nullopt,
           std::shared_ptr<LeadershipLoad> load = nullptr);
  ~RaftNode();

  RaftNode(const RaftNode&) = delete;
  RaftNode& operator=(const RaftNode&) = delete;

  // Loop start: arms the timers; a one-member group becomes leader at once.
  void start();
  void enqueue(RaftInboxMsg msg) { inbox.push_back(std::move(msg)); }
  // One iteration; false when no source was ready (the driver then sleeps
  // until next_wakeup_ms() or a new message).
  bool run_once();
  uint64_t next_wakeup_ms() const;
  // Answers every waiting proposal with "raft node closed"; further
  // messages are answered as by a closed node.
  void close();
  bool closed() const { return is_closed; }

  // ---- state, for drivers, tests and the simulator ----
  const RaftGroupConfig& config() const { return cfg; }
  RaftRole role() const { return st_role; }
  uint64_t current_term() const { return term; }
  std::optional<uint64_t> voted_for() const { return vote; }
  std::optional<uint64_t> leader_id() const { return leader; }
  uint64_t commit_index() const { return commit; }
  uint64_t last_applied() const { return applied; }
  uint64_t persisted_commit_index() const { return persisted_commit; }
  const log::RaftLog& raft_log() const { return rlog; }
  // The index up to which the WAL may drop this group's records.
  uint64_t wal_truncate_marker() const { return truncate_marker; }
  uint64_t match_index_of(uint64_t peer) const;
  uint64_t next_index_of(uint64_t peer) const;
  // peer_progress_summary over every other member, as of now.
  std::vector<std::string> progress_summary();
  size_t pending_proposal_count() const { return pending.size(); }
  size_t inbox_size() const { return inbox.size(); }
  const std::shared_ptr<RaftNodeCells>& cells() const { return shared; }
  std::optional<uint64_t> apply_retry_at() const { return apply_retry; }
  uint32_t apply_attempts() const { return attempts; }
  // A receiver of the leadership watch: some(node_id) while this node
  // leads, none otherwise; a new version only when that changes.
  util::WatchReceiver<std::optional<uint64_t>> leadership_watch() const { return leadership.subscribe(); }
  // A receiver of the committed-entry feed: {index, term, data} of every
  // entry with non-empty data applied from now on, in index order (election
  // no-ops are left out; op-digest anchors are included). An entry is on the
  // feed before its proposer is answered. A receiver more than
  // kCommittedFeedCapacity entries behind gets BroadcastError::lagged with the
  // number it lost. The feed closes when the node closes. Without receivers
  // nothing is copied. May be called from any thread.
  util::BroadcastReceiver<AppliedEntry> subscribe_committed() { return feed.subscribe(); }
  bool state_suspect() const { return suspect; }
  bool state_diverged() const { return diverged; }
  // False while a boot-safety condition forbids candidacy (see
  // boot_hole_holdoff() and RaftGroupConfig::suspect_holdoff_ms; a hold-off
  // of 0 never ends). Only asks: the election timeout is what releases an
  // expired hold-off.
  bool may_stand_for_election();
  // QUORVANE_BOOT_HOLE_HOLDOFF_MS plus 100 ms per missing entry
  // (boot_hole_entries, counted up to 600), saturating.
  uint64_t boot_hole_holdoff() const;

  // Durable truncation of the group's log below (index, term); Corruption
  // ends the node (RaftFatal), other errors are logged and returned.
  [[nodiscard]] engine::DbResult<void> persist_truncate(uint64_t index, uint64_t term);
  // Re-appends the unflushed tail (entries above the group's floor in the
  // FLOORS manifest) into the active WAL segment so old segments are no
  // longer pinned. False when nothing was rewritten: no WAL, the same tail
  // already rewritten, more than 4096 entries or more than
  // QUORVANE_WAL_REWRITE_MAX_BYTES of data, or the write failed; the caller
  // then forces a flush instead.
  bool tail_rewrite();

  // The outcome of a snapshot transfer this node started as leader: a higher
  // term steps down; a stale term or a node no longer leading changes
  // nothing; otherwise the peer counts as heard and, on success, its
  // match/next indexes rise to the snapshot point (never lowered). A failure
  // changes nothing else; the sender decides when to retry. Also reachable
  // through the inbox as SnapshotResultMsg.
  void on_snapshot_result(uint64_t peer, uint64_t result_term, bool success, uint64_t snapshot_index);

  // Appends an op-digest anchor entry (data OP_DIGEST_ANCHOR_KEY) as leader,
  // so that every replica's state machine starts its op-stream digest at the
  // same index. Nothing happens while QUORVANE_OPSTREAM_DIGEST is off (read at
  // every call), the index space is exhausted, within
  // kOpDigestAnchorCooldownMs of the last attempt (failed ones included), or,
  // for a shard, when the state machine has no digest support or, unless
  // `force`, already keeps a digest. A one-member group commits the anchor at
  // once; a failed write removes it from the log again. Called on every
  // heartbeat tick while leading (force off) and after a successful snapshot
  // transfer (force on).
  void mint_op_digest_anchor(bool force);
  // Warns, as leader, while the commit index stays below the log's last
  // index: first once the stall has lasted QUORVANE_COMMIT_STALL_WARN_SECS
  // (read at every call; default 15, 0 turns the check off), then at most
  // once per that many seconds, with the progress summary of every peer. A
  // moving commit index starts the stall over. Called on every heartbeat tick
  // while leading.
  void check_commit_stall();

  // Refusal while the in-memory log holds more than backpressure_high_bytes
  // of data (a log exactly at the watermark is admitted); nullopt admits.
  std::optional<std::string> write_backpressure() const;
  // The daemon for this node, or null when QUORVANE_BACKPRESSURE_DAEMON
  // turns it off, the state machine has no flush hooks or
  // backpressure_high_bytes is 0. The caller runs it
  // (spawn_backpressure_daemon); it ends by itself once the node is gone.
  std::shared_ptr<BackpressureDaemon> make_backpressure_daemon();

  // Uniform in [min, max]; with QUORVANE_LEASE_LOADAWARE on, stretched by
  // half the span (Within) or the whole span (Above) for a process that
  // already leads its fair share of groups.
  uint64_t next_election_timeout();

 private:
  // ---- handlers ----
  bool handle_message(RaftInboxMsg& msg);
  void handle_propose(ProposeMsg& msg);
  void group_commit();
  std::optional<std::string> refusal(bool check_disk);
  void answer(ProposalReply& reply, ProposalResult result);
  bool handle_peer(PeerMsg& msg);
  std::pair<AppendEntriesResponse, bool> follower_append(AppendEntriesRequest& req);
  std::pair<RequestVoteResponse, bool> handle_vote(const RequestVoteRequest& req);
  void on_append_reply(uint64_t peer, const AppendEntriesResponse& resp);
  void on_vote_reply(uint64_t peer, const RequestVoteResponse& resp);
  TimeoutNowResponse handle_timeout_now(const TimeoutNowRequest& req);
  void on_heartbeat_reply(uint64_t peer, uint64_t peer_term);
  void answer_state_digest(StateDigestMsg& msg);
  std::optional<OpStreamDigestReply> op_stream_digest_reply();
  std::expected<void, std::string> transfer_leadership(uint64_t target);
  CommittedEntries committed_entries(uint64_t from, uint64_t max) const;

  // ---- divergence ----
 public:
  // The verdict of a state verification that found this replica's full
  // state digest (over local_entries entries, taken at applied index
  // applied_at) different from the leader's (leader_entries, at the leader's
  // applied index leader_applied). Only a state-suspect, not yet diverged
  // replica whose applied index equals both reaches a verdict. A leader
  // holding fewer than half the entries is the poorer side: the replica
  // keeps its data and stays suspect, unless
  // QUORVANE_VERIFY_WIPE_FOR_POORER_LEADER is on (read at every verdict).
  // Otherwise the state machine is wiped (reset_for_replay): with the whole
  // log still in memory it is applied again from index 1 and the quarantine
  // ends; with a compacted log, or when the wipe fails, the replica becomes
  // DIVERGED until a snapshot heals it.
  void on_divergence_verdict(const std::array<uint8_t, 16>& local_digest, uint64_t local_entries,
                             uint64_t applied_at, uint64_t leader_entries, uint64_t leader_applied);

 private:
  // ---- compaction and snapshots ----
  // After every apply pass (cfg.snapshot_threshold != 0): advances the WAL
  // truncation marker to what is durable (and, without snapshots, to what every follower holds), and
  // compacts the in-memory log behind it.
  void compaction_pass();
  // The leader's step for a peer whose next entry is compacted away: the
  // state machine's snapshot, at most once per
  // QUORVANE_SHARD_SNAPSHOT_RESEND_SECS (read at every call, default 30),
  // and a heartbeat probe every time.
  void send_snapshot(uint64_t peer);
  std::pair<InstallSnapshotResponse, bool> handle_install_snapshot(const InstallSnapshotRequest& req);
  // The state survives without the log: a durable store (flush hooks) or a
  // whole-state snapshot.
  bool snapshot_capable() const;

  // ---- leadership ----
  void on_election_timeout();
  // The diverged and suspect gates of an election timeout: releases an
  // expired hold-off (clearing its flags) and logs a refusal.
  bool pass_boot_gates();
  bool handle_campaign_now();
  bool handle_election_trigger();
  void start_pre_vote();
  void campaign();
  void become_leader();
  engine::DbResult<void> step_down(uint64_t new_term, std::optional<uint64_t> new_leader);
  // step_down for a call from a newer term's leader; when the new term cannot
  // be made durable, term, vote, leader and role are put back.
  engine::DbResult<void> step_down_to_sender(uint64_t new_term, uint64_t sender);
  void update_leader(std::optional<uint64_t> new_leader);
  void check_quorum();
  void broadcast_append_entries();
  void launch_append(uint64_t peer);
  void record_ack(uint64_t peer);

  // ---- commit, apply, persistence ----
  void advance_commit();
  void apply_pass();
  void persist_commit_index();
  engine::DbResult<void> persist_entries(std::span<const LogEntry> entries);
  engine::DbResult<void> persist_hard_state();
  engine::DbResult<void> on_wal_error(const char* label, engine::DbResult<void> outcome);
  void rearm_election();
  uint64_t now() { return env->now_ms(); }
  bool is_up_to_date(uint64_t last_log_index, uint64_t last_log_term) const;
  void set_leader_cells();
  void count_leadership(bool leading);

  RaftGroupConfig cfg;
  std::shared_ptr<StateMachine> sm;
  std::shared_ptr<RaftStorage> storage;
  std::shared_ptr<RaftEnvironment> env;
  std::shared_ptr<FlushHooks> hooks;
  std::shared_ptr<RaftNodeCells> shared = std::make_shared<RaftNodeCells>();

  std::deque<RaftInboxMsg> inbox;
  bool is_closed = false;
  bool started = false;

  // Consensus state.
  uint64_t term = 0;
  std::optional<uint64_t> vote;
  std::optional<uint64_t> leader;
  RaftRole st_role = RaftRole::Follower;
  std::set<uint64_t> votes;
  uint64_t pre_vote_term = 0;
  std::set<uint64_t> pre_votes;
  std::map<uint64_t, uint64_t> next_index;
  std::map<uint64_t, uint64_t> match_index;
  // The seq of the newest append request sent to each peer; answers to
  // older ones move the retry point but start no resend.
  std::map<uint64_t, uint64_t> newest_append;
  uint64_t append_seq = 0;
  uint64_t commit = 0;
  uint64_t applied = 0;
  uint64_t persisted_commit = 0;
  log::RaftLog rlog;

  std::map<uint64_t, ProposalReply> pending;

  // Timers and leases.
  uint64_t election_deadline = 0;
  uint64_t next_tick = 0;
  bool backlog = false;
  uint64_t last_leader_contact = 0;
  bool has_leader_contact = false;
  uint64_t lease_deadline = 0;
  std::set<uint64_t> heard_this_window;
  std::map<uint64_t, uint64_t> last_ack;
  uint32_t lease_misses = 0;
  uint32_t lease_misses_to_step_down = 1;
  std::shared_ptr<LeadershipLoad> load;
  bool counted_as_leader = false;
  bool counted_in_hosted = false;
  uint64_t apply_burst = kApplyBurstEntries;

  // The process-wide Raft metric series of this node (label node_id); every
  // group of a process writes the same series, so the gauges show the group
  // that changed last.
  struct Metrics {
    explicit Metrics(const std::string& node);
    metrics::Counter& proposals_accepted;
    metrics::Counter& proposals_rejected;
    metrics::Counter& elections;
    metrics::Counter& leader_changes;
    metrics::Counter& append_passes;
    metrics::Gauge& is_leader;
    metrics::Gauge& current_term;
    metrics::Gauge& commit_index;
    metrics::Gauge& last_applied;
  };
  Metrics gauges{std::to_string(cfg.node_id)};
  void count_proposal(bool accepted);

  util::WatchSender<std::optional<uint64_t>> leadership{std::nullopt};
  std::optional<uint64_t> leadership_sent;

  // Boot safety.
  bool suspect = false;
  bool diverged = false;
  bool proven = false;
  uint64_t constructed_at = 0;
  std::optional<uint64_t> boot_hole_holdoff_start;
  std::optional<std::pair<uint64_t, uint64_t>> last_tail_rewrite;
  std::optional<uint64_t> snapshot_heal_warned_at;

  // Apply back-off.
  uint32_t attempts = 0;
  std::optional<uint64_t> apply_retry;

  util::BroadcastSender<AppliedEntry> feed{kCommittedFeedCapacity};

  // Compaction and snapshot transfer.
  uint64_t truncate_marker = 0;
  std::optional<uint64_t> last_backpressure_warn;
  uint64_t next_compaction_check = 0;
  std::map<uint64_t, uint64_t> snapshot_started_at;
  // An installed snapshot point whose WAL truncation failed: written before
  // the next entries, so the WAL never holds a hole.
  std::optional<std::pair<uint64_t, uint64_t>> pending_truncate;

  // Op-digest anchors and the commit-stall watch.
  std::optional<uint64_t> anchor_attempted_at;
  uint64_t stall_commit_index = 0;
  std::optional<uint64_t> stall_since;
  std::optional<uint64_t> last_stall_warning;
};

}  // namespace quorvane::raft::node
