// RaftNode: elections with pre-vote, votes, follower append, replication,
// the leader lease and leadership transfer.
#include <algorithm>
#include <chrono>

#include "raft/node/raft_node.h"
#include "util/debug_format.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::raft::node {

namespace {
constexpr const char* kTarget = "quorvane::raft::node";

bool load_aware_setting() {
  static const bool v = util::env_bool("QUORVANE_LEASE_LOADAWARE", true);
  return v;
}
}  // namespace

void RaftNode::set_leader_cells() {
  shared->is_leader = st_role == RaftRole::Leader;
  count_leadership(st_role == RaftRole::Leader);
  std::optional<uint64_t> leading = st_role == RaftRole::Leader ? std::optional(cfg.node_id) : std::nullopt;
  if (leading != leadership_sent) {
    leadership_sent = leading;
    leadership.send(leading);
  }
  shared->current_term = term;
  std::lock_guard lock(shared->leader_mu);
  shared->leader = leader;
}

bool RaftNode::is_up_to_date(uint64_t last_log_index, uint64_t last_log_term) const {
  return last_log_term > rlog.last_term() || (last_log_term == rlog.last_term() && last_log_index >= rlog.last_index());
}

void RaftNode::on_election_timeout() {
  // Learners replicate but never stand for election.
  if (cfg.self_is_learner()) {
    QV_LOG_DEBUG(kTarget, "[raft {}] election timeout as LEARNER: not campaigning", cfg.group_id);
    return;
  }
  if (!pass_boot_gates()) return;
  if (cfg.pre_vote && cfg.quorum() > 1) {
    start_pre_vote();
  } else {
    campaign();
  }
}

bool RaftNode::handle_campaign_now() {
  if (st_role == RaftRole::Leader || cfg.single_member() || suspect || diverged) return true;
  campaign();
  return true;
}

bool RaftNode::handle_election_trigger() {
  bool leaderless = !leader || *leader == cfg.node_id;
  if (st_role != RaftRole::Follower || !leaderless || cfg.single_member() || suspect || diverged) return false;
  on_election_timeout();
  return true;
}

void RaftNode::start_pre_vote() {
  pre_vote_term = term + 1;
  pre_votes = {cfg.node_id};
  QV_LOG_INFO(kTarget, "[raft {}] pre-vote round for term {} (node {})", cfg.group_id, pre_vote_term, cfg.node_id);
  for (uint64_t peer : cfg.voting_peers()) {
    env->send({cfg.node_id, peer,
               RequestVoteRequest{pre_vote_term, cfg.node_id, rlog.last_index(), rlog.last_term(), true}});
  }
}

void RaftNode::campaign() {
  if (cfg.self_is_learner() || !may_stand_for_election()) return;
  QV_LOG_INFO(kTarget, "[raft {}] starting election for term {} (node {})", cfg.group_id, term + 1, cfg.node_id);
  gauges.elections.inc();
  uint64_t old_term = term;
  auto old_vote = vote;
  auto old_role = st_role;
  auto old_leader = leader;
  term += 1;
  st_role = RaftRole::Candidate;
  vote = cfg.node_id;
  leader.reset();
  votes = {cfg.node_id};
  pre_vote_term = 0;
  if (auto st = persist_hard_state(); !st) {
    // Never ask for votes in a term this node could forget.
    QV_LOG_WARN(kTarget, "[raft {}] aborting election for term {}: WAL persist failed: {}", cfg.group_id, term,
                st.error().to_string());
    term = old_term;
    vote = old_vote;
    st_role = old_role;
    leader = old_leader;
    votes.clear();
    set_leader_cells();
    return;
  }
  set_leader_cells();
  if (votes.size() >= cfg.quorum()) return become_leader();
  for (uint64_t peer : cfg.voting_peers()) {
    env->send({cfg.node_id, peer, RequestVoteRequest{term, cfg.node_id, rlog.last_index(), rlog.last_term(), false}});
  }
}

