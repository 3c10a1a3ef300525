// RaftNode: construction from the replayed log, the run loop iteration,
// proposals with their refusals, commit and apply.
#include "raft/node/raft_node.h"

#include <algorithm>
#include <chrono>

#include "metrics/families.h"
#include "util/debug_format.h"
#include "util/env.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvane::raft::node {

namespace {
constexpr const char* kTarget = "quorvane::raft::node";

// QUORVANE_APPLY_BURST_ENTRIES: entries applied per iteration (0 = no
// limit), read once per process; surrounding white space is ignored.
uint64_t apply_burst_setting() {
  static const uint64_t v = [] {
    auto text = util::env_text("QUORVANE_APPLY_BURST_ENTRIES");
    if (!text) return kApplyBurstEntries;
    auto n = util::parse_unsigned_decimal(util::trim_unicode_whitespace(*text), UINT64_MAX);
    return n.value_or(kApplyBurstEntries);
  }();
  return v;
}

bool load_aware() {
  static const bool v = util::env_bool("QUORVANE_LEASE_LOADAWARE", true);
  return v;
}

uint32_t lease_misses_setting() {
  static const uint64_t v = util::env_u64("QUORVANE_LEASE_MISSES_TO_STEP_DOWN", 1);
  return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
}
}  // namespace

FairShare leadership_fair_share(uint64_t led, uint64_t hosted, uint64_t members) {
  if (hosted < 1 || members == 0) return FairShare::Undetermined;
  if (led < hosted / members) return FairShare::Below;
  if (led > (hosted + members - 1) / members) return FairShare::Above;
  return FairShare::Within;
}

PeerBody node_gone_reply(const PeerBody& request) {
  if (auto* v = std::get_if<RequestVoteRequest>(&request)) return RequestVoteResponse{0, false, v->pre_vote};
  if (std::holds_alternative<TimeoutNowRequest>(request)) return TimeoutNowResponse{};
  if (auto* i = std::get_if<InstallSnapshotRequest>(&request)) {
    return InstallSnapshotResponse{0, false, i->last_included_index};
  }
  return AppendEntriesResponse{};
}

const char* role_name(RaftRole role) {
  switch (role) {
    case RaftRole::Follower: return "Follower";
    case RaftRole::Candidate: return "Candidate";
    case RaftRole::Leader: return "Leader";
  }
  return "?";
}

