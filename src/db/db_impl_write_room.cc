// Write room and write stalls: level-0 and compaction-backlog stalls and
// throttles, memtable freezes with log rotation and flush scheduling, and the
// global memtable budget.
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "util/debug_format.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::db {
namespace {

constexpr std::string_view kTarget = "quorvane::db::db_impl::write_room";
constexpr uint64_t kMaxFrozenMemtables = 16;

using Clock = std::chrono::steady_clock;

}  // namespace

WriteStallMetrics& write_stall_metrics() {
  static WriteStallMetrics metrics;
  return metrics;
}

uint64_t write_throttle_delay_micros(const DbOptions& o, uint64_t l0, uint64_t w) {
  const uint64_t slow = o.level0_slowdown_writes_trigger;
  const uint64_t stop = o.level0_stop_writes_trigger;
  double r = 0;
  if (l0 >= slow) r = double(l0 - slow) / double(stop > slow ? stop - slow : 1);
  double q = 0;
  const uint64_t bslow = o.compaction_backlog_slowdown_cfs;
  const uint64_t bstop = o.compaction_backlog_stop_cfs;
  if (bslow != 0 && w >= bslow) q = double(w - bslow) / double(bstop > bslow ? bstop - bslow : 1);
  double m = std::isnan(q) ? r : std::max(r, q);
  if (std::isnan(m)) m = r;
  return static_cast<uint64_t>(50.0 + 950.0 * std::min(1.0, m));
}

uint64_t DbImpl::count_backlogged_cfs() {
  const uint64_t trigger = std::max<uint64_t>(opts.level0_file_num_compaction_trigger, 1);
  uint64_t n = 0;
  const CfRecordTablePtr table = versions.cf_table();  // kept alive for the loop
  for (const auto& [id, cf] : *table) {
    if (cf->level0_file_count() >= trigger) ++n;
  }
  return n;
}

void DbImpl::apply_compaction_result() {
  std::lock_guard guard(stall_lock);
  stall_signal.notify_all();
}

void DbImpl::set_flush_scheduler(std::weak_ptr<FlushScheduler> scheduler) {
  std::lock_guard guard(flush_handle_lock);
  flush_handle = std::move(scheduler);
}

DbResult<DbImpl::FreezePoint> DbImpl::take_freeze_point() {
  FreezePoint at{versions.take_and_publish_one(), 0};
  // During the replay no new row goes to the log: the next memtable keeps
  // the segments being replayed alive until its rows are in a table.
  if (const uint64_t replaying = replay_log_number.load(); replaying != 0) {
    at.log_number = replaying;
    return at;
  }
  if (wal_rotation) {
    auto rotated = wal_rotation->rotate();
    if (!rotated) return std::unexpected(rotated.error());
    at.log_number = *rotated;
  }
  return at;
}

DbResult<engine::mem::MemTablePtr> DbImpl::freeze_and_schedule(ColumnFamilyId cf) {
  auto at = take_freeze_point();
  if (!at) return std::unexpected(at.error());
  auto frozen = mem->freeze_and_pick(cf, at->sequence, at->log_number);
  if (!frozen) return frozen;
  std::lock_guard guard(flush_handle_lock);
  if (auto scheduler = flush_handle.lock()) {
    std::vector<engine::mem::MemTablePtr> list = {*frozen};
    while (auto m = mem->pick_flush_candidate(cf)) list.push_back(std::move(m));
    scheduler->schedule_flush(std::move(list));
  }
  return frozen;
}

uint64_t DbImpl::stall_level0_count(ColumnFamilyId cf, bool graph, uint64_t level0_files) const {
  // Files a compaction is already merging will leave level 0 without more
  // help from the writers; a graph family's key-value tables are not what
  // its compactions drain.
  const auto version = vset ? vset->cf_handle(cf) : nullptr;
  if (!version) return level0_files;
  uint64_t excluded = 0;
  for (const auto& f : version->files(0)) {
    if (f->is_being_compacted() || (graph && f->file_type != engine::sst::FileType::GraphSst)) ++excluded;
  }
  return level0_files > excluded ? level0_files - excluded : 0;
}