void RaftNode::become_leader() {
  st_role = RaftRole::Leader;
  leader = cfg.node_id;
  votes.clear();
  next_index.clear();
  match_index.clear();
  for (uint64_t peer : cfg.other_peers()) {
    next_index[peer] = rlog.last_index() + 1;
    match_index[peer] = 0;
  }
  set_leader_cells();
  lease_misses = 0;
  heard_this_window.clear();
  lease_deadline = now() + std::max(cfg.election_timeout_min_ms, cfg.election_timeout_max_ms);
  auto noop = rlog.append(term, std::string());
  if (noop.appended) {
    const LogEntry* e = rlog.entry_at(noop.index);
    if (auto st = persist_entries(std::span<const LogEntry>(e, 1)); !st) {
      rlog.truncate_after(noop.index - 1);
      QV_LOG_WARN(kTarget,
                  "[raft {}] failed to persist election no-op entry index={} for term {}: {} — log rolled back, will "
                  "retry next election",
                  cfg.group_id, noop.index, term, st.error().to_string());
    } else if (cfg.single_member()) {
      commit = std::max(commit, noop.index);
    }
  }
  QV_LOG_INFO(kTarget, "[raft {}] became leader for term {} (node {})", cfg.group_id, term, cfg.node_id);
  gauges.leader_changes.inc();
  gauges.is_leader.set(1);
  gauges.current_term.set(static_cast<int64_t>(term));
  if (!cfg.single_member()) broadcast_append_entries();
}

engine::DbResult<void> RaftNode::step_down(uint64_t new_term, std::optional<uint64_t> new_leader) {
  if (new_leader == cfg.node_id) {
    QV_LOG_WARN(kTarget, "[raft {}] step_down called with leader_id=self (term {}) — storing None", cfg.group_id,
                new_term);
    new_leader.reset();
  }
  QV_LOG_DEBUG(kTarget, "[raft {}] step down to follower, new term {}", cfg.group_id, new_term);
  if (new_term > term) vote.reset();
  term = new_term;
  st_role = RaftRole::Follower;
  leader = new_leader;
  votes.clear();
  pre_vote_term = 0;
  auto outcome = persist_hard_state();
  set_leader_cells();
  gauges.is_leader.set(0);
  gauges.current_term.set(static_cast<int64_t>(term));
  auto waiting = std::move(pending);
  pending.clear();
  for (auto& [idx, reply] : waiting) answer(reply, std::unexpected(std::string("leadership lost")));
  return outcome;
}

engine::DbResult<void> RaftNode::step_down_to_sender(uint64_t new_term, uint64_t sender) {
  uint64_t old_term = term;
  auto old_vote = vote;
  auto old_leader = leader;
  auto old_role = st_role;
  auto st = step_down(new_term, sender);
  if (!st) {
    // Nothing of the new term may be acted on before it is durable.
    term = old_term;
    vote = old_vote;
    leader = old_leader;
    st_role = old_role;
    set_leader_cells();
  }
  return st;
}

void RaftNode::update_leader(std::optional<uint64_t> new_leader) {
  if (new_leader == cfg.node_id && st_role != RaftRole::Leader) {
    QV_LOG_WARN(kTarget, "[raft {}] update_leader(self) while role={} — storing None", cfg.group_id,
                role_name(st_role));
    new_leader.reset();
  }
  if (leader == new_leader) return;
  leader = new_leader;
  set_leader_cells();
}

void RaftNode::record_ack(uint64_t peer) {
  heard_this_window.insert(peer);
  last_ack[peer] = now();
}

void RaftNode::on_snapshot_result(uint64_t peer, uint64_t result_term, bool success, uint64_t snapshot_index) {
  if (result_term > term) {
    (void)step_down(result_term, std::nullopt);
    return;
  }
  if (result_term < term || st_role != RaftRole::Leader) return;
  record_ack(peer);
  if (!success) return;
  uint64_t& match = match_index[peer];
  uint64_t& next = next_index[peer];
  match = std::max(match, snapshot_index);
  next = std::max(next, snapshot_index + 1);
  // The peer's state now comes from a snapshot: a fresh anchor gives it and
  // the others a common starting point for their op-stream digests.
  mint_op_digest_anchor(true);
}