RaftNode::RaftNode(RaftGroupConfig config, std::shared_ptr<StateMachine> sm, std::shared_ptr<RaftStorage> storage,
                   std::shared_ptr<RaftEnvironment> env, std::optional<wal::ReplayedLog> replayed,
                   std::shared_ptr<LeadershipLoad> load)
    : cfg(std::move(config)), sm(std::move(sm)), storage(std::move(storage)), env(std::move(env)),
      load(std::move(load)) {
  lease_misses_to_step_down = lease_misses_setting();
  apply_burst = apply_burst_setting();
  if (this->sm) hooks = this->sm->flush_hooks();
  if (this->storage && replayed) {
    term = replayed->current_term;
    vote = replayed->voted_for;
    rlog = log::RaftLog::restore(replayed->snapshot_index, replayed->snapshot_term, std::move(replayed->entries));
    uint64_t durable_last_term = std::max(replayed->snapshot_term, rlog.last_term());
    if (term < durable_last_term) {
      QV_LOG_WARN(kTarget,
                  "[raft {}] restored HardState term {} is below durable last-log term {}; reconciling current_term up "
                  "to avoid term regression",
                  cfg.node_id, term, durable_last_term);
      term = durable_last_term;
      vote.reset();
      if (auto st = this->storage->persist_hard_state(cfg.group_id, {term, vote}); !st) {
        QV_LOG_WARN(kTarget, "[raft {}] failed to re-persist reconciled HardState at term {}: {}; will re-persist on the "
                             "next term advance",
                    cfg.node_id, term, st.error().to_string());
      }
    }
    commit = std::min(rlog.last_index(), std::max(replayed->commit_index, rlog.snapshot_index()));
    applied = cfg.reapply_from_snapshot ? rlog.snapshot_index() : commit;
    truncate_marker = rlog.snapshot_index();
  }
  persisted_commit = commit;
  shared->applied_index = applied;
  shared->current_term = term;

  // Boot safety: a one-member group has nobody to verify against or heal
  // from, so it ignores every boot flag.
  constructed_at = this->env ? this->env->now_ms() : 0;
  bool multi = cfg.peers.size() >= 2;
  proven = cfg.proven_diverged && multi;
  suspect = (cfg.boot_suspect || cfg.boot_hole || proven) && multi;
  diverged = (cfg.boot_hole || proven) && multi;
  if (cfg.boot_hole && multi && !proven) boot_hole_holdoff_start = constructed_at;
  shared->suspect_flag = suspect;
  shared->diverged_flag = diverged;
  shared->proven_diverged_flag = proven;
  if (proven) {
    QV_LOG_ERROR(kTarget,
                 "[raft {}] reopening with PROVEN state divergence carried across the group restart: refusing "
                 "candidacy until the leader re-installs this shard's state (no hold-off release — heal-only)",
                 cfg.group_id);
  }
  if (cfg.boot_hole && multi) {
    QV_LOG_ERROR(kTarget,
                 "[raft {}] booting state-DIVERGED (boot hole self-check): refusing candidacy and AppendEntries until "
                 "the leader re-installs this shard's state",
                 cfg.group_id);
  }
  if (cfg.boot_suspect && multi) {
    QV_LOG_WARN(kTarget,
                "[raft {}] booting STATE-SUSPECT (unclean shutdown): refusing candidacy until the shard state digest "
                "is verified against a leader (hold-off {}ms)",
                cfg.group_id, cfg.suspect_holdoff_ms);
  }
}

RaftNode::~RaftNode() { close(); }

void RaftNode::close() {
  if (is_closed) return;
  is_closed = true;
  auto waiting = std::move(pending);
  pending.clear();
  for (auto& [idx, reply] : waiting) answer(reply, std::unexpected(std::string("raft node closed")));
  while (!inbox.empty()) {
    RaftInboxMsg msg = std::move(inbox.front());
    inbox.pop_front();
    if (auto* p = std::get_if<ProposeMsg>(&msg)) answer(p->reply, std::unexpected(std::string("raft node closed")));
    if (auto* t = std::get_if<TransferLeadershipMsg>(&msg)) {
      if (t->reply) t->reply(std::unexpected(std::string("raft node closed")));
    }
    if (auto* p = std::get_if<PeerMsg>(&msg); p && p->reply) p->reply(node_gone_reply(p->message.body));
    if (auto* r = std::get_if<ReadCommittedMsg>(&msg); r && r->reply) r->reply(CommittedEntries{});
    if (auto* d = std::get_if<StateDigestMsg>(&msg); d && d->reply) d->reply(std::nullopt);
    if (auto* d = std::get_if<OpStreamDigestMsg>(&msg); d && d->reply) d->reply(std::nullopt);
  }
  shared->is_leader = false;
  count_leadership(false);
  if (leadership_sent) {
    leadership_sent.reset();
    leadership.send(std::nullopt);
  }
  feed.close();
  if (load && counted_in_hosted) {
    load->groups_hosted.fetch_sub(1);
    counted_in_hosted = false;
  }
}

void RaftNode::count_leadership(bool leading) {
  if (!load || cfg.single_member() || counted_as_leader == leading) return;
  counted_as_leader = leading;
  if (leading) load->groups_led.fetch_add(1);
  else load->groups_led.fetch_sub(1);
}

void RaftNode::answer(ProposalReply& reply, ProposalResult result) {
  if (reply) reply(std::move(result));
  reply = nullptr;
}

