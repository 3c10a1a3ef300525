// RaftNode: keeping the log bounded (WAL truncation marker, in-memory
// compaction), sending the state to a follower whose next entry
// was compacted away, and installing a leader's state on a follower.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "raft/node/raft_node.h"
#include "util/debug_format.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::raft::node {

namespace {
constexpr const char* kTarget = "quorvane::raft::node";
constexpr uint64_t kCompactionRecheckMs = 5'000;
constexpr uint64_t kBackpressureWarnIntervalMs = 60'000;
constexpr uint64_t kSnapshotResendSecsDefault = 30;

uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t mib(uint64_t bytes) { return bytes >> 20; }
}  // namespace

bool RaftNode::snapshot_capable() const { return hooks != nullptr || (sm && sm->supports_snapshot()); }

void RaftNode::compaction_pass() {
  if (cfg.snapshot_threshold == 0 || !sm) return;
  uint64_t t = now();
  std::optional<uint64_t> flushed;
  if (hooks) {
    flushed = hooks->flushed_index(applied);
  } else {
    flushed = sm->durable_index();
  }
  bool behind = !(flushed && *flushed >= applied);
  uint64_t bytes = rlog.resident_bytes();
  bool size_pressure = cfg.backpressure_high_bytes != 0 && bytes > cfg.backpressure_high_bytes / 2;
  uint64_t flush_gap = flushed && *flushed <= applied ? applied - *flushed : 0;
  bool gap_pressure = flush_gap >= cfg.snapshot_threshold;
  bool buffered = !flushed && sm->has_buffered_writes();

  // Flushing under pressure is the backpressure daemon's (it runs beside
  // the loop); this pass only follows what became durable.
  if (cfg.backpressure_high_bytes != 0 && bytes > cfg.backpressure_high_bytes) {
    if (!last_backpressure_warn || t - std::min(t, *last_backpressure_warn) >= kBackpressureWarnIntervalMs) {
      last_backpressure_warn = t;
      QV_LOG_WARN(kTarget,
                  "[raft {}] BACKPRESSURE ACTIVE: log={}MiB high={}MiB behind={} flushed={} last_applied={} "
                  "snapshot_index={} flush_gap={} size_pressure={} gap_pressure={} supports_snapshot={} "
                  "wal_truncate_marker={}",
                  cfg.group_id, mib(bytes), mib(cfg.backpressure_high_bytes), behind, util::debug(flushed), applied,
                  rlog.snapshot_index(), flush_gap, size_pressure, gap_pressure, snapshot_capable(),
                  truncate_marker);
    }
  } else {
    last_backpressure_warn.reset();
  }

  // The highest index the log may be dropped up to: nothing the state
  // machine could still lose, and (without snapshots) nothing a slow
  // follower still needs.
  uint64_t safe = sub0(applied, cfg.snapshot_trailing);
  if (flushed) {
    safe = std::min(safe, *flushed);
  } else {
    // Nothing proves durability: the WAL keeps everything above the marker
    // (dropping records whose effects may still be only in memory would
    // lose them in a crash).
    if (buffered) {
      QV_LOG_DEBUG(kTarget, "[raft {}] flushed_index=None but buffered writes exist — truncation held at marker {}",
                   cfg.group_id, truncate_marker);
    }
    safe = std::min(safe, truncate_marker);
  }
  if (st_role == RaftRole::Leader && !cfg.other_peers().empty()) {
    uint64_t s = UINT64_MAX;
    for (uint64_t peer : cfg.other_peers()) s = std::min(s, match_index_of(peer));
    // Only a machine that can send its state may leave a follower behind
    // (a durable store alone compacts, but cannot catch a follower up).
    if (sm->supports_snapshot()) s = std::max(s, sub0(applied, 2 * cfg.snapshot_trailing));
    safe = std::min(safe, s);
  }

  // Rule A: move the WAL truncation marker up to safe.
  if (truncate_marker < safe && safe > rlog.snapshot_index()) {
    if (auto term_at = rlog.term_at(safe)) {
      sm->checkpoint_op_digest(safe);
      uint64_t previous = truncate_marker;
      truncate_marker = safe;
      if (storage) {
        QV_LOG_INFO(kTarget, "[raft {}] truncate-marker advance (A): {} → {}", cfg.group_id, previous, safe);
        env->run_blocking([storage = storage, group = cfg.group_id, safe, term = *term_at]() {
          if (auto st = storage->persist_truncate(group, safe, term); !st) {
            QV_LOG_ERROR(kTarget, "{}{}", kCompactionTruncateFailed, st.error().to_string());
          }
        });
      }
    }
  }

  // In-memory compaction, at most every 5 s after one ran.
  if (t < next_compaction_check) return;
  bool by_count = applied - std::min(applied, rlog.snapshot_index()) >= cfg.snapshot_threshold;
  bool by_size = size_pressure;
  if (!by_count && !by_size) return;
  // Without a durable store or a snapshot the log is the only copy of the
  // state: it stays.
  if (!snapshot_capable()) return;
  uint64_t target = safe;
  if (target <= rlog.snapshot_index()) return;
  auto target_term = rlog.term_at(target);
  if (!target_term) return;
  if (!hooks && sm->supports_snapshot() && !sm->export_snapshot()) {
    QV_LOG_WARN(kTarget, "[raft {}] skipping log compaction at {} because snapshot creation failed", cfg.group_id,
                target);
    return;
  }
  uint64_t old_index = rlog.snapshot_index();
  uint64_t old_bytes = rlog.resident_bytes();
  rlog.compact(target, *target_term);
  next_compaction_check = t + kCompactionRecheckMs;
  QV_LOG_INFO(kTarget,
              "[raft {}] compacted log ({}): snapshot {} → {}, last_applied={}, entries_freed={}, bytes {}MiB → {}MiB",
              cfg.group_id, by_count && by_size ? "by_count+by_size" : (by_count ? "by_count" : "by_size"), old_index,
              target, applied, target - old_index, mib(old_bytes), mib(rlog.resident_bytes()));
}

