// Start-up clean-ups of a Raft WAL: release shards whose floor would
// otherwise never move, so that segment collection can delete what they pin.
// Each release is one persist_truncate up to the highest index the log holds
// for the shard (which records the floor and collects segments).
#include <algorithm>

#include "raft/wal/files.h"
#include "raft/wal/raft_wal.h"
#include "util/debug_format.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::raft::wal {

namespace {

constexpr size_t kReportedCandidates = 50;

const char* dry_suffix(bool dry_run) { return dry_run ? " (DRY RUN, no changes)" : ""; }

template <typename T, typename Fmt>
std::string report_list(const std::vector<T>& candidates, Fmt&& fmt_one) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < candidates.size() && i < kReportedCandidates; ++i) texts.push_back(fmt_one(candidates[i]));
  return util::debug(texts);
}

uint64_t value_or_zero(const std::map<uint64_t, uint64_t>& m, uint64_t key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

uint64_t RaftWal::hard_state_term(uint64_t shard) const {
  std::lock_guard lock(hard_states_mu);
  auto it = hard_states.find(shard);
  return it == hard_states.end() ? 0 : it->second.term;
}

void RaftWal::release_at_wal_max(const char* cleanup, uint64_t shard, uint64_t wal_max, uint64_t term) {
  // A term no segment recorded comes from the shard's hard state.
  if (term == 0) term = hard_state_term(shard);
  if (auto st = persist_truncate(shard, wal_max, term); !st) {
    QV_LOG_ERROR(kWalTarget, "[raft-wal] {} cleanup: persist_truncate(shard {}, {}) failed: {}", cleanup, shard, wal_max,
                 st.error().to_string());
  }
}

uint64_t RaftWal::idle_shard_cleanup(const std::map<uint64_t, uint64_t>& durable_index, uint64_t threshold,
                                     bool dry_run) {
  auto spans = shard_index_spans();
  auto floors_now = durability_floors_snapshot();
  std::vector<IdleCandidate> candidates;
  {
    std::lock_guard lock(idle_mu);
    std::map<uint64_t, uint64_t> next;
    for (const auto& [shard, span] : spans) {
      auto d = durable_index.find(shard);
      if (d == durable_index.end()) continue;
      auto [max, term] = span;
      if (d->second < max || max <= value_or_zero(floors_now, shard)) continue;
      auto old = idle_passes.find(shard);
      uint64_t count = (old == idle_passes.end() ? 0 : old->second) + 1;
      if (count > threshold) {
        candidates.push_back({shard, d->second, max, term});
        if (dry_run) next[shard] = count;
      } else {
        next[shard] = count;
      }
    }
    idle_passes = std::move(next);
  }
  if (candidates.empty()) return 0;
  QV_LOG_WARN(kWalTarget, "[raft-wal] idle-shard cleanup{}: {} live shard(s) stuck >{} tick(s) below WAL max → {}",
              dry_suffix(dry_run), candidates.size(), threshold, report_list(candidates, [](const IdleCandidate& c) {
                return fmt::format("shard{}(durable={}, wal_max={}, term={})", c.shard, c.durable, c.wal_max, c.term);
              }));
  if (dry_run) return candidates.size();
  for (const auto& c : candidates) release_at_wal_max("idle-shard", c.shard, c.wal_max, c.term);
  QV_LOG_WARN(kWalTarget, "[raft-wal] idle-shard cleanup: released {} shard(s); pinned segments now GC-able",
              candidates.size());
  return candidates.size();
}

uint64_t RaftWal::stale_suffix_cleanup(const std::map<uint64_t, uint64_t>& log_last_index,
                                       const std::map<uint64_t, uint64_t>& durable_index, bool dry_run) {
  auto spans = shard_index_spans();
  auto floors_now = durability_floors_snapshot();
  struct Stale {
    uint64_t shard, last_index, durable, floor, wal_max, term;
  };
  std::vector<Stale> candidates;
  for (const auto& [shard, span] : spans) {
    auto l = log_last_index.find(shard);
    auto d = durable_index.find(shard);
    if (l == log_last_index.end() || d == durable_index.end()) continue;
    uint64_t floor = value_or_zero(floors_now, shard);
    auto [max, term] = span;
    if (l->second < max && d->second >= max && floor >= l->second) {
      candidates.push_back({shard, l->second, d->second, floor, max, term});
    }
  }
  if (candidates.empty()) {
    QV_LOG_INFO(kWalTarget, "[raft-wal] stale-suffix cleanup: none ({} live shard(s) checked)", log_last_index.size());
    return 0;
  }
  QV_LOG_WARN(kWalTarget, "[raft-wal] stale-suffix cleanup{}: {} shard(s) have orphaned WAL records above log last_index → {}",
              dry_suffix(dry_run), candidates.size(), report_list(candidates, [](const Stale& c) {
                return fmt::format("shard{}(last_index={}, durable={}, marker={}, wal_max={}, term={})", c.shard,
                                   c.last_index, c.durable, c.floor, c.wal_max, c.term);
              }));
  if (dry_run) return candidates.size();
  for (const auto& c : candidates) release_at_wal_max("stale-suffix", c.shard, c.wal_max, c.term);
  QV_LOG_WARN(kWalTarget, "[raft-wal] stale-suffix cleanup: released {} shard(s); pinned segments now GC-able",
              candidates.size());
  return candidates.size();
}

uint64_t RaftWal::orphan_shard_cleanup(const std::set<uint64_t>& live_set, bool dry_run) {
  return orphan_shard_cleanup(LiveShardSet{.shards = live_set}, dry_run);
}

uint64_t RaftWal::orphan_shard_cleanup(const LiveShardSet& live, bool dry_run) {
  // Releasing a shard truncates its whole log, present and future. A set
  // that may miss live shards would empty their logs at the next boot.
  if (!live.complete || live.shards.empty()) {
    QV_LOG_WARN(kWalTarget, "[raft-wal] orphan cleanup skipped for {}: {}", wal_dir,
                !live.complete ? fmt::format("the live shard set is incomplete ({})",
                                             live.reason.empty() ? "no reason given" : live.reason)
                               : std::string("the live shard set is empty"));
    return 0;
  }
  std::map<uint64_t, uint64_t> highest;
  {
    std::lock_guard c(closed_mu);
    for (const auto& seg : closed)
      for (const auto& [shard, idx] : seg.last_index) highest[shard] = std::max(highest[shard], idx);
  }
  {
    std::lock_guard a(active_mu);
    for (const auto& [shard, idx] : active.last_index) highest[shard] = std::max(highest[shard], idx);
  }
  std::vector<std::pair<uint64_t, uint64_t>> candidates;
  for (const auto& [shard, max] : highest) {
    if (!live.shards.count(shard)) candidates.emplace_back(shard, max);
  }
  if (candidates.empty()) {
    QV_LOG_INFO(kWalTarget, "[raft-wal] orphan cleanup: none (all WAL shards are in the {}-shard live set)",
                live.shards.size());
    return 0;
  }
  QV_LOG_WARN(kWalTarget, "[raft-wal] orphan cleanup{}: {} shard(s) in WAL not in live set → {}", dry_suffix(dry_run),
              candidates.size(), report_list(candidates, [](const auto& c) {
                return fmt::format("shard{}(max={})", c.first, c.second);
              }));
  if (dry_run) return candidates.size();
  for (const auto& [shard, max] : candidates) {
    if (auto st = persist_truncate(shard, UINT64_MAX, 0); !st) {
      QV_LOG_ERROR(kWalTarget, "[raft-wal] orphan cleanup: persist_truncate(shard {}) failed: {}", shard,
                   st.error().to_string());
    }
  }
  QV_LOG_WARN(kWalTarget, "[raft-wal] orphan cleanup: released {} shard(s); pinned segments now GC-able",
              candidates.size());
  return candidates.size();
}

CleanupMode cleanup_mode(const char* variable) {
  auto text = util::env_text(variable);
  if (!text) return CleanupMode::Off;
  return *text == "dryrun" ? CleanupMode::DryRun : CleanupMode::Run;
}

}  // namespace quorvane::raft::wal