uint64_t RaftNode::next_election_timeout() {
  uint64_t lo = cfg.election_timeout_min_ms;
  uint64_t span = cfg.election_timeout_max_ms > lo ? cfg.election_timeout_max_ms - lo : 0;
  uint64_t ms = lo + env->random_u64() % (span + 1);
  if (load && load_aware()) {
    uint64_t stretch = std::max<uint64_t>(span, 1);
    uint64_t add = 0;
    switch (leadership_fair_share(load->groups_led.load(), load->groups_hosted.load(), cfg.peers.size())) {
      case FairShare::Within: add = stretch / 2; break;
      case FairShare::Above: add = stretch; break;
      default: break;
    }
    ms = ms > UINT64_MAX - add ? UINT64_MAX : ms + add;
  }
  return ms;
}

void RaftNode::rearm_election() { election_deadline = now() + next_election_timeout(); }

void RaftNode::start() {
  if (started) return;
  started = true;
  if (load && !cfg.single_member()) {
    load->groups_hosted.fetch_add(1);
    counted_in_hosted = true;
  }
  next_tick = now();
  rearm_election();
  // A one-member group leads at once, in a term of its own: every leadership
  // gets a fresh, durable term, so entries of different leaderships never
  // share one.
  if (cfg.single_member()) campaign();
}

uint64_t RaftNode::next_wakeup_ms() const {
  if (!inbox.empty() || backlog) return 0;
  return std::min(election_deadline, next_tick);
}

bool RaftNode::run_once() {
  if (is_closed) return false;
  if (!started) start();
  bool rearm = false;
  uint64_t t = now();
  if (!inbox.empty()) {
    RaftInboxMsg msg = std::move(inbox.front());
    inbox.pop_front();
    if (std::holds_alternative<ShutdownMsg>(msg)) {
      QV_LOG_INFO(kTarget, "[raft {}] shutdown requested; stopping event loop", cfg.group_id);
      close();
      return true;
    }
    rearm = handle_message(msg);
    if (cfg.single_member() && st_role == RaftRole::Leader) group_commit();
  } else if (t >= election_deadline) {
    rearm = true;
    if (st_role != RaftRole::Leader) on_election_timeout();
  } else if (t >= next_tick) {
    // Missed ticks are not fired in a burst: the next one is a full period on.
    next_tick = t + std::max<uint64_t>(cfg.heartbeat_interval_ms, 1);
    if (st_role == RaftRole::Leader) {
      check_quorum();
      if (st_role == RaftRole::Leader) {
        broadcast_append_entries();
        check_commit_stall();
        mint_op_digest_anchor(false);
      }
    }
  } else if (!backlog) {
    return false;
  }
  if (is_closed) return true;
  if (rearm) rearm_election();
  advance_commit();
  if (apply_retry && now() < *apply_retry) {
    backlog = false;
    return true;
  }
  apply_pass();
  compaction_pass();
  persist_commit_index();
  gauges.commit_index.set(static_cast<int64_t>(commit));
  gauges.last_applied.set(static_cast<int64_t>(applied));
  return true;
}

RaftNode::Metrics::Metrics(const std::string& node)
    : proposals_accepted(metrics::raft_proposals_total().counter({node, "accepted"})),
      proposals_rejected(metrics::raft_proposals_total().counter({node, "rejected"})),
      elections(metrics::raft_elections_total().counter({node})),
      leader_changes(metrics::raft_leader_changes_total().counter({node})),
      append_passes(metrics::raft_append_entries_sent_total().counter({node})),
      is_leader(metrics::raft_is_leader().gauge({node})),
      current_term(metrics::raft_current_term().gauge({node})),
      commit_index(metrics::raft_commit_index().gauge({node})),
      last_applied(metrics::raft_last_applied().gauge({node})) {}

void RaftNode::count_proposal(bool accepted) {
  (accepted ? gauges.proposals_accepted : gauges.proposals_rejected).inc();
}