void RaftNode::send_snapshot(uint64_t peer) {
  uint64_t t = now();
  uint64_t resend_ms = util::env_u64("QUORVANE_SHARD_SNAPSHOT_RESEND_SECS", kSnapshotResendSecsDefault) * 1000;
  auto started = snapshot_started_at.find(peer);
  bool may_start = started == snapshot_started_at.end() || t - std::min(t, started->second) >= resend_ms;
  if (may_start) {
    snapshot_started_at[peer] = t;
    // The advertised point: the state as of last_applied, which is what
    // export_snapshot() returns right now, between two applies.
    uint64_t index = std::max(applied, rlog.snapshot_index());
    uint64_t index_term = rlog.snapshot_term();
    if (index != rlog.snapshot_index()) {
      if (auto at = rlog.term_at(index)) {
        index_term = *at;
      } else {
        index = rlog.snapshot_index();
      }
    }
    QV_LOG_INFO(kTarget, "[raft {}] starting InstallSnapshot transfer to peer {} (advertised index {}, term {})",
                cfg.group_id, peer, index, term);
    std::string data;
    if (sm) {
      if (auto bytes = sm->export_snapshot()) data = std::move(*bytes);
    }
    env->send({cfg.node_id, peer, InstallSnapshotRequest{term, cfg.node_id, index, index_term, std::move(data)}});
  }
  // The probe keeps the follower's election timer and the leader's lease
  // going while the transfer runs.
  AppendEntriesRequest probe{term, cfg.node_id, rlog.snapshot_index(), rlog.snapshot_term(),
                             std::min(commit, rlog.snapshot_index()), {}};
  probe.seq = ++append_seq;
  newest_append[peer] = probe.seq;
  env->send({cfg.node_id, peer, std::move(probe)});
}