void RaftNode::check_quorum() {
  uint64_t t = now();
  if (t < lease_deadline) return;
  uint64_t window = std::max(cfg.election_timeout_min_ms, cfg.election_timeout_max_ms);
  uint64_t lateness = t - lease_deadline;
  if (lateness > window / 2) {
    QV_LOG_WARN(kTarget,
                "[raft {}] check_quorum: lease check arrived {}ms late — local event-loop stall, verdict void; "
                "re-arming the lease window (term {})",
                cfg.group_id, lateness, term);
    lease_misses = 0;
  } else {
    uint64_t heard = heard_this_window.size() + 1;
    uint64_t need = cfg.quorum();
    if (heard >= need) {
      lease_misses = 0;
    } else {
      lease_misses = lease_misses == UINT32_MAX ? lease_misses : lease_misses + 1;
      uint32_t threshold = std::max<uint32_t>(lease_misses_to_step_down, 1);
      if (threshold > 1 && load && load_aware_setting() &&
          leadership_fair_share(load->groups_led.load(), load->groups_hosted.load(), cfg.peers.size()) ==
              FairShare::Above) {
        QV_LOG_INFO(kTarget, "[raft {}] check_quorum: leading above fair share — overloaded, shedding on first missed window",
                    cfg.group_id);
        threshold = 1;
      }
      if (lease_misses >= threshold) {
        QV_LOG_WARN(kTarget,
                    "[raft {}] check_quorum: heard from {}/{} (need {}) within the lease window for term {} — stepping "
                    "down ({} consecutive missed windows, lost quorum contact)",
                    cfg.group_id, heard, cfg.peers.size(), need, term, lease_misses);
        lease_misses = 0;
        (void)step_down(term, std::nullopt);
        return;
      }
      QV_LOG_WARN(kTarget,
                  "[raft {}] check_quorum: heard from {}/{} (need {}) — missed lease window {}/{}, holding leadership "
                  "(term {})",
                  cfg.group_id, heard, cfg.peers.size(), need, lease_misses, threshold, term);
    }
  }
  heard_this_window.clear();
  lease_deadline = t + window;
}

void RaftNode::broadcast_append_entries() {
  for (uint64_t peer : cfg.other_peers()) launch_append(peer);
  gauges.append_passes.inc();  // once per pass, whatever the number of peers
}

void RaftNode::launch_append(uint64_t peer) {
  uint64_t next = next_index.count(peer) ? next_index[peer] : 1;
  if (next == 0) next = 1;
  uint64_t prev = next - 1;
  if (prev < rlog.snapshot_index()) return send_snapshot(peer);
  uint64_t prev_term = rlog.term_at(prev).value_or(0);
  AppendEntriesRequest req{term, cfg.node_id, prev, prev_term, commit, rlog.entries_from(next, kAppendBatchMaxEntries)};
  req.seq = ++append_seq;
  newest_append[peer] = req.seq;
  env->send({cfg.node_id, peer, std::move(req)});
}

