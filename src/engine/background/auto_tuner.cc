#include "engine/background/auto_tuner.h"

#include <cstdlib>
#include <system_error>

#include "util/env.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace quorvane::engine::background {
namespace {

constexpr std::string_view kTarget = "quorvane::engine::background::auto_tuner";

}  // namespace

AutoTunerSettings AutoTunerSettings::from_env() {
  AutoTunerSettings s;
  s.tick = std::chrono::seconds(util::env_u64_plain("QUORVANE_TUNER_TICK_SECS", 5));
  s.flush_min = util::env_u64_plain("QUORVANE_TUNER_FLUSH_MIN", 1);
  s.flush_max = util::env_u64_plain("QUORVANE_TUNER_FLUSH_MAX", 4);
  s.kv_min = util::env_u64_plain("QUORVANE_TUNER_KV_MIN", 2);
  s.kv_max = util::env_u64_plain("QUORVANE_TUNER_KV_MAX", 8);
  s.graph_min = util::env_u64_plain("QUORVANE_TUNER_GRAPH_MIN", 1);
  s.graph_max = util::env_u64_plain("QUORVANE_TUNER_GRAPH_MAX", 8);
  s.scale_up_at = util::env_u64_plain("QUORVANE_TUNER_SCALE_UP_AT", 1);
  s.scale_down_after = std::chrono::seconds(util::env_u64_plain("QUORVANE_TUNER_SCALE_DOWN_AFTER_SECS", 60));
  return s;
}

std::optional<uint64_t> PoolTuner::decide(uint64_t backlog, uint64_t live, uint64_t scale_up_at,
                                          std::chrono::seconds scale_down_after,
                                          std::chrono::steady_clock::time_point now) {
  if (backlog > 0) {
    idle_since.reset();
  } else if (!idle_since) {
    idle_since = now;
  }
  if (backlog >= scale_up_at && live < max_threads) {
    QV_LOG_INFO(kTarget, "[auto-tuner] {}: queue={} ≥ scale_up_at={}, scaling {} → {}", kind, backlog, scale_up_at,
                live, live + 1);
    return live + 1;
  }
  if (idle_since && now - *idle_since >= scale_down_after && live > min_threads) {
    QV_LOG_INFO(kTarget, "[auto-tuner] {}: idle ≥ {}s, scaling {} → {}", kind, scale_down_after.count(), live,
                live - 1);
    // The next shrink waits for a whole new idle period.
    idle_since = now;
    return live - 1;
  }
  return std::nullopt;
}

AutoTuner::AutoTuner(const std::shared_ptr<BackgroundWorker>& worker, AutoTunerSettings settings)
    : worker(worker),
      settings(settings),
      flush("flush", settings.flush_min, settings.flush_max),
      kv("compaction-kv", settings.kv_min, settings.kv_max),
      graph("compaction-graph", settings.graph_min, settings.graph_max) {}

std::unique_ptr<AutoTuner> AutoTuner::manual(const std::shared_ptr<BackgroundWorker>& worker,
                                             AutoTunerSettings settings) {
  return std::unique_ptr<AutoTuner>(new AutoTuner(worker, settings));
}

std::unique_ptr<AutoTuner> AutoTuner::spawn(const std::shared_ptr<BackgroundWorker>& worker,
                                            AutoTunerSettings settings) {
  if (auto v = util::env_text("QUORVANE_TUNER_DISABLE"); v && *v == "1") {
    QV_LOG_INFO(kTarget, "[auto-tuner] disabled by QUORVANE_TUNER_DISABLE=1");
    return nullptr;
  }
  std::unique_ptr<AutoTuner> tuner(new AutoTuner(worker, settings));
  try {
    tuner->thread = std::thread([t = tuner.get()] {
      util::set_current_thread_name("auto-tuner");
      t->run();
    });
  } catch (const std::system_error& e) {
    QV_LOG_WARN(kTarget, "[auto-tuner] failed to spawn auto-tuner thread: {}", e.what());
    return nullptr;
  }
  return tuner;
}

AutoTuner::~AutoTuner() { stop(); }

void AutoTuner::stop() {
  {
    std::lock_guard held(lock);
    stopping = true;
  }
  wake.notify_all();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void AutoTuner::run() {
  // A zero tick would spin; one second is the floor of the loop.
  const auto period = std::max(settings.tick, std::chrono::seconds(1));
  std::unique_lock held(lock);
  while (true) {
    if (wake.wait_for(held, period, [this] { return stopping; })) return;
    held.unlock();
    const bool alive = tick(std::chrono::steady_clock::now());
    held.lock();
    if (!alive) return;
  }
}

bool AutoTuner::tick(std::chrono::steady_clock::time_point now) {
  auto w = worker.lock();
  if (!w || w->is_shut_down()) return false;
  const uint64_t flush_backlog = w->flush().queue_len();
  const uint64_t kv_backlog = w->kv().queue_len() + w->kv().active_count();
  const uint64_t graph_backlog = w->graph().queue_len() + w->graph().active_count();
  const LiveThreadCounts live = w->live_thread_counts();
  if (auto t = flush.decide(flush_backlog, live.flush, settings.scale_up_at, settings.scale_down_after, now)) {
    w->resize_flush_pool(*t);
  }
  if (auto t = kv.decide(kv_backlog, live.kv, settings.scale_up_at, settings.scale_down_after, now)) {
    w->resize_kv_pool(*t);
  }
  if (auto t = graph.decide(graph_backlog, live.graph, settings.scale_up_at, settings.scale_down_after, now)) {
    w->resize_graph_pool(*t);
  }
  return true;
}

}  // namespace quorvane::engine::background