std::pair<InstallSnapshotResponse, bool> RaftNode::handle_install_snapshot(const InstallSnapshotRequest& req) {
  uint64_t index = req.last_included_index;
  if (req.term > term) {
    if (auto st = step_down_to_sender(req.term, req.leader_id); !st) {
      QV_LOG_WARN(kTarget,
                  "[raft {}] HardState persist failed during step_down, replying installed=false so leader retries: {}",
                  cfg.node_id, st.error().to_string());
      return {{term, false, index}, true};
    }
  } else if (req.term < term) {
    return {{term, false, index}, false};
  }
  if (st_role == RaftRole::Candidate) (void)step_down(term, req.leader_id);
  if (st_role == RaftRole::Leader) {
    QV_LOG_ERROR(kTarget, "[raft {}] INVARIANT VIOLATION: InstallSnapshot from {} for our own leader term {}",
                 cfg.group_id, req.leader_id, term);
    return {{term, false, index}, false};
  }
  last_leader_contact = now();
  has_leader_contact = true;
  update_leader(req.leader_id);
  if (index > log::kMaxLogIndex) {
    QV_LOG_ERROR(kTarget,
                 "[raft {}] rejecting InstallSnapshot from leader {}: last_included_index {} exceeds the maximum valid "
                 "snapshot index {} (treating as corrupt/malicious — refusing to restore)",
                 cfg.group_id, req.leader_id, index, log::kMaxLogIndex);
    return {{term, false, index}, true};
  }
  if (index <= commit && !diverged) return {{term, false, index}, true};

  bool restored = false;
  if (sm) {
    if (req.state_verified && !req.verified_digest.empty()) {
      restored = sm->install_verified(
          index, req.last_included_term,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.verified_digest.data()),
                                   req.verified_digest.size()));
    } else if (!req.data.empty()) {
      restored = sm->restore_snapshot(index, req.last_included_term, req.data);
    }
  }
  if (!restored) {
    QV_LOG_DEBUG(kTarget,
                 "[raft {}] InstallSnapshot from leader {} (last_included_index={}) produced no state-machine restore; "
                 "not advancing last_applied ({}), leaving entries to be re-replicated via AppendEntries",
                 cfg.group_id, req.leader_id, index, applied);
    return {{term, false, index}, true};
  }

  rlog.install_snapshot_point(index, req.last_included_term);
  commit = std::max(commit, index);
  applied = index;
  shared->applied_index = index;
  if (diverged || suspect) {
    QV_LOG_WARN(kTarget,
                "[raft {}] snapshot install from leader {} healed the quarantined state at index {} — releasing "
                "suspect/diverged flags",
                cfg.group_id, req.leader_id, index);
    suspect = diverged = proven = false;
    boot_hole_holdoff_start.reset();
    shared->suspect_flag = false;
    shared->diverged_flag = false;
    shared->proven_diverged_flag = false;
  }
  if (storage) (void)persist_hard_state();
  if (index > truncate_marker) {
    if (auto st = persist_truncate(index, req.last_included_term); st) {
      truncate_marker = index;
      pending_truncate.reset();
    } else {
      // The WAL still holds the old log, which ends below the new point:
      // entries after the point written now would leave a hole in it, so
      // the truncation is written before any of them (persist_entries).
      pending_truncate = std::pair{index, req.last_included_term};
      QV_LOG_WARN(kTarget,
                  "[raft {}] InstallSnapshot: persist_truncate({}) failed: {}; marker will be re-advanced by the "
                  "compaction tick",
                  cfg.group_id, index, st.error().to_string());
    }
  }
  persist_commit_index();
  return {{term, true, index}, true};
}

void RaftNode::on_divergence_verdict(const std::array<uint8_t, 16>& local_digest, uint64_t local_entries,
                                     uint64_t applied_at, uint64_t leader_entries, uint64_t leader_applied) {
  if (!suspect || diverged || applied_at != applied || applied_at != leader_applied) return;
  if (leader_entries < local_entries / 2 && !util::env_flag("QUORVANE_VERIFY_WIPE_FOR_POORER_LEADER")) {
    QV_LOG_ERROR(kTarget,
                 "[raft {}] state divergence at applied index {} but the LEADER is the drastically poorer side "
                 "(entries: local={} vs leader={}) — REFUSING the self-wipe; this replica stays quarantined and keeps "
                 "its data. The leader has likely lost state and must not be healed toward. Set "
                 "QUORVANE_VERIFY_WIPE_FOR_POORER_LEADER=1 to restore the old behavior.",
                 cfg.group_id, applied_at, local_entries, leader_entries);
    return;
  }
  QV_LOG_ERROR(kTarget,
               "[raft {}] state divergence PROVEN at applied index {}: local digest [{:02x}] != leader digest (entries "
               "{} vs {}) — the crashed incarnation durably lost applied data; wiping and re-healing",
               cfg.group_id, applied_at, fmt::join(local_digest, ", "), local_entries, leader_entries);
  bool reset = sm && sm->reset_for_replay();
  if (reset) {
    applied = 0;
    shared->applied_index = 0;
  }
  if (!reset) {
    // The state was not wiped: applied stays what the machine holds, or the
    // loop would apply the log a second time on top of it.
    QV_LOG_ERROR(kTarget, "[raft {}] state reset unsupported/failed; forcing snapshot healing", cfg.group_id);
  } else if (rlog.snapshot_index() == 0) {
    QV_LOG_WARN(kTarget,
                "[raft {}] divergence heal: full local log available — replaying committed entries 1..={} onto the "
                "wiped state",
                cfg.group_id, commit);
    suspect = false;
    shared->suspect_flag = false;
    return;
  } else {
    QV_LOG_WARN(kTarget,
                "[raft {}] divergence heal: log starts at {} (prefix compacted) — refusing AppendEntries until the "
                "leader re-installs the shard state",
                cfg.group_id, rlog.snapshot_index());
  }
  // Only a snapshot (or the leader's whole log) can heal it now.
  diverged = true;
  proven = true;
  boot_hole_holdoff_start.reset();
  shared->diverged_flag = true;
  shared->proven_diverged_flag = true;
}

}  // namespace quorvane::raft::node