bool RaftNode::handle_peer(PeerMsg& in) {
  PeerMessage& msg = in.message;
  auto respond = [&](PeerBody body) {
    if (in.reply) {
      in.reply(std::move(body));
    } else {
      env->send({cfg.node_id, msg.from, std::move(body)});
    }
  };
  if (auto* req = std::get_if<AppendEntriesRequest>(&msg.body)) {
    uint64_t seq = req->seq;
    auto [resp, rearm] = follower_append(*req);
    resp.seq = seq;
    respond(resp);
    return rearm;
  }
  if (auto* req = std::get_if<RequestVoteRequest>(&msg.body)) {
    auto [resp, rearm] = handle_vote(*req);
    respond(resp);
    return rearm;
  }
  if (auto* resp = std::get_if<AppendEntriesResponse>(&msg.body)) {
    on_append_reply(msg.from, *resp);
    return false;
  }
  if (auto* resp = std::get_if<RequestVoteResponse>(&msg.body)) {
    on_vote_reply(msg.from, *resp);
    return false;
  }
  if (auto* req = std::get_if<InstallSnapshotRequest>(&msg.body)) {
    auto [resp, rearm] = handle_install_snapshot(*req);
    respond(resp);
    return rearm;
  }
  if (auto* resp = std::get_if<InstallSnapshotResponse>(&msg.body)) {
    on_snapshot_result(msg.from, resp->term, resp->installed, resp->last_included_index);
    return false;
  }
  if (auto* req = std::get_if<TimeoutNowRequest>(&msg.body)) {
    auto resp = handle_timeout_now(*req);
    respond(resp);
    return resp.accepted;
  }
  return false;
}

TimeoutNowResponse RaftNode::handle_timeout_now(const TimeoutNowRequest& req) {
  if (req.term < term) return {term, false};
  // A newer term first makes this node a follower of it (a transfer from a
  // leader this node has not heard of yet).
  if (req.term > term) (void)step_down(req.term, std::nullopt);
  if (st_role == RaftRole::Leader || cfg.self_is_learner()) return {term, false};
  if (suspect || diverged) {
    QV_LOG_WARN(kTarget,
                "[raft {}] refusing TimeoutNow from leader {}: state {} — a quarantined replica must not be "
                "transferred leadership",
                cfg.group_id, req.leader_id, diverged ? "DIVERGED" : "suspect");
    return {term, false};
  }
  uint64_t before = term;
  campaign();
  // campaign() gives up when the new term cannot be made durable.
  return {term, term > before};
}

void RaftNode::on_heartbeat_reply(uint64_t peer, uint64_t peer_term) {
  if (peer_term > term) {
    // A failed HardState write has been reported by step_down already.
    (void)step_down(peer_term, std::nullopt);
  } else if (peer_term == term && st_role == RaftRole::Leader) {
    record_ack(peer);
  }
}