bool RaftNode::handle_message(RaftInboxMsg& msg) {
  if (auto* p = std::get_if<ProposeMsg>(&msg)) {
    handle_propose(*p);
    return false;
  }
  if (auto* m = std::get_if<PeerMsg>(&msg)) return handle_peer(*m);
  if (auto* tr = std::get_if<TransferLeadershipMsg>(&msg)) {
    auto r = transfer_leadership(tr->target);
    if (tr->reply) tr->reply(std::move(r));
    return false;
  }
  if (auto* rc = std::get_if<ReadCommittedMsg>(&msg)) {
    if (rc->reply) rc->reply(committed_entries(rc->from, rc->max));
    return false;
  }
  if (auto* sr = std::get_if<SnapshotResultMsg>(&msg)) {
    on_snapshot_result(sr->peer, sr->term, sr->success, sr->snapshot_index);
    return false;
  }
  if (auto* pc = std::get_if<PeerContactMsg>(&msg)) {
    on_heartbeat_reply(pc->peer, pc->term);
    return false;
  }
  if (auto* d = std::get_if<StateDigestMsg>(&msg)) {
    answer_state_digest(*d);
    return false;
  }
  if (auto* d = std::get_if<OpStreamDigestMsg>(&msg)) {
    if (d->reply) d->reply(op_stream_digest_reply());
    return false;
  }
  if (std::holds_alternative<CampaignNowMsg>(msg)) return handle_campaign_now();
  if (std::holds_alternative<ElectionTriggerMsg>(msg)) return handle_election_trigger();
  return false;
}

std::optional<OpStreamDigestReply> RaftNode::op_stream_digest_reply() {
  if (!sm) return std::nullopt;
  auto digest = sm->op_stream_digest();
  if (!digest) return std::nullopt;
  return OpStreamDigestReply{applied, digest->digest, digest->anchor_index, digest->covered_index};
}

void RaftNode::answer_state_digest(StateDigestMsg& msg) {
  std::function<StateDigestReply()> job = sm ? sm->state_digest_source() : nullptr;
  if (!job) {
    if (msg.reply) msg.reply(std::nullopt);
    return;
  }
  // The digest reads the whole state: it runs off the loop, which goes on
  // with the next message; the job answers the requester itself.
  env->run_blocking([job = std::move(job), reply = std::move(msg.reply), group = cfg.group_id]() {
    std::optional<StateDigestReply> out;
    try {
      out = job();
    } catch (const std::exception& e) {
      QV_LOG_WARN(kTarget, "[raft {}] state digest computation failed: {}", group, e.what());
    } catch (...) {
      QV_LOG_WARN(kTarget, "[raft {}] state digest computation failed", group);
    }
    if (reply) reply(std::move(out));
  });
}

std::optional<std::string> RaftNode::refusal(bool check_disk) {
  if (st_role != RaftRole::Leader) {
    if (leader == cfg.node_id) {
      QV_LOG_ERROR(kTarget,
                   "[raft {}] INVARIANT VIOLATION: role={} but leader_id points at this node (term {}) — clearing stale "
                   "leader_id",
                   cfg.group_id, role_name(st_role), term);
      leader.reset();
      set_leader_cells();
    }
    std::string hint = "unknown";
    if (leader) {
      if (auto a = cfg.address_of(*leader)) hint = *a;
    }
    return fmt::format("not leader, hint: {} (shard={} term={} role={} leader_id={})", hint, cfg.group_id, term,
                       role_name(st_role), util::debug(leader));
  }
  if (storage && storage->writer_dead()) {
    return fmt::format(
        "WAL_WRITER_DEAD: raft shard {} WAL writer dead, restart required (do not retry — restart the data node)",
        cfg.group_id);
  }
  if (check_disk) {
    uint64_t floor = util::env_u64("QUORVANE_DISK_MIN_FREE_BYTES", 2147483648ULL);
    if (auto free = env->disk_free_bytes(); free && *free < floor) {
      return fmt::format(
          "WRITE_BACKPRESSURE: raft shard {} WAL filesystem has {}MiB free, below the {}MiB floor "
          "(QUORVANE_DISK_MIN_FREE_BYTES) — refusing the write while it can still be refused cleanly; free disk space "
          "then retry with backoff",
          cfg.group_id, *free >> 20, floor >> 20);
    }
  }
  if (auto r = write_backpressure()) return r;
  if (hooks) {
    if (auto r = hooks->lsm_backpressure()) return r;
  }
  if (sm) {
    if (auto r = sm->admit()) return r;
  }
  return std::nullopt;
}

