// The flushed index of a shard: the highest Raft index up to which every
// write the shard applied to its column families is in table files.
//
// Per family of the set that the version set knows:
//   oldest = the lowest index the shard stamped into the family's memtables
//            (the lowest log position of its memtables when the shard id is
//            0);
//   some h -> candidate h - 1 (0 for 0); a graph family then raises it to
//            the index its graph table files cover and to the shard's flush
//            evidence, and lowers it to its value logs' durable bound;
//   none   -> a graph family with a value-log bound v gives v; any other
//            family gives nothing.
// The floor is the smallest candidate. Without any candidate: none for shard
// 0 or when no family holds unstamped data; otherwise the smallest flush
// evidence of the known families (missing counts as 0), with an error line
// and the counter quorvane_raft_unattributed_buffered_bytes_total.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "engine/shard/vlog.h"
#include "metrics/registry.h"
#include "raft/sm/db_sm.h"
#include "util/debug_format.h"
#include "util/log.h"

namespace quorvane::raft::sm {

namespace {

using engine::mem::CfMemTables;
using engine::mem::MemTablePtr;

// The memtables the queries look at: the active one only when it holds
// data, then the frozen ones and those being flushed.
std::vector<MemTablePtr> live_memtables(const CfMemTables& m) {
  std::vector<MemTablePtr> out;
  if (m.active && m.active->entry_count() > 0) out.push_back(m.active);
  for (const auto& f : m.frozen) out.push_back(f);
  for (const auto& f : m.flushing) out.push_back(f);
  return out;
}

std::optional<uint64_t> oldest_first_index(db::DbImpl& database, ColumnFamilyId cf) {
  auto m = database.memtables().cf_memtables(cf);
  if (!m) return std::nullopt;
  std::optional<uint64_t> lowest;
  for (const auto& t : live_memtables(*m)) lowest = std::min(lowest.value_or(UINT64_MAX), t->log_number());
  return lowest;
}

std::optional<uint64_t> oldest_shard_stamp(db::DbImpl& database, ColumnFamilyId cf, uint64_t shard_id) {
  auto m = database.memtables().cf_memtables(cf);
  if (!m) return std::nullopt;
  std::optional<uint64_t> lowest;
  for (const auto& t : live_memtables(*m)) {
    auto [found, position] = t->lowest_position(shard_id);
    if (found) lowest = std::min(lowest.value_or(UINT64_MAX), position);
  }
  return lowest;
}

bool has_unstamped_data(db::DbImpl& database, ColumnFamilyId cf) {
  auto m = database.memtables().cf_memtables(cf);
  if (!m) return false;
  for (const auto& t : live_memtables(*m)) {
    // has_entries() tells whether the memtable carries any stamp.
    if (t->entry_count() > 0 && !t->has_entries()) return true;
  }
  return false;
}

std::string memtable_report(db::DbImpl& database, ColumnFamilyId cf) {
  auto m = database.memtables().cf_memtables(cf);
  if (!m) return {};
  std::vector<uint64_t> frozen;
  std::vector<uint64_t> flushing;
  for (const auto& f : m->frozen) frozen.push_back(f->log_number());
  for (const auto& f : m->flushing) flushing.push_back(f->log_number());
  return fmt::format("active(log={}, mem={}B) immutables={} flushing={}", m->active ? m->active->log_number() : 0,
                     m->active ? m->active->approximate_bytes() : 0, util::debug(frozen), util::debug(flushing));
}

metrics::Family& unattributed_buffered_bytes_total() {
  static metrics::Family& family = metrics::default_registry().register_family(
      "quorvane_raft_unattributed_buffered_bytes_total", "Detections of buffered memtable bytes no shard has stamped",
      metrics::MetricKind::counter, {"cf"});
  return family;
}

uint64_t wall_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Process-wide: among shards computing a flushed index at once, only the one
// that claims the time logs.
std::atomic<uint64_t> lag_warned_at{0};
std::atomic<uint64_t> old_pin_logged_at{0};
std::atomic<uint64_t> last_old_pin_floor{UINT64_MAX};
std::atomic<uint64_t> old_pin_ticks{0};

bool claim(std::atomic<uint64_t>& last, uint64_t every_ms) {
  const uint64_t now = wall_ms();
  uint64_t prev = last.load();
  if (now < prev + every_ms) return false;
  return last.compare_exchange_strong(prev, now);
}

constexpr uint64_t kLagWarnEntries = 100'000;
constexpr uint64_t kLagWarnEveryMs = 60'000;
constexpr uint64_t kOldPinBelow = 30'000;
constexpr uint64_t kOldPinEveryMs = 30'000;
constexpr uint64_t kOldPinStuckTicks = 4;

}  // namespace

std::optional<uint64_t> flushed_index(db::DbImpl& database, const std::set<ColumnFamilyId>& ids,
                                      uint64_t last_applied, uint64_t shard_id) {
  if (ids.empty()) return std::nullopt;
  const auto& versions = database.durable_versions();
  std::optional<uint64_t> floor;
  ColumnFamilyId pinned = 0;
  for (ColumnFamilyId cf : ids) {
    if (!versions->find_column_family(cf)) continue;
    const bool graph = versions->is_graph_cf(cf);
    auto oldest = shard_id != 0 ? oldest_shard_stamp(database, cf, shard_id) : oldest_first_index(database, cf);
    std::optional<uint64_t> vlog_bound;
    if (graph) vlog_bound = engine::shard::Vlog::registry_durable_generation(database.vlog_registry(), cf);
    std::optional<uint64_t> candidate;
    if (oldest) {
      uint64_t c = *oldest == 0 ? 0 : *oldest - 1;
      if (graph) {
        c = std::max(c, versions->graph_covered_raft_index(cf));
        if (shard_id != 0) c = std::max(c, versions->flush_evidence(cf, shard_id).value_or(0));
        if (vlog_bound) c = std::min(c, *vlog_bound);
      }
      candidate = c;
    } else if (vlog_bound) {
      candidate = *vlog_bound;
    }
    if (candidate && (!floor || *candidate < *floor)) {
      floor = candidate;
      pinned = cf;
    }
  }
  if (floor) {
    const uint64_t lag = last_applied > *floor ? last_applied - *floor : 0;
    if (lag > kLagWarnEntries && claim(lag_warned_at, kLagWarnEveryMs)) {
      QV_LOG_WARN(kTarget, "[flushed_index] floor={} pinned by LIVE cf={} (oldest_unflushed={}), last_applied={}, n_cfs={}",
                  *floor, pinned, *floor + 1, last_applied, ids.size());
      if (database.memtables().cf_memtables(pinned)) {
        QV_LOG_WARN(kTarget, "[flushed_index]   cf={} apply_index={} memtables: {}", pinned,
                    database.memtables().last_applied(pinned), memtable_report(database, pinned));
      }
    }
    if (*floor < kOldPinBelow && claim(old_pin_logged_at, kOldPinEveryMs)) {
      uint64_t ticks = 0;
      if (last_old_pin_floor.exchange(*floor) == *floor) {
        // Saturates rather than wrapping back to "not stuck".
        uint64_t cur = old_pin_ticks.load();
        while (cur != UINT64_MAX && !old_pin_ticks.compare_exchange_weak(cur, cur + 1)) {
        }
        ticks = cur == UINT64_MAX ? cur : cur + 1;
      } else {
        old_pin_ticks.store(0);
      }
      std::vector<std::string> parts;
      for (ColumnFamilyId cf : ids) {
        const bool live = versions->find_column_family(cf) != nullptr;
        auto oldest = shard_id != 0 ? oldest_shard_stamp(database, cf, shard_id) : oldest_first_index(database, cf);
        parts.push_back(fmt::format("cf={}(live={},oldest={})", cf, live, util::debug(oldest)));
      }
      std::sort(parts.begin(), parts.end());
      if (ticks < kOldPinStuckTicks) {
        QV_LOG_DEBUG(kTarget, "[flushed_index] OLD-PIN shard={} floor={} pinned_cf={} last_applied={} n_cfs={} cfs={}",
                     shard_id, *floor, pinned, last_applied, ids.size(), util::debug(parts));
      } else {
        QV_LOG_WARN(kTarget,
                    "[flushed_index] OLD-PIN STUCK shard={} floor={} unchanged for {} ticks pinned_cf={} "
                    "last_applied={} n_cfs={} cfs={}",
                    shard_id, *floor, ticks, pinned, last_applied, ids.size(), util::debug(parts));
      }
    }
    return floor;
  }
  if (shard_id == 0) return std::nullopt;
  std::optional<ColumnFamilyId> unstamped;
  for (ColumnFamilyId cf : ids) {
    if (versions->find_column_family(cf) && has_unstamped_data(database, cf)) {
      unstamped = cf;
      break;
    }
  }
  if (!unstamped) return std::nullopt;
  unattributed_buffered_bytes_total().counter({std::to_string(*unstamped)}).inc();
  QV_LOG_ERROR(kTarget,
               "[flushed_index] shard={} cf={} holds buffered bytes NO shard has stamped — stamp-loss fingerprint "
               "(环1); floor clamped to the persisted watermark until the bytes are flushed",
               shard_id, *unstamped);
  std::optional<uint64_t> clamp;
  for (ColumnFamilyId cf : ids) {
    if (!versions->find_column_family(cf)) continue;
    clamp = std::min(clamp.value_or(UINT64_MAX), versions->flush_evidence(cf, shard_id).value_or(0));
  }
  const uint64_t value = clamp.value_or(0);
  if (value != 0) {
    QV_LOG_DEBUG(kTarget,
                 "[flushed_index] shard={} floor unprovable (shared-CF buffered bytes) — clamping to persisted "
                 "watermark {}",
                 shard_id, value);
  } else {
    QV_LOG_WARN(kTarget,
                "[flushed_index] shard={} stamps report nothing unflushed but buffered bytes exist — falling back to "
                "persisted watermark 0 (no durable evidence yet; truncation frozen until a flush installs one)",
                shard_id);
  }
  return value;
}

bool DbSM::has_unstamped_buffered_bytes() {
  std::lock_guard lock(cfs->lock);
  const auto& versions = database->durable_versions();
  for (ColumnFamilyId cf : cfs->ids) {
    if (versions->find_column_family(cf) && has_unstamped_data(*database, cf)) return true;
  }
  return false;
}

}  // namespace quorvane::raft::sm
