// RaftNode: the leader's watchdog duties on its heartbeat tick — op-digest
// anchors and the commit-stall warning.
#include <span>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "raft/node/raft_node.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::raft::node {

namespace {
constexpr const char* kTarget = "quorvane::raft::node";
}  // namespace

void RaftNode::mint_op_digest_anchor(bool force) {
  if (!util::env_bool("QUORVANE_OPSTREAM_DIGEST", true)) return;
  if (rlog.last_index() >= log::kMaxLogIndex) return;
  bool shard = !cfg.metadata_group;
  if (shard && (!sm || !sm->digest_support())) return;
  uint64_t t = now();
  // A tick that finds the digest already kept appends nothing and does not
  // start the cooldown: otherwise the ticks of a leader whose replicas keep a
  // digest would hold off, almost without end, the anchor that a snapshot
  // transfer asks for.
  if (shard && !force && sm->op_stream_digest()) return;
  if (anchor_attempted_at && t < *anchor_attempted_at + kOpDigestAnchorCooldownMs) return;
  // The cooldown runs from every attempt, a failed one included.
  anchor_attempted_at = t;
  auto appended = rlog.append(term, std::string(OP_DIGEST_ANCHOR_KEY));
  if (!appended.appended) return;
  const LogEntry* e = rlog.entry_at(appended.index);
  if (auto st = persist_entries(std::span<const LogEntry>(e, 1)); !st) {
    rlog.truncate_after(appended.index - 1);
    QV_LOG_WARN(kTarget,
                "[raft {}] failed to persist op-digest anchor entry index={}: {} — rolled back, will retry after the "
                "mint cooldown",
                cfg.group_id, appended.index, st.error().to_string());
    return;
  }
  if (cfg.single_member()) commit = std::max(commit, appended.index);
  QV_LOG_INFO(kTarget, "[raft {}] minted op-digest anchor entry at index {} (term {})", cfg.group_id, appended.index,
              term);
}

void RaftNode::check_commit_stall() {
  uint64_t threshold = util::env_u64_plain("QUORVANE_COMMIT_STALL_WARN_SECS", kCommitStallWarnSecsDefault);
  if (threshold == 0) return;
  uint64_t last = rlog.last_index();
  if (commit >= last) {
    stall_since.reset();
    return;
  }
  uint64_t t = now();
  if (!stall_since || commit != stall_commit_index) {
    stall_commit_index = commit;
    stall_since = t;
    return;
  }
  auto whole_secs_since = [t](uint64_t since) { return t > since ? (t - since) / 1000 : 0; };
  uint64_t stalled = whole_secs_since(*stall_since);
  if (stalled < threshold) return;
  if (last_stall_warning && whole_secs_since(*last_stall_warning) < threshold) return;
  last_stall_warning = t;
  QV_LOG_WARN(kTarget, "[raft {}] COMMIT STALLED {}s as leader term {}: commit={} last_index={} snapshot_index={} — {}",
              cfg.group_id, stalled, term, commit, last, rlog.snapshot_index(),
              fmt::join(progress_summary(), ", "));
}

}  // namespace quorvane::raft::node
