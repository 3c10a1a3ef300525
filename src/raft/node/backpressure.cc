#include "raft/node/backpressure.h"

#include <chrono>
#include <cstdlib>
#include <string_view>

#include <asio/steady_timer.hpp>

#include "util/log.h"
#include "util/text.h"

namespace quorvane::raft::node {

namespace {
constexpr const char* kTarget = "quorvane::raft::node";
constexpr uint64_t kIdleSleepMs = 5000;
constexpr uint64_t kBusySleepMs = 1000;
constexpr uint64_t kForceFlushWindowMs = 60'000;

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

void schedule(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<BackpressureDaemon> daemon,
              uint64_t sleep_ms) {
  timer->expires_after(std::chrono::milliseconds(sleep_ms));
  timer->async_wait([timer, daemon](const std::error_code& ec) {
    if (ec) return;
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    if (auto next = daemon->pass(static_cast<uint64_t>(now))) schedule(timer, daemon, *next);
  });
}
}  // namespace

bool backpressure_daemon_enabled(const char* value) {
  if (value == nullptr) return true;
  std::string_view v(value);
  if (!util::is_valid_utf8(v)) return true;
  return !(v == "0" || equals_ignore_case(v, "off"));
}

bool backpressure_daemon_enabled() { return backpressure_daemon_enabled(std::getenv("QUORVANE_BACKPRESSURE_DAEMON")); }

BackpressureDaemon::BackpressureDaemon(uint64_t group, uint64_t high_bytes,
                                       std::shared_ptr<std::atomic<uint64_t>> resident_bytes,
                                       std::shared_ptr<std::atomic<uint64_t>> applied_index,
                                       std::shared_ptr<FlushHooks> hooks, uint64_t now_ms)
    : group(group),
      high(high_bytes),
      resident(std::move(resident_bytes)),
      applied(std::move(applied_index)),
      hooks(std::move(hooks)),
      // Counts as long ago, so that the first force-flush is not held back.
      last_force_flush(now_ms >= kForceFlushWindowMs ? now_ms - kForceFlushWindowMs : now_ms) {
  QV_LOG_INFO(kTarget, "[raft {} backpressure-daemon] started: high={}MiB", group, high >> 20);
}

std::optional<uint64_t> BackpressureDaemon::pass(uint64_t now_ms) {
  if (resident.use_count() <= 1) {
    QV_LOG_INFO(kTarget, "[raft {} backpressure-daemon] owner dropped, exiting", group);
    return std::nullopt;
  }
  uint64_t soft = high / 2;
  uint64_t log = resident->load();
  if (log < soft) return kIdleSleepMs;
  uint64_t applied_now = applied->load();
  uint64_t flushed = hooks->flushed_index(applied_now).value_or(applied_now);
  uint64_t since = now_ms >= last_force_flush ? now_ms - last_force_flush : 0;
  if (flushed < applied_now && since / 1000 > 4) {
    QV_LOG_INFO(kTarget, "[raft {} backpressure-daemon] force-flush: log={}MiB > soft {}MiB, applied={} flushed={}",
                group, log >> 20, soft >> 20, applied_now, flushed);
    hooks->force_flush();
    last_force_flush = now_ms;
  }
  return kBusySleepMs;
}

void spawn_backpressure_daemon(asio::io_context& io, std::shared_ptr<BackpressureDaemon> daemon) {
  auto timer = std::make_shared<asio::steady_timer>(io);
  schedule(std::move(timer), std::move(daemon), BackpressureDaemon::kFirstSleepMs);
}

}  // namespace quorvane::raft::node