DbResult<void> DbImpl::make_room_for_write(ColumnFamilyId cf, uint64_t bytes) {
  const auto grace =
      std::chrono::milliseconds(util::env_u64_plain("QUORVANE_GRAPH_CF_UNREGISTERED_STALL_GRACE_MS", 10000));
  const bool is_graph = versions.is_graph_cf(cf);
  // When the stall on an unregistered graph family began; zero: not stalled.
  Clock::time_point grace_start{};
  bool grace_started = false;
  auto& stall_micros = write_stall_metrics().write_stall_micros_total;
  auto level0 = [&] {
    auto rec = versions.cf_by_id(cf);
    return rec ? stall_level0_count(cf, is_graph, rec->level0_file_count()) : 0;
  };
  while (true) {
    const uint64_t l0 = level0();
    write_stall_metrics().set_l0_files(cf, l0);
    if (backlog_calls.fetch_add(1, std::memory_order_relaxed) % 128 == 0) {
      backlogged_cached.store(count_backlogged_cfs(), std::memory_order_relaxed);
    }
    const uint64_t w = backlogged_cached.load(std::memory_order_relaxed);
    const uint64_t stop_cfs = opts.compaction_backlog_stop_cfs;
    const uint64_t stop = opts.level0_stop_writes_trigger;

    if ((stop_cfs != 0 && w >= stop_cfs) || l0 >= stop) {
      bool orphan = false;
      if (is_graph && l0 >= stop) {
        auto rec = versions.cf_by_id(cf);
        orphan = !(rec && rec->graph_group && graph_registry->config_by_name(*rec->graph_group));
      }
      if (orphan) {
        if (!grace_started) {
          grace_start = Clock::now();
          grace_started = true;
        }
        if (Clock::now() - grace_start >= grace) {
          QV_LOG_ERROR(kTarget,
                       "[DB] write to graph cf={} aborted: L0={} (>= stop={}) but no graph flush config is "
                       "registered, so compaction can never drain it. This is an orphan recovered graph CF (its "
                       "index has no metadata entry); failing fast after {} instead of hanging. Recreate the graph "
                       "index (re-registers its flush config) or drop the orphan CF.",
                       cf, l0, stop, util::debug(std::chrono::duration_cast<std::chrono::nanoseconds>(grace)));
          return std::unexpected(DbError::invalid_argument(fmt::format(
              "graph cf {} is awaiting flush-config registration (orphan recovered graph CF, L0={} >= stop {}); "
              "write fails fast instead of hanging — recreate the graph index or drop the orphan CF",
              cf, l0, stop)));
        }
      } else {
        grace_started = false;
      }
      QV_LOG_WARN(kTarget, "[DB] write stall (block): cf={} L0={} (per-cf stop={}), backlogged CFs={} (stop={})", cf,
                  l0, stop, w, stop_cfs);
      std::unique_lock lk(stall_lock);
      const uint64_t again = level0();
      if ((stop_cfs != 0 && backlogged_cached.load(std::memory_order_relaxed) >= stop_cfs) || again >= stop) {
        const auto t0 = Clock::now();
        stall_signal.wait_for(lk, std::chrono::milliseconds(10));
        stall_micros.fetch_add(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
      }
      continue;
    }

    const uint64_t slow_cfs = opts.compaction_backlog_slowdown_cfs;
    if (l0 >= opts.level0_slowdown_writes_trigger || (slow_cfs != 0 && w >= slow_cfs)) {
      const uint64_t delay = write_throttle_delay_micros(opts, l0, w);
      QV_LOG_DEBUG(kTarget, "[DB] write stall (throttle {}µs): cf={} L0={} backlogged CFs={}", delay, cf, l0, w);
      std::unique_lock lk(stall_lock);
      const auto t0 = Clock::now();
      stall_signal.wait_for(lk, std::chrono::microseconds(delay));
      stall_micros.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    }

    auto t = mem->published();
    auto it = t->find(cf);
    if (it == t->end()) return std::unexpected(DbError::invalid_argument("unknown CF"));
    const uint64_t usage = it->second->active->approximate_bytes();
    if (usage + bytes < opts.write_buffer_size) return {};
    QV_LOG_DEBUG(kTarget, "[DB] memtable cf={} full (usage={}+{}>={}), freezing active", cf, usage, bytes,
                 opts.write_buffer_size);
    if (auto frozen = freeze_and_schedule(cf); !frozen) return std::unexpected(frozen.error());
    const uint64_t frozen_count = mem->frozen_count(cf);
    if (frozen_count < kMaxFrozenMemtables) return {};
    QV_LOG_WARN(kTarget, "[DB] cf={} has {} immutable memtables (>= {}), stalling writes", cf, frozen_count,
                kMaxFrozenMemtables);
    std::this_thread::yield();
  }
}

DbResult<void> DbImpl::make_room_for_batch(const CfBytes& bytes) {
  const uint64_t budget = opts.db_write_buffer_size;
  if (budget != 0) {
    const uint64_t min_flush = util::env_u64_plain("QUORVANE_MIN_FLUSH_BYTES", 4194304);
    const uint64_t quarter = budget / 4;
    const uint64_t hard = budget > UINT64_MAX - quarter ? UINT64_MAX : budget + quarter;
    while (true) {
      const uint64_t total = mem->total_memory();
      if (total < budget) break;
      auto largest = mem->largest_active();
      if (!largest) break;
      const auto [id, usage] = *largest;
      if (usage >= min_flush || total >= hard) {
        if (usage == 0) {
          // Every active memtable is empty: freezing frees nothing until a
          // running flush finishes, so wait for one instead of spinning.
          std::unique_lock lk(stall_lock);
          const auto t0 = Clock::now();
          stall_signal.wait_for(lk, std::chrono::milliseconds(10));
          write_stall_metrics().write_stall_micros_total.fetch_add(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
          continue;
        }
        if (usage >= min_flush) {
          QV_LOG_WARN(kTarget, "[DB] global memtable usage >= {} bytes, force-flushing cf={} (usage={})", budget, id,
                      usage);
        } else {
          QV_LOG_WARN(kTarget,
                      "[DB] global memtable usage {} bytes past hard ceiling {}, force-flushing tiny cf={} "
                      "(usage={})",
                      total, hard, id, usage);
        }
        if (auto frozen = freeze_and_schedule(id); !frozen) return std::unexpected(frozen.error());
        continue;
      }
      QV_LOG_DEBUG(kTarget, "[DB] global pressure {} ≥ {} but largest cf={} usage={} < min_flush_bytes={}; deferring",
                   total, budget, id, usage, min_flush);
      break;
    }
  }
  for (const auto& [id, b] : bytes) {
    if (auto r = make_room_for_write(id, b); !r) return r;
  }
  return {};
}

DbResult<void> DbImpl::switch_memtable_if_full(ColumnFamilyId cf) {
  auto t = mem->published();
  auto it = t->find(cf);
  if (it == t->end()) return std::unexpected(DbError::invalid_argument("unknown CF"));
  if (it->second->active->approximate_bytes() < opts.write_buffer_size) return {};
  if (auto frozen = freeze_and_schedule(cf); !frozen) return std::unexpected(frozen.error());
  return {};
}

std::vector<ColumnFamilyId> DbImpl::graph_flush_due() {
  const uint64_t min_bytes = util::env_u64_plain("QUORVANE_GRAPH_MIN_FLUSH_BYTES", 16777216);
  const uint64_t delay_secs = util::env_u64_plain("QUORVANE_GRAPH_MAX_FLUSH_DELAY_SECS", 60);
  std::vector<ColumnFamilyId> ids;
  for (const auto& cf : versions.column_families()) {
    if (cf->graph_group) ids.push_back(cf->id);
  }
  if (ids.empty()) return {};
  return mem->graph_cfs_due_for_flush(ids, min_bytes, std::chrono::seconds(delay_secs));
}

}  // namespace quorvane::db
