#include "raft/wal/wal_router.h"

#include <algorithm>
#include <map>

#include "raft/wal/files.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::raft::wal {

using engine::DbError;

namespace {

uint64_t last_index(const ReplayedLog& g) { return g.snapshot_index + g.entries.size(); }
uint64_t last_term(const ReplayedLog& g) { return g.entries.empty() ? g.snapshot_term : g.entries.back().term; }

// Raft's order of logs: the higher last term, then the higher last index.
bool further_along(const ReplayedLog& a, const ReplayedLog& b) {
  return std::pair(last_term(a), last_index(a)) > std::pair(last_term(b), last_index(b));
}

bool newer_hard_state(const ReplayedLog& a, const ReplayedLog& b) {
  return a.current_term > b.current_term || (a.current_term == b.current_term && a.voted_for && !b.voted_for);
}

}  // namespace

uint64_t wal_lanes_setting() { return std::clamp<uint64_t>(util::env_u64("QUORVANE_RAFT_WAL_LANES", 1), 1, kMaxLanes); }

std::string lane_dir(const std::string& root, uint64_t lane) {
  return lane == 0 ? root : join_path(root, fmt::format("lane-{:02}", lane));
}

void merge_replayed(ReplayedLog& acc, const ReplayedLog& other) {
  // A log without entries is a lane that released the shard (or compacted
  // it away): it never replaces entries, however high its floor's term; only
  // a log that knows nothing of the shard takes its snapshot point.
  bool acc_empty = acc.entries.empty() && acc.snapshot_index == 0;
  bool take = acc_empty ? (other.snapshot_index > 0 || !other.entries.empty())
                        : (!other.entries.empty() && further_along(other, acc));
  if (take) {
    acc.entries = other.entries;
    acc.entry_classes = other.entry_classes;
    acc.snapshot_index = other.snapshot_index;
    acc.snapshot_term = other.snapshot_term;
    acc.commit_index = other.commit_index;
  }
  if (newer_hard_state(other, acc)) {
    if (other.current_term > acc.current_term) acc.current_term = other.current_term;
    acc.voted_for = other.voted_for;
  }
  acc.commit_index = std::clamp(acc.commit_index, acc.snapshot_index, last_index(acc));
}

engine::DbResult<std::shared_ptr<WalRouter>> WalRouter::open(const std::string& root, bool no_fsync, uint64_t lanes,
                                                             std::shared_ptr<util::FileSystem> fs) {
  lanes = std::clamp<uint64_t>(lanes, 1, kMaxLanes);
  if (!fs) fs = util::default_file_system();
  auto router = std::make_shared<WalRouter>();
  auto open_lane = [&](uint64_t n) { return RaftWal::open(lane_dir(root, n), lane_open_options(no_fsync, fs)); };
  for (uint64_t i = 0; i < lanes; ++i) {
    auto wal = open_lane(i);
    if (!wal) {
      router->shutdown();
      return std::unexpected(wal.error());
    }
    router->lane_list.push_back(*wal);
  }
  std::set<uint64_t> retired;
  if (auto names = fs->list_dir(root); names) {
    for (const auto& name : *names) {
      if (!name.starts_with("lane-")) continue;
      auto n = util::parse_unsigned_decimal(std::string_view(name).substr(5), UINT64_MAX);
      if (!n || *n < lanes || !fs->list_dir(join_path(root, name))) continue;  // not a directory
      retired.insert(*n);
    }
  }
  for (uint64_t n : retired) {
    auto wal = open_lane(n);
    if (!wal) {
      router->shutdown();
      return std::unexpected(wal.error());
    }
    router->retired_list.push_back({n, *wal});
  }
  if (lanes > 1 || !retired.empty()) {
    if (auto st = router->migrate(); !st) {
      router->shutdown();
      return std::unexpected(st.error());
    }
  }
  return router;
}

engine::DbResult<std::shared_ptr<WalRouter>> WalRouter::open_with_settings(const std::string& root,
                                                                            std::shared_ptr<util::FileSystem> fs) {
  OpenOptions o = shard_wal_open_options(fs);
  return open(root, o.no_fsync, wal_lanes_setting(), std::move(fs));
}

