#include "engine/background/auto_tuner.h"

#include <algorithm>
#include <system_error>

#include "util/env.h"
#include "util/error.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace quorvane::engine::background {
namespace {

constexpr std::string_view kTarget = "quorvane::engine::background::auto_tuner";

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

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
  s.kv_min_set = util::env_text("QUORVANE_TUNER_KV_MIN").has_value();
  s.kv_max_set = util::env_text("QUORVANE_TUNER_KV_MAX").has_value();
  s.graph_min_set = util::env_text("QUORVANE_TUNER_GRAPH_MIN").has_value();
  s.graph_max_set = util::env_text("QUORVANE_TUNER_GRAPH_MAX").has_value();
  return s;
}

TunerBounds effective_tuner_bounds(const AutoTunerSettings& s, uint64_t carve_kv, uint64_t carve_graph) {
  const uint64_t budget = carve_kv + carve_graph;
  TunerBounds b;
  b.flush_min = s.flush_min;
  b.flush_max = s.flush_max;
  b.kv_min = s.kv_min_set ? s.kv_min : std::max(s.kv_min, carve_kv);
  b.graph_min = s.graph_min_set ? s.graph_min : std::max(s.graph_min, carve_graph);
  b.kv_max = s.kv_max_set
                 ? s.kv_max
                 : std::clamp(s.kv_max, b.kv_min, std::max(b.kv_min, saturating_sub(budget, b.graph_min)));
  b.graph_max = s.graph_max_set
                    ? s.graph_max
                    : std::clamp(s.graph_max, b.graph_min, std::max(b.graph_min, saturating_sub(budget, b.kv_min)));
  return b;
}

std::optional<uint64_t> PoolTuner::decide(const PoolReading& r, uint64_t scale_up_at,
                                          std::chrono::seconds scale_down_after,
                                          std::chrono::steady_clock::time_point now) {
  if (r.busy > 0) last_active = now;
  if (r.queue < scale_up_at) {
    if (now - last_active >= scale_down_after && r.threads > min_threads) {
      QV_LOG_INFO(kTarget, "[auto-tuner] {}: idle ≥ {}s, scaling {} → {}", label, scale_down_after.count(),
                  r.threads, r.threads - 1);
      // The next shrink waits for a whole new idle period.
      last_active = now;
      return r.threads - 1;
    }
    return std::nullopt;
  }
  if (r.threads < max_threads) {
    QV_LOG_INFO(kTarget, "[auto-tuner] {}: queue={} ≥ scale_up_at={}, scaling {} → {}", label, r.queue, scale_up_at,
                r.threads, r.threads + 1);
    return r.threads + 1;
  }
  return std::nullopt;
}

namespace {

TunerBounds bounds_for(const std::shared_ptr<BackgroundWorker>& worker, const AutoTunerSettings& settings) {
  const uint64_t carve_kv = worker ? worker->kv_compaction_threads : 0;
  const uint64_t carve_graph = worker ? worker->graph_compaction_threads : 0;
  TunerBounds b = effective_tuner_bounds(settings, carve_kv, carve_graph);
  QV_LOG_INFO(kTarget, "[auto-tuner] effective bounds kv={}..{} graph={}..{} (startup carve kv={} graph={}, budget={})",
              b.kv_min, b.kv_max, b.graph_min, b.graph_max, carve_kv, carve_graph, carve_kv + carve_graph);
  return b;
}

}  // namespace

AutoTuner::AutoTuner(const std::shared_ptr<BackgroundWorker>& worker, AutoTunerSettings settings)
    : worker(worker),
      settings(settings),
      effective(bounds_for(worker, settings)),
      flush("flush", effective.flush_min, effective.flush_max, std::chrono::steady_clock::now()),
      kv("kv", effective.kv_min, effective.kv_max, std::chrono::steady_clock::now()),
      graph("graph", effective.graph_min, effective.graph_max, std::chrono::steady_clock::now()) {}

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
  QV_LOG_INFO(kTarget,
              "[auto-tuner] starting tick={}s flush={}..{} kv={}..{} graph={}..{} scale_up_at={} scale_down_after={}s",
              settings.tick.count(), settings.flush_min, settings.flush_max, settings.kv_min, settings.kv_max,
              settings.graph_min, settings.graph_max, settings.scale_up_at, settings.scale_down_after.count());
  std::unique_ptr<AutoTuner> tuner(new AutoTuner(worker, settings));
  try {
    tuner->thread = std::thread([t = tuner.get()] {
      util::set_current_thread_name("auto-tuner");
      t->run();
    });
  } catch (const std::system_error& e) {
    QV_FATAL("spawn auto-tuner thread: {}", e.what());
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
  // A zero tick would spin a core; one second is the floor of the loop.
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
  const LiveThreadCounts live = w->live_thread_counts();
  const uint64_t flush_queue = w->flush().queue_len();
  // Running flushes are not counted: the flush pool is busy only while
  // jobs wait.
  const PoolReading f{flush_queue, w->flush().queue_len(), live.flush};
  const uint64_t kv_queue = w->kv().queue_len();
  const PoolReading k{kv_queue, kv_queue + w->kv().active_count(), live.kv};
  const uint64_t graph_queue = w->graph().queue_len();
  const PoolReading g{graph_queue, graph_queue + w->graph().active_count(), live.graph};
  QV_LOG_DEBUG(kTarget, "[auto-tuner] tick queues=(f={} k={} g={}) busy=(f={} k={} g={}) threads=(f={} k={} g={})",
               f.queue, k.queue, g.queue, f.busy, k.busy, g.busy, f.threads, k.threads, g.threads);
  if (auto t = flush.decide(f, settings.scale_up_at, settings.scale_down_after, now)) w->resize_flush_pool(*t);
  if (auto t = kv.decide(k, settings.scale_up_at, settings.scale_down_after, now)) w->resize_kv_pool(*t);
  if (auto t = graph.decide(g, settings.scale_up_at, settings.scale_down_after, now)) w->resize_graph_pool(*t);
  return true;
}

}  // namespace quorvane::engine::background