std::pair<AppendEntriesResponse, bool> RaftNode::follower_append(AppendEntriesRequest& req) {
  uint64_t last_new = req.entries.empty() ? req.prev_log_index : req.entries.back().index;
  if (req.term > term) {
    if (auto st = step_down_to_sender(req.term, req.leader_id); !st) {
      QV_LOG_WARN(kTarget,
                  "[raft {}] HardState persist failed during step_down, replying success=false so leader retries (no "
                  "entries persisted at unpersisted term): {}",
                  cfg.node_id, st.error().to_string());
      return {{term, false, 0, 0, last_new}, true};
    }
  } else if (req.term < term) {
    return {{term, false, 0, 0, last_new}, false};
  }
  if (st_role == RaftRole::Candidate) (void)step_down(term, req.leader_id);
  if (st_role == RaftRole::Leader) {
    // Two leaders in one term cannot happen; refuse rather than corrupt.
    QV_LOG_ERROR(kTarget, "[raft {}] INVARIANT VIOLATION: AppendEntries from {} for our own leader term {}",
                 cfg.group_id, req.leader_id, term);
    return {{term, false, 0, 0, last_new}, false};
  }
  last_leader_contact = now();
  has_leader_contact = true;
  update_leader(req.leader_id);

  if (diverged) {
    // Only the leader's whole log, from index 1, can replace a state known
    // to differ from the group's.
    if (req.prev_log_index != 0 || req.entries.empty()) return {{term, false, 0, 1, last_new}, true};
    QV_LOG_WARN(kTarget,
                "[raft {}] divergence heal: leader {} offered its full log — resetting the local log and replaying "
                "from index 1",
                cfg.group_id, req.leader_id);
    rlog.reset();
    commit = 0;
    applied = 0;
    shared->applied_index = 0;
    suspect = diverged = proven = false;
    boot_hole_holdoff_start.reset();
    shared->suspect_flag = false;
    shared->diverged_flag = false;
    shared->proven_diverged_flag = false;
  }

  uint64_t keep_point = rlog.last_index();
  for (const auto& e : req.entries) {
    if (e.index <= rlog.snapshot_index() || rlog.term_at(e.index) != e.term) {
      keep_point = e.index == 0 ? 0 : e.index - 1;
      break;
    }
  }
  std::vector<LogEntry> copy = req.entries;
  if (rlog.try_append(req.prev_log_index, req.prev_log_term, std::move(req.entries))) {
    // Persist what this append added (entries after keep_point).
    std::vector<LogEntry> added;
    for (auto& e : copy)
      if (e.index > keep_point) added.push_back(std::move(e));
    if (auto st = persist_entries(added); !st) {
      uint64_t r = std::max({keep_point, commit, applied});
      if (rlog.snapshot_index() <= r && r < rlog.last_index()) rlog.truncate_after(r);
      QV_LOG_WARN(kTarget, "[raft {}] follower WAL persist failed, replying success=false so leader retries: {}",
                  cfg.node_id, st.error().to_string());
      return {{term, false, 0, 0, last_new}, true};
    }
    if (req.leader_commit > commit && last_new > commit) commit = std::min(req.leader_commit, last_new);
    shared->last_leader_contact_ms = env->wall_ms();
    return {{term, true, 0, 0, last_new}, true};
  }
  uint64_t my_term = rlog.term_at(req.prev_log_index).value_or(0);
  if (req.prev_log_index != 0 && req.prev_log_index < rlog.snapshot_index() && !diverged) {
    // Everything up to the snapshot point is committed, so it matches the
    // leader's log: go on right after it. (Answering 1 here would send the
    // leader back to a snapshot this replica must refuse, as it is not above
    // its commit index: neither side would ever move again.)
    return {{term, false, 0, rlog.snapshot_index() + 1, last_new}, true};
  }
  if (req.prev_log_index != 0 && (req.prev_log_index < rlog.snapshot_index() ||
                                  (req.prev_log_index == rlog.snapshot_index() && my_term != req.prev_log_term))) {
    // Only a snapshot can repair a history that differs below the compacted
    // prefix; the leader keeps retrying until its transfer lands, so the
    // warning is rate-limited.
    uint64_t t = now();
    if (!snapshot_heal_warned_at || (t - std::min(t, *snapshot_heal_warned_at)) / 1000 > 29) {
      snapshot_heal_warned_at = t;
      QV_LOG_WARN(kTarget,
                  "[raft {}] rejecting AppendEntries from leader {}: prev={} is at/below our compacted "
                  "snapshot_index={} on a different history (commit={}, last_index={}) — requesting snapshot heal "
                  "(conflict_index=1; repeats suppressed for 30s — continued rejects while the leader's transfer is "
                  "pending are expected)",
                  cfg.group_id, req.leader_id, req.prev_log_index, rlog.snapshot_index(), commit, rlog.last_index());
    }
    return {{term, false, my_term, 1, last_new}, true};
  }
  return {{term, false, my_term, req.prev_log_index, last_new}, true};
}

std::pair<RequestVoteResponse, bool> RaftNode::handle_vote(const RequestVoteRequest& req) {
  bool up_to_date = is_up_to_date(req.last_log_index, req.last_log_term);
  if (req.pre_vote) {
    bool grant = st_role != RaftRole::Leader && up_to_date && req.term > term && !diverged;
    if (leader && has_leader_contact && now() - last_leader_contact < cfg.election_timeout_min_ms) grant = false;
    return {{term, grant, true}, false};
  }
  if (diverged) return {{term, false, false}, false};
  if (req.term > term) (void)step_down(req.term, std::nullopt);
  if (req.term < term) return {{term, false, false}, false};
  if (!up_to_date || (vote && *vote != req.candidate_id)) return {{term, false, false}, false};
  auto old_vote = vote;
  vote = req.candidate_id;
  if (auto st = persist_hard_state(); !st) {
    vote = old_vote;
    QV_LOG_WARN(kTarget, "[raft {}] declining vote for {}: WAL persist failed: {}", cfg.group_id, req.candidate_id,
                st.error().to_string());
    return {{term, false, false}, false};
  }
  return {{term, true, false}, true};
}

