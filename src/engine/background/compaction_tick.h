// The two long-lived threads of an open database:
//
//  - "compaction-startup-retry" repeats the compaction scan while graph
//    column families still wait for their flush configuration;
//  - "compaction-tick" periodically clears stuck compaction registrations,
//    sweeps delayed deletions, syncs and garbage-collects value logs, trims
//    graph adjacency memory and rescans for compactions.
//
// Both hold a strong reference to the database for their whole life and
// look at its closed flag after every sleep; close does not wait for them
// (a thread may outlive it by its current round and one sleep). Their join
// handles are not kept.
//
// Settings (read once by the database open with TickSettings::from_env):
//   QUORVANE_COMPACTION_TICK_DISABLE            exactly "1" disables both threads
//   QUORVANE_COMPACTION_STARTUP_RETRY_MS        1000
//   QUORVANE_COMPACTION_STARTUP_RETRY_ATTEMPTS  30 (u32)
//   QUORVANE_COMPACTION_TICK_SECS               30
//   QUORVANE_COMPACTION_ZOMBIE_WARN_SECS        300
//   QUORVANE_COMPACTION_ZOMBIE_CLEAR_SECS       1800
//   QUORVANE_VLOG_GC_TICK_SEGMENTS              4
// Numbers are unsigned decimals with an optional "+"; unset, empty,
// unparsable or overflowing values take the default; 0 is accepted.
//
// Log target: quorvane::db::db_impl::recovery.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/column_family.h"

namespace quorvane::engine::background {

struct TickSettings {
  bool disabled = false;
  uint64_t startup_retry_ms = 1000;
  uint32_t startup_retry_attempts = 30;
  uint64_t tick_secs = 30;
  uint64_t zombie_warn_secs = 300;
  uint64_t zombie_clear_secs = 1800;
  uint64_t vlog_gc_tick_segments = 4;

  // From a variable reader (nothing: unset).
  static TickSettings parse(const std::function<std::optional<std::string>(const char*)>& get);
  static TickSettings from_env();
};

struct StaleRegistration {
  uint64_t age_secs = 0;
  ColumnFamilyId cf_id = 0;
  std::vector<uint64_t> file_numbers;
};

struct AdjSweep {
  uint64_t layers = 0;
  uint64_t resident = 0;
  uint64_t evicted_idle = 0;
  uint64_t evicted_budget = 0;
};

// What the threads need of the database.
class TickHost {
 public:
  virtual ~TickHost() = default;
  virtual bool is_closed() const = 0;
  // VersionSet::stale_compactions: every registration at least min_age old.
  virtual std::vector<StaleRegistration> stale_compactions(std::chrono::seconds min_age) = 0;
  virtual bool force_finish_compaction(ColumnFamilyId cf, const std::vector<uint64_t>& file_numbers) = 0;
  // PendingUnlink::sweep: files deleted.
  virtual uint64_t sweep_pending_unlink() = 0;
  // VlogRegistry::sync_all: stores that failed.
  virtual uint64_t sync_vlogs() = 0;
  virtual AdjSweep sweep_adj_l0() = 0;
  // DbImpl::vlog_gc_tick: (segments reclaimed, records dropped).
  virtual std::pair<uint64_t, uint64_t> vlog_gc_tick(uint64_t budget) = 0;
  // DbImpl::compaction_scan: graph families level-0 eligible but still
  // awaiting their flush configuration.
  virtual uint64_t compaction_scan(std::string_view reason) = 0;
};

enum class ZombieAction { Warned, Cleared };

struct ZombieOutcome {
  ColumnFamilyId cf_id = 0;
  uint64_t age_secs = 0;
  ZombieAction action = ZombieAction::Warned;
  bool operator==(const ZombieOutcome&) const = default;
};

// One tick round (what follows each sleep while the database is open):
// zombies, delayed deletions, value-log sync, adjacency sweep, value-log GC
// and a "tick" scan. Returns what it did with each stale registration.
std::vector<ZombieOutcome> run_tick_round(TickHost& host, const TickSettings& settings);

// The tick thread's loop: sleep, stop when closed, one round; repeat.
void run_tick_loop(TickHost& host, const TickSettings& settings);

// The retry thread's body; `sleep` is called before every attempt. Returns
// the number of scans it ran.
uint64_t run_startup_retry(TickHost& host, uint64_t waiting, const TickSettings& settings,
                           const std::function<void(std::chrono::milliseconds)>& sleep);

// Starts "compaction-tick" (detached) unless disabled. A thread that cannot
// be started is fatal ("spawn compaction-tick thread"). True when started.
bool start_compaction_tick_thread(std::shared_ptr<TickHost> host, const TickSettings& settings);

// After the startup scan reported `waiting` graph families: starts
// "compaction-startup-retry" (detached) when waiting > 0 and not disabled.
// A failure to start it is logged at warn. True when started.
bool start_compaction_startup_retry_thread(std::shared_ptr<TickHost> host, uint64_t waiting,
                                           const TickSettings& settings);

}  // namespace quorvane::engine::background