engine::DbResult<void> WalRouter::migrate() {
  const uint64_t lanes = lane_list.size();
  // Each lane is replayed at most once; copies update the cached state.
  std::map<const RaftWal*, std::map<uint64_t, ReplayedLog>> replays;
  auto replay_of = [&](const RaftWal& w) -> engine::DbResult<std::map<uint64_t, ReplayedLog>*> {
    auto it = replays.find(&w);
    if (it == replays.end()) {
      auto all = w.replay();
      if (!all) return std::unexpected(all.error());
      it = replays.emplace(&w, std::move(*all)).first;
    }
    return &it->second;
  };

  std::vector<std::pair<std::optional<uint64_t>, RaftWal*>> visits;
  for (uint64_t i = 0; i < lanes; ++i) visits.emplace_back(i, lane_list[i].get());
  for (const auto& r : retired_list) visits.emplace_back(std::nullopt, r.wal.get());

  uint64_t moved = 0;
  for (auto [index, source] : visits) {
    auto floors_now = source->durability_floors_snapshot();
    std::set<uint64_t> shards = source->shards_with_entries();
    for (const auto& kv : floors_now) shards.insert(kv.first);
    for (uint64_t s : shards) {
      uint64_t target = s % lanes;
      if (index == target) continue;
      auto [hi, hi_term] = source->shard_index_span(s);
      auto floor = floors_now.find(s);
      uint64_t f = floor == floors_now.end() ? 0 : floor->second;
      bool live = floor == floors_now.end() ? hi > 0 : f < hi;
      if (!live && f == 0) continue;

      RaftWal& home = *lane_list[target];
      auto src_all = replay_of(*source);
      if (!src_all) return std::unexpected(src_all.error());
      auto home_all = replay_of(home);
      if (!home_all) return std::unexpected(home_all.error());
      ReplayedLog src = (**src_all)[s];
      ReplayedLog& have = (**home_all)[s];

      if (!live) {
        // Compacted here, nothing live: a home lane that knows nothing of
        // the shard takes its snapshot point, or the entries it logs next
        // would replay as a gap after the missing prefix.
        if (have.snapshot_index != 0 || !have.entries.empty() || src.snapshot_index == 0) continue;
        if (auto st = home.persist_truncate(s, src.snapshot_index, src.snapshot_term); !st) return st;
        if (newer_hard_state(src, have)) {
          if (auto st = home.persist_hard_state(s, src.current_term, src.voted_for); !st) return st;
        }
        merge_replayed(have, src);
        ++moved;
        QV_LOG_INFO(kWalRouterTarget, "[wal-router] migrated shard {} to lane {} (source max index {})", s, target,
                    hi);
        continue;
      }

      // Copy only what moves the home lane forward: a lane left behind by an
      // earlier lane change must never overwrite newer entries or a newer
      // term and vote.
      bool copy_log = !src.entries.empty() && further_along(src, have);
      if (copy_log) {
        if (src.snapshot_index > have.snapshot_index) {
          if (auto st = home.persist_truncate(s, src.snapshot_index, src.snapshot_term); !st) return st;
        }
        if (!src.entries.empty()) {
          if (auto st = home.persist_entries(s, src.entries); !st) return st;
        }
      }
      if (newer_hard_state(src, have)) {
        if (auto st = home.persist_hard_state(s, src.current_term, src.voted_for); !st) return st;
      }
      if (copy_log && src.commit_index > have.commit_index) {
        if (auto st = home.persist_commit_index(s, src.commit_index); !st) return st;
        if (auto st = home.wait_synced(home.write_no_io_thread()); !st) return st;
      }
      merge_replayed(have, src);

      // Release the shard here durably: after a restart this lane's floor
      // covers what it held, so its old entries are never copied again.
      auto [now_hi, now_term] = source->shard_index_span(s);
      if (now_hi != 0) {
        if (auto st = source->persist_truncate(s, now_hi, now_term); !st) return st;
      }
      ++moved;
      QV_LOG_INFO(kWalRouterTarget, "[wal-router] migrated shard {} to lane {} (source max index {})", s, target, hi);
    }
    source->gc_segments();
  }
  if (moved > 0) {
    QV_LOG_INFO(kWalRouterTarget, "[wal-router] lane migration complete: {} shard(s) rehomed across {} lane(s)", moved,
                lanes);
  }
  migrated = moved;
  return {};
}

