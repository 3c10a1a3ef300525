// RaftNode: durable truncation, the tail rewrite that unpins old WAL
// segments, background truncation and the boot-safety election gate.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "raft/node/raft_node.h"
#include "util/debug_format.h"
#include "util/env.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvane::raft::node {

namespace {
constexpr const char* kTarget = "quorvane::raft::node";
}  // namespace

uint64_t wal_rewrite_max_bytes() {
  static const uint64_t v = [] {
    auto text = util::env_text("QUORVANE_WAL_REWRITE_MAX_BYTES");
    if (!text) return uint64_t{65536};
    auto n = util::parse_unsigned_decimal(*text, UINT64_MAX);
    return n && *n != 0 ? *n : uint64_t{65536};
  }();
  return v;
}

uint64_t boot_hole_holdoff_ms() {
  static const uint64_t v = util::env_u64("QUORVANE_BOOT_HOLE_HOLDOFF_MS", 300000);
  return v;
}

uint64_t RaftNode::boot_hole_holdoff() const {
  uint64_t base = boot_hole_holdoff_ms();
  uint64_t extra = 100 * std::min<uint64_t>(cfg.boot_hole_entries, 600);
  return base > UINT64_MAX - extra ? UINT64_MAX : base + extra;
}

bool RaftNode::may_stand_for_election() {
  if (!suspect && !diverged) return true;
  uint64_t t = now();
  if (diverged) {
    // A proven divergence (no hold-off start) heals only by a re-install.
    if (!boot_hole_holdoff_start || t - *boot_hole_holdoff_start < boot_hole_holdoff()) return false;
  }
  if (suspect && (cfg.suspect_holdoff_ms == 0 || t - constructed_at < cfg.suspect_holdoff_ms)) return false;
  return true;
}

bool RaftNode::pass_boot_gates() {
  uint64_t t = now();
  if (diverged) {
    if (boot_hole_holdoff_start) {
      uint64_t elapsed = t - std::min(t, *boot_hole_holdoff_start);
      if (elapsed >= boot_hole_holdoff()) {
        QV_LOG_ERROR(kTarget,
                     "[raft {}] boot-hole hold-off expired after {} with no leader to heal from (all replicas "
                     "hole-flagged?) — standing for election WITH a proven hole of {} entr(ies); least-loss replica "
                     "wins by the gap-proportional delay",
                     cfg.group_id, util::debug(std::chrono::milliseconds(elapsed)), cfg.boot_hole_entries);
        diverged = false;
        proven = false;
        boot_hole_holdoff_start.reset();
        shared->diverged_flag = false;
        shared->proven_diverged_flag = false;
      }
    }
    if (diverged) {
      QV_LOG_WARN(kTarget,
                  "[raft {}] election timeout while state-DIVERGED: refusing candidacy until the leader re-installs "
                  "this shard's state",
                  cfg.group_id);
      return false;
    }
  }
  if (suspect) {
    uint64_t elapsed = t - std::min(t, constructed_at);
    if (cfg.suspect_holdoff_ms == 0 || elapsed < cfg.suspect_holdoff_ms) {
      QV_LOG_INFO(kTarget, "[raft {}] election timeout while state-suspect: refusing candidacy (unverified for {})",
                  cfg.group_id, util::debug(std::chrono::milliseconds(elapsed)));
      return false;
    }
    QV_LOG_WARN(kTarget,
                "[raft {}] state-suspect hold-off expired after {} without a verification opportunity — standing for "
                "election UNVERIFIED",
                cfg.group_id, util::debug(std::chrono::milliseconds(elapsed)));
    suspect = false;
    shared->suspect_flag = false;
  }
  return true;
}

engine::DbResult<void> RaftNode::persist_truncate(uint64_t index, uint64_t term_at) {
  if (!storage) return {};
  return on_wal_error("persist truncate", storage->persist_truncate(cfg.group_id, index, term_at));
}

bool RaftNode::tail_rewrite() {
  if (!storage) return false;
  auto manifest = storage->manifest_floor(cfg.group_id);
  if (!manifest) return false;
  uint64_t floor = *manifest;
  uint64_t last = rlog.last_index();
  if (last_tail_rewrite && *last_tail_rewrite == std::pair{floor, last}) return false;
  if (floor >= last || floor < rlog.snapshot_index()) return false;
  uint64_t n = last - floor;
  if (n > kTailRewriteMaxEntries) return false;
  auto entries = rlog.entries_from(floor + 1, n);
  if (entries.size() < n) return false;
  uint64_t bytes = 0;
  for (const auto& e : entries) bytes += e.data.size();
  if (bytes > wal_rewrite_max_bytes()) return false;
  uint64_t floor_term = 0;
  if (floor == rlog.snapshot_index()) {
    floor_term = rlog.snapshot_term();
  } else if (floor != 0) {
    auto t = rlog.term_at(floor);
    if (!t) return false;
    floor_term = *t;
  }
  auto st = storage->rewrite_tail(cfg.group_id, floor, floor_term, entries, HardState{term, vote}, commit);
  if (!st) {
    QV_LOG_WARN(kTarget, "[raft {}] tail-rewrite failed ({}); falling back to force-flush", cfg.group_id,
                st.error().to_string());
    return false;
  }
  QV_LOG_INFO(kTarget,
              "[raft {}] tail-rewrite: re-appended {} entries ({}B, [{}..={}]) into the active WAL segment; old "
              "segments unpinned without a flush",
              cfg.group_id, n, bytes, floor + 1, last);
  last_tail_rewrite = std::pair{floor, last};
  return true;
}

void background_persist_truncate(util::BlockingPool& pool, std::shared_ptr<RaftStorage> storage, uint64_t group,
                                 uint64_t index, uint64_t term, std::string message) {
  if (!storage) return;
  pool.spawn("raft-persist-truncate", [storage = std::move(storage), group, index, term,
                                       message = std::move(message)]() mutable {
    if (auto st = storage->persist_truncate(group, index, term); !st) {
      QV_LOG_ERROR(kTarget, "{}{}", message, st.error().to_string());
    }
    storage.reset();
  });
}

}  // namespace quorvane::raft::node
