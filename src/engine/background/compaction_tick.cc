#include "engine/background/compaction_tick.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/error.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace quorvane::engine::background {
namespace {

constexpr const char* kTarget = "quorvane::db::db_impl::recovery";

// An unsigned decimal with an optional "+"; nothing for anything else.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

TickSettings TickSettings::parse(const std::function<std::optional<std::string>(const char*)>& get) {
  TickSettings s;
  auto number = [&](const char* name, uint64_t fallback) {
    auto raw = get(name);
    if (!raw) return fallback;
    return parse_unsigned(*raw).value_or(fallback);
  };
  auto disable = get("QUORVANE_COMPACTION_TICK_DISABLE");
  s.disabled = disable && *disable == "1";
  s.startup_retry_ms = number("QUORVANE_COMPACTION_STARTUP_RETRY_MS", s.startup_retry_ms);
  const uint64_t attempts = number("QUORVANE_COMPACTION_STARTUP_RETRY_ATTEMPTS", s.startup_retry_attempts);
  if (attempts <= UINT32_MAX) s.startup_retry_attempts = static_cast<uint32_t>(attempts);
  s.tick_secs = number("QUORVANE_COMPACTION_TICK_SECS", s.tick_secs);
  s.zombie_warn_secs = number("QUORVANE_COMPACTION_ZOMBIE_WARN_SECS", s.zombie_warn_secs);
  s.zombie_clear_secs = number("QUORVANE_COMPACTION_ZOMBIE_CLEAR_SECS", s.zombie_clear_secs);
  s.vlog_gc_tick_segments = number("QUORVANE_VLOG_GC_TICK_SEGMENTS", s.vlog_gc_tick_segments);
  return s;
}

TickSettings TickSettings::from_env() {
  return parse([](const char* name) -> std::optional<std::string> {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    return std::string(raw);
  });
}

std::vector<ZombieOutcome> run_tick_round(TickHost& host, const TickSettings& settings) {
  std::vector<ZombieOutcome> zombies;
  for (const auto& z : host.stale_compactions(std::chrono::seconds(settings.zombie_warn_secs))) {
    if (z.age_secs >= settings.zombie_clear_secs) {
      QV_LOG_WARN(kTarget, "[DB] compaction zombie cf={} age={}s files=[{}] — force clearing", z.cf_id, z.age_secs,
                  fmt::join(z.file_numbers, ", "));
      host.force_finish_compaction(z.cf_id, z.file_numbers);
      zombies.push_back({z.cf_id, z.age_secs, ZombieAction::Cleared});
    } else {
      QV_LOG_WARN(kTarget, "[DB] compaction zombie cf={} age={}s files=[{}] (clear at {}s)", z.cf_id, z.age_secs,
                  fmt::join(z.file_numbers, ", "), settings.zombie_clear_secs);
      zombies.push_back({z.cf_id, z.age_secs, ZombieAction::Warned});
    }
  }
  if (const uint64_t swept = host.sweep_pending_unlink(); swept > 0) {
    QV_LOG_INFO(kTarget, "[DB] pending_unlink swept {} obsolete file(s) on periodic tick", swept);
  }
  if (const uint64_t failed = host.sync_vlogs(); failed > 0) {
    QV_LOG_WARN(kTarget,
                "[DB] periodic vlog sync: {} store(s) failed — their shards' WAL truncation stays clamped until a "
                "sync succeeds",
                failed);
  }
  if (const AdjSweep adj = host.sweep_adj_l0(); adj.evicted_idle + adj.evicted_budget > 0) {
    QV_LOG_INFO(kTarget, "[DB] adj_l0 sweep: layers={} resident={} evicted idle={} budget={}", adj.layers,
                adj.resident, adj.evicted_idle, adj.evicted_budget);
  }
  if (const auto [segments, records] = host.vlog_gc_tick(settings.vlog_gc_tick_segments); segments > 0) {
    QV_LOG_INFO(kTarget, "[DB] vlog GC tick: reclaimed {} segment(s), dropped {} dead record(s)", segments, records);
  }
  host.compaction_scan("tick");
  return zombies;
}

void run_tick_loop(TickHost& host, const TickSettings& settings) {
  QV_LOG_INFO(kTarget, "[DB] compaction-tick thread started (every {}s, zombie warn={}s clear={}s)",
              settings.tick_secs, settings.zombie_warn_secs, settings.zombie_clear_secs);
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(settings.tick_secs));
    if (host.is_closed()) {
      QV_LOG_INFO(kTarget, "[DB] compaction-tick exiting (db closed)");
      return;
    }
    run_tick_round(host, settings);
  }
}

uint64_t run_startup_retry(TickHost& host, uint64_t waiting, const TickSettings& settings,
                           const std::function<void(std::chrono::milliseconds)>& sleep) {
  QV_LOG_INFO(kTarget,
              "[DB] compaction-startup-retry started ({} graph CF(s) awaiting flush config, every {}ms, up to {} "
              "attempts)",
              waiting, settings.startup_retry_ms, settings.startup_retry_attempts);
  uint64_t scans = 0;
  for (uint32_t attempt = 0; attempt < settings.startup_retry_attempts; ++attempt) {
    sleep(std::chrono::milliseconds(settings.startup_retry_ms));
    if (host.is_closed()) return scans;
    scans += 1;
    if (host.compaction_scan("startup-retry") == 0) {
      QV_LOG_INFO(kTarget, "[DB] compaction-startup-retry done — all graph CF configs registered");
      return scans;
    }
  }
  QV_LOG_INFO(kTarget, "[DB] compaction-startup-retry budget exhausted; periodic tick will continue");
  return scans;
}

bool start_compaction_tick_thread(std::shared_ptr<TickHost> host, const TickSettings& settings) {
  if (settings.disabled) return false;
  try {
    std::thread([host = std::move(host), settings] {
      util::set_current_thread_name("compaction-tick");
      run_tick_loop(*host, settings);
    }).detach();
  } catch (const std::system_error& e) {
    QV_FATAL("spawn compaction-tick thread: {}", e.what());
  }
  return true;
}

bool start_compaction_startup_retry_thread(std::shared_ptr<TickHost> host, uint64_t waiting,
                                           const TickSettings& settings) {
  if (waiting == 0 || settings.disabled) return false;
  try {
    std::thread([host = std::move(host), waiting, settings] {
      util::set_current_thread_name("compaction-startup-retry");
      run_startup_retry(*host, waiting, settings, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    }).detach();
  } catch (const std::system_error& e) {
    QV_LOG_WARN(kTarget, "[DB] failed to spawn compaction-startup-retry thread: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace quorvane::engine::background