std::optional<std::string> RaftNode::write_backpressure() const {
  uint64_t high = cfg.backpressure_high_bytes;
  if (high == 0) return std::nullopt;
  uint64_t log = rlog.resident_bytes();
  if (log <= high) return std::nullopt;
  return fmt::format(
      "WRITE_BACKPRESSURE: raft shard {} unflushed log {}MiB exceeds high-watermark {}MiB (flush behind the write "
      "rate; retry with backoff)",
      cfg.group_id, log >> 20, high >> 20);
}

std::shared_ptr<BackpressureDaemon> RaftNode::make_backpressure_daemon() {
  if (!backpressure_daemon_enabled() || !hooks || cfg.backpressure_high_bytes == 0) return nullptr;
  return std::make_shared<BackpressureDaemon>(cfg.group_id, cfg.backpressure_high_bytes, rlog.resident_bytes_counter(),
                                              std::shared_ptr<std::atomic<uint64_t>>(shared, &shared->applied_index),
                                              hooks, now());
}

void RaftNode::handle_propose(ProposeMsg& msg) {
  if (auto r = refusal(/*check_disk=*/true)) {
    count_proposal(false);
    return answer(msg.reply, std::unexpected(*r));
  }
  auto appended = rlog.append(term, std::move(msg.data));
  if (!appended.appended) {
    count_proposal(false);
    return answer(msg.reply, std::unexpected(fmt::format("RAFT_LOG_INDEX_EXHAUSTED: raft shard {} log index space is "
                                                         "exhausted/poisoned; refusing append to avoid corrupting the "
                                                         "index sequence",
                                                         cfg.group_id)));
  }
  const LogEntry* e = rlog.entry_at(appended.index);
  if (auto st = persist_entries(std::span<const LogEntry>(e, 1)); !st) {
    rlog.truncate_after(appended.index - 1);
    count_proposal(false);
    return answer(msg.reply, std::unexpected(fmt::format(
                                 "WAL_PERSIST_FAILED: raft shard {} could not durably persist proposal (retry with "
                                 "backoff): {}",
                                 cfg.group_id, st.error().to_string())));
  }
  pending[appended.index] = std::move(msg.reply);
  count_proposal(true);
  if (cfg.single_member()) {
    commit = std::max(commit, appended.index);
  } else {
    broadcast_append_entries();
  }
}