engine::DbResult<ReplayedLog> WalRouter::load_shard(uint64_t shard) const {
  const auto& home = lane_for(shard);
  auto acc = home->load_shard(shard);
  if (!acc) return acc;
  auto fold = [&](const RaftWal& w) -> engine::DbResult<void> {
    auto other = w.load_shard(shard);
    if (!other) return std::unexpected(other.error());
    merge_replayed(*acc, *other);
    return {};
  };
  for (const auto& lane : lane_list) {
    if (lane == home) continue;
    if (auto st = fold(*lane); !st) return std::unexpected(st.error());
  }
  for (const auto& r : retired_list) {
    if (auto st = fold(*r.wal); !st) return std::unexpected(st.error());
  }
  return acc;
}

void WalRouter::release_dead_shard(uint64_t shard) const {
  const auto& home = lane_for(shard);
  auto [hi, term] = home->shard_index_span(shard);
  if (hi == 0) return;
  constexpr const char* kTarget = "quorvane::engine::shard::shard_engine";
  if (auto st = home->persist_truncate(shard, hi, term); st) {
    QV_LOG_INFO(kTarget, "[ShardEngine] released raft-wal for dead shard {}                  (final truncate marker at {})",
                shard, hi);
  } else {
    QV_LOG_WARN(kTarget, "[ShardEngine] failed to release raft-wal for dead shard {}: {}", shard,
                st.error().to_string());
  }
}

namespace {

template <typename Fn>
uint64_t on_every_lane(const std::vector<std::shared_ptr<RaftWal>>& lanes,
                       const std::vector<WalRouter::RetiredLane>& retired, Fn&& fn) {
  uint64_t sum = 0;
  for (const auto& w : lanes) sum += fn(*w);
  for (const auto& r : retired) sum += fn(*r.wal);
  return sum;
}

}  // namespace

uint64_t WalRouter::idle_shard_cleanup(const std::map<uint64_t, uint64_t>& durable_index, uint64_t threshold,
                                       bool dry_run) {
  return on_every_lane(lane_list, retired_list,
                       [&](RaftWal& w) { return w.idle_shard_cleanup(durable_index, threshold, dry_run); });
}

uint64_t WalRouter::stale_suffix_cleanup(const std::map<uint64_t, uint64_t>& log_last_index,
                                         const std::map<uint64_t, uint64_t>& durable_index, bool dry_run) {
  return on_every_lane(lane_list, retired_list,
                       [&](RaftWal& w) { return w.stale_suffix_cleanup(log_last_index, durable_index, dry_run); });
}

uint64_t WalRouter::orphan_shard_cleanup(const LiveShardSet& live, bool dry_run) {
  return on_every_lane(lane_list, retired_list, [&](RaftWal& w) { return w.orphan_shard_cleanup(live, dry_run); });
}

void WalRouter::run_startup_cleanups(const StartupCleanupInputs& in) {
  auto orphan = cleanup_mode("QUORVANE_WAL_GC_ORPHAN_SHARDS");
  auto stale = cleanup_mode("QUORVANE_WAL_GC_STALE_SUFFIX");
  auto idle = cleanup_mode("QUORVANE_WAL_GC_IDLE_SHARDS");
  if (orphan != CleanupMode::Off) (void)orphan_shard_cleanup(in.live, orphan == CleanupMode::DryRun);
  if (stale != CleanupMode::Off) {
    (void)stale_suffix_cleanup(in.log_last_index, in.durable_index, stale == CleanupMode::DryRun);
  }
  if (idle != CleanupMode::Off) (void)idle_shard_cleanup(in.durable_index, 0, idle == CleanupMode::DryRun);
}

void WalRouter::shutdown() {
  for (auto& w : lane_list) w->shutdown();
  for (auto& r : retired_list) r.wal->shutdown();
}

}  // namespace quorvane::raft::wal