void RaftNode::on_append_reply(uint64_t peer, const AppendEntriesResponse& resp) {
  if (resp.term > term) {
    (void)step_down(resp.term, std::nullopt);
    return;
  }
  if (resp.term < term || st_role != RaftRole::Leader) return;
  record_ack(peer);
  uint64_t& next = next_index[peer];
  uint64_t& match = match_index[peer];
  if (next == 0) next = 1;
  // Requests to a peer overlap (every tick starts one); only the answer to
  // the newest starts the next request, so that there is one chain per peer
  // however many ticks passed. An answer without a seq counts as the newest.
  bool newest = resp.seq == 0 || resp.seq >= newest_append[peer];
  if (resp.success) {
    match = std::max(match, resp.last_index);
    next = std::max(next, match + 1);
    if (newest && next <= rlog.last_index()) launch_append(peer);
    return;
  }
  // The follower says where to go on; without a hint, one entry back. Not
  // clamped at the match point: a follower that lost its state or found it
  // diverged (conflict index 1) must get the log again from the start, and
  // no longer counts for commits.
  next = resp.conflict_index != 0 ? resp.conflict_index : (next > 1 ? next - 1 : 1);
  if (resp.conflict_index == 1) match = 0;
  // Below the snapshot point only a snapshot helps, and that goes out at
  // most once per resend interval: the next tick's probe asks again rather
  // than a probe per answer.
  if (newest && next > rlog.snapshot_index()) launch_append(peer);
}

void RaftNode::on_vote_reply(uint64_t peer, const RequestVoteResponse& resp) {
  if (resp.pre_vote) {
    if (resp.term > term && !resp.vote_granted) {
      (void)step_down(resp.term, std::nullopt);
      return;
    }
    if (!resp.vote_granted || pre_vote_term != term + 1 || st_role == RaftRole::Leader || cfg.is_learner(peer)) return;
    pre_votes.insert(peer);
    if (pre_votes.size() >= cfg.quorum()) campaign();
    return;
  }
  if (resp.term > term) {
    (void)step_down(resp.term, std::nullopt);
    return;
  }
  if (st_role != RaftRole::Candidate || resp.term != term || !resp.vote_granted || cfg.is_learner(peer)) return;
  votes.insert(peer);
  if (votes.size() >= cfg.quorum()) become_leader();
}

std::expected<void, std::string> RaftNode::transfer_leadership(uint64_t target) {
  if (st_role != RaftRole::Leader) {
    return std::unexpected(fmt::format("not leader (role={}, leader_hint={})", role_name(st_role), util::debug(leader)));
  }
  if (target == cfg.node_id) return {};
  auto others = cfg.other_peers();
  if (std::find(others.begin(), others.end(), target) == others.end()) {
    return std::unexpected(fmt::format("target {} is not a peer of this group", target));
  }
  if (cfg.is_learner(target)) {
    return std::unexpected(fmt::format("target {} is a learner (non-voting) — promote it first", target));
  }
  uint64_t m = match_index_of(target);
  if (m < rlog.last_index()) {
    return std::unexpected(
        fmt::format("target {} not caught up (match_index={}, last_index={})", target, m, rlog.last_index()));
  }
  QV_LOG_INFO(kTarget, "[raft {}] transferring leadership to caught-up peer {} (term {}, last_index {})", cfg.group_id,
              target, term, rlog.last_index());
  env->send({cfg.node_id, target, TimeoutNowRequest{term, cfg.node_id}});
  return {};
}

}  // namespace quorvane::raft::node