void RaftNode::group_commit() {
  std::optional<RaftInboxMsg> set_aside;
  uint64_t first = 0;
  uint64_t last = 0;
  for (size_t n = 0; n < kGroupCommitMaxProposals && !inbox.empty(); ++n) {
    RaftInboxMsg msg = std::move(inbox.front());
    inbox.pop_front();
    auto* p = std::get_if<ProposeMsg>(&msg);
    if (p == nullptr) {
      set_aside = std::move(msg);
      break;
    }
    if (auto r = refusal(/*check_disk=*/false)) {
      count_proposal(false);
      answer(p->reply, std::unexpected(*r));
      continue;
    }
    auto appended = rlog.append(term, std::move(p->data));
    if (!appended.appended) {
      count_proposal(false);
      answer(p->reply, std::unexpected(fmt::format("RAFT_LOG_INDEX_EXHAUSTED: raft shard {} log index space is "
                                                   "exhausted/poisoned; refusing append to avoid corrupting the index "
                                                   "sequence",
                                                   cfg.group_id)));
      continue;
    }
    if (first == 0) first = appended.index;
    last = appended.index;
    pending[appended.index] = std::move(p->reply);
    count_proposal(true);
  }
  if (first != 0) {
    auto batch = rlog.entries_from(first, last - first + 1);
    if (auto st = persist_entries(batch); st) {
      commit = std::max(commit, last);
    } else {
      rlog.truncate_after(first - 1);
      std::string text = fmt::format(
          "WAL_PERSIST_FAILED: raft shard {} could not durably persist proposal (retry with backoff): {}", cfg.group_id,
          st.error().to_string());
      for (uint64_t i = first; i <= last; ++i) {
        if (auto it = pending.find(i); it != pending.end()) {
          auto reply = std::move(it->second);
          pending.erase(it);
          count_proposal(false);
          answer(reply, std::unexpected(text));
        }
      }
    }
  }
  if (set_aside) {
    if (std::holds_alternative<ShutdownMsg>(*set_aside)) {
      inbox.push_front(std::move(*set_aside));
    } else {
      handle_message(*set_aside);
    }
  }
}

CommittedEntries RaftNode::committed_entries(uint64_t from, uint64_t max) const {
  CommittedEntries out;
  out.snapshot_index = rlog.snapshot_index();
  out.commit_index = commit;
  out.last_applied = applied;
  if (commit < from || max == 0) return out;
  uint64_t n = std::min(commit - from + 1, max);
  for (auto& e : rlog.entries_from(from, n)) {
    if (!e.data.empty() && e.index <= commit) out.entries.push_back({std::move(e.data), e.index, e.term});
  }
  return out;
}

void RaftNode::advance_commit() {
  if (st_role != RaftRole::Leader) return;
  uint64_t last = rlog.last_index();
  if (last < commit + 1) return;
  uint64_t quorum = cfg.quorum();
  for (uint64_t n = last; n > commit; --n) {
    if (rlog.term_at(n) != term) continue;
    uint64_t count = 1;
    for (const auto& [peer, m] : match_index)
      if (m >= n && !cfg.is_learner(peer)) ++count;
    if (count >= quorum) {
      commit = n;
      return;
    }
  }
}

void RaftNode::apply_pass() {
  uint64_t in_pass = 0;
  backlog = false;
  while (applied < commit) {
    if (apply_burst != 0 && in_pass >= apply_burst) {
      backlog = true;
      return;
    }
    ++in_pass;
    uint64_t i = applied + 1;
    const LogEntry* e = rlog.entry_at(i);
    if (e == nullptr) return;
    std::expected<std::string, std::string> out = std::string();
    if (!e->data.empty()) {
      out = sm ? sm->apply(i, e->term, e->data) : std::expected<std::string, std::string>(std::string());
    }
    if (!out) {
      attempts = attempts == UINT32_MAX ? attempts : attempts + 1;
      uint64_t delay = std::min<uint64_t>(100ULL << std::min<uint32_t>(attempts, 6), 5000);
      apply_retry = now() + delay;
      std::string text = fmt::format(
          "[raft {}] apply of committed entry index={} failed (attempt {}): {} — not advancing last_applied (stays "
          "{}); retrying in {}. Proposing client (if any) left pending for retry.",
          cfg.group_id, i, attempts, out.error(), applied, util::debug(std::chrono::milliseconds(delay)));
      if (attempts == 1 || attempts % 50 == 0) {
        QV_LOG_ERROR(kTarget, "{}", text);
      } else {
        QV_LOG_DEBUG(kTarget, "{}", text);
      }
      return;
    }
    attempts = 0;
    apply_retry.reset();
    applied = i;
    shared->applied_index = i;
    // The payload is copied only for a feed somebody listens to.
    if (!e->data.empty() && feed.receiver_count() > 0) {
      feed.send(AppliedEntry{i, e->term, std::make_shared<const std::string>(e->data)});
    }
    if (auto it = pending.find(i); it != pending.end()) {
      auto reply = std::move(it->second);
      pending.erase(it);
      answer(reply, std::move(*out));
    }
  }
}

void RaftNode::persist_commit_index() {
  if (commit <= persisted_commit) return;
  if (storage) {
    // Advisory only (the commit index is re-derived on restart), so even a
    // Corruption error is logged and retried rather than ending the node.
    if (auto st = storage->try_persist_commit_index(cfg.group_id, commit); !st) {
      QV_LOG_ERROR(kTarget, "[raft] persist_commit_index failed: {}", st.error().to_string());
      return;
    }
  }
  persisted_commit = commit;
}

engine::DbResult<void> RaftNode::on_wal_error(const char* label, engine::DbResult<void> outcome) {
  if (outcome) return outcome;
  const auto& err = outcome.error();
  if (err.kind == engine::DbErrorKind::Corruption) {
    throw RaftFatal(fmt::format("raft WAL: unrecoverable corruption while {}: {}", label, err.to_string()));
  }
  if (storage && storage->writer_dead()) {
    QV_LOG_ERROR(kTarget, "[raft {}] WAL writer dead, restart required: {} failed: {}", cfg.group_id, label,
                 err.to_string());
  } else {
    QV_LOG_ERROR(kTarget, "[raft {}] WAL {} failed (recoverable, writer self-healing): {}", cfg.group_id, label,
                 err.to_string());
  }
  return outcome;
}

engine::DbResult<void> RaftNode::persist_entries(std::span<const LogEntry> entries) {
  if (!storage || entries.empty()) return {};
  if (pending_truncate) {
    auto [index, at_term] = *pending_truncate;
    if (auto st = persist_truncate(index, at_term); !st) return st;
    truncate_marker = std::max(truncate_marker, index);
    pending_truncate.reset();
  }
  return on_wal_error("persist entries", storage->persist_entries(cfg.group_id, entries));
}

engine::DbResult<void> RaftNode::persist_hard_state() {
  shared->current_term = term;
  if (!storage) return {};
  return on_wal_error("persist hard state", storage->persist_hard_state(cfg.group_id, HardState{term, vote}));
}

uint64_t RaftNode::match_index_of(uint64_t peer) const {
  auto it = match_index.find(peer);
  return it == match_index.end() ? 0 : it->second;
}

uint64_t RaftNode::next_index_of(uint64_t peer) const {
  auto it = next_index.find(peer);
  return it == next_index.end() ? 0 : it->second;
}

std::vector<std::string> RaftNode::progress_summary() {
  auto peers = cfg.other_peers();
  return peer_progress_summary(peers, next_index, match_index, last_ack, cfg, now());
}

std::vector<std::string> peer_progress_summary(std::span<const uint64_t> peers,
                                               const std::map<uint64_t, uint64_t>& next_index,
                                               const std::map<uint64_t, uint64_t>& match_index,
                                               const std::map<uint64_t, uint64_t>& last_ack,
                                               const RaftGroupConfig& config, uint64_t now_ms) {
  auto value_of = [](const std::map<uint64_t, uint64_t>& m, uint64_t id) {
    auto it = m.find(id);
    return it == m.end() ? uint64_t{0} : it->second;
  };
  std::vector<std::string> out;
  out.reserve(peers.size());
  for (uint64_t id : peers) {
    std::string ack = "never";
    if (auto it = last_ack.find(id); it != last_ack.end()) {
      uint64_t age_ms = now_ms > it->second ? now_ms - it->second : 0;
      ack = fmt::format("{}s", age_ms / 1000);
    }
    out.push_back(fmt::format("peer{}(next={} match={} last_ack={}{})", id, value_of(next_index, id),
                              value_of(match_index, id), ack, config.is_learner(id) ? " learner" : ""));
  }
  return out;
}

}  // namespace quorvane::raft::node
