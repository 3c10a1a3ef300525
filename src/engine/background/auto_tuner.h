// AutoTuner: grows and shrinks the background pools ("flush",
// "compaction-kv", "compaction-graph") one thread at a time.
//
// Every tick it reads, per pool, the queue length, the busy count (the flush
// pool's queue length read again, since running flushes are not counted; a
// compaction pool's queue plus its running jobs) and the live thread count.
// A pool whose queue is at or above scale_up_at grows by one thread up to its
// maximum. A pool below scale_up_at shrinks by one, down to its minimum, once
// scale_down_after has passed since it was last busy; the idle clock restarts
// after each shrink and whenever the pool is busy. Every pool's last-busy
// instant starts at the tuner's construction.
//
// Bounds: the flush pool uses flush_min..flush_max as given. The compaction
// pools' bounds are settled once, at construction, against the worker's
// startup thread counts (effective_tuner_bounds): a bound whose variable was
// not set is widened so that the tuner never shrinks a pool below what the
// worker started with, nor grows the two pools past their shared budget.
//
// Lifetime: the "auto-tuner" thread stops when its handle is destroyed or
// stop() is called, and by itself at the next tick once the worker has been
// shut down or released, so it never outlives the database's close.
//
// Log target: quorvane::engine::background::auto_tuner.
//
// Thread safety: tick() is called by the tuner thread only (or by a test
// that spawned none); stop() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/background/background_worker.h"

namespace quorvane::engine::background {

struct AutoTunerSettings {
  uint64_t flush_min = 1;
  uint64_t flush_max = 4;
  uint64_t kv_min = 2;
  uint64_t kv_max = 8;
  uint64_t graph_min = 1;
  uint64_t graph_max = 8;
  uint64_t scale_up_at = 1;
  std::chrono::seconds tick{5};
  std::chrono::seconds scale_down_after{60};
  // Whether QUORVANE_TUNER_KV_MIN, _KV_MAX, _GRAPH_MIN and _GRAPH_MAX were
  // present (with any text, a number or not): such a bound is used as it
  // stands, without the startup carve.
  bool kv_min_set = false;
  bool kv_max_set = false;
  bool graph_min_set = false;
  bool graph_max_set = false;

  // QUORVANE_TUNER_TICK_SECS, _FLUSH_MIN, _FLUSH_MAX, _KV_MIN, _KV_MAX,
  // _GRAPH_MIN, _GRAPH_MAX, _SCALE_UP_AT and _SCALE_DOWN_AFTER_SECS, each an
  // unsigned decimal (0 kept) or the default above.
  static AutoTunerSettings from_env();
};

struct TunerBounds {
  uint64_t flush_min = 0;
  uint64_t flush_max = 0;
  uint64_t kv_min = 0;
  uint64_t kv_max = 0;
  uint64_t graph_min = 0;
  uint64_t graph_max = 0;
  bool operator==(const TunerBounds&) const = default;
};

// The bounds the tuner works with, given the worker's startup key-value and
// graph compaction thread counts (budget = their sum):
//   kv_min    = kv_min if set, else max(kv_min, carve_kv)
//   graph_min = graph_min if set, else max(graph_min, carve_graph)
//   kv_max    = kv_max if set, else kv_max clamped into
//               [kv_min, max(kv_min, budget - graph_min)]
//   graph_max = graph_max if set, else graph_max clamped into
//               [graph_min, max(graph_min, budget - kv_min)]
// (subtractions saturate at 0; min and max above are the effective ones).
TunerBounds effective_tuner_bounds(const AutoTunerSettings& settings, uint64_t carve_kv, uint64_t carve_graph);

// One tick's view of a pool.
struct PoolReading {
  uint64_t queue = 0;
  uint64_t busy = 0;
  uint64_t threads = 0;
};

// The scaling rule for one pool, with the instant it was last seen busy.
class PoolTuner {
 public:
  // label: "flush", "kv" or "graph" (as the log lines name the pool).
  PoolTuner(std::string label, uint64_t min_threads, uint64_t max_threads,
            std::chrono::steady_clock::time_point start)
      : label(std::move(label)), min_threads(min_threads), max_threads(max_threads), last_active(start) {}

  // The new thread count to set, or nothing.
  std::optional<uint64_t> decide(const PoolReading& reading, uint64_t scale_up_at,
                                 std::chrono::seconds scale_down_after, std::chrono::steady_clock::time_point now);

  const std::string label;

 private:
  const uint64_t min_threads;
  const uint64_t max_threads;
  std::chrono::steady_clock::time_point last_active;
};

class AutoTuner {
 public:
  // Starts the "auto-tuner" thread; null (and an info line) when
  // QUORVANE_TUNER_DISABLE is exactly "1". A thread that cannot be started
  // is fatal ("spawn auto-tuner thread").
  static std::unique_ptr<AutoTuner> spawn(const std::shared_ptr<BackgroundWorker>& worker,
                                          AutoTunerSettings settings);
  // A tuner without a thread, driven by tick(): for tests.
  static std::unique_ptr<AutoTuner> manual(const std::shared_ptr<BackgroundWorker>& worker,
                                           AutoTunerSettings settings);
  ~AutoTuner();

  AutoTuner(const AutoTuner&) = delete;
  AutoTuner& operator=(const AutoTuner&) = delete;

  // One observation and its resizes. False when the worker is gone or shut
  // down (the thread then ends).
  bool tick(std::chrono::steady_clock::time_point now);
  // Ends and joins the thread; idempotent.
  void stop();

  const TunerBounds& bounds() const { return effective; }

 private:
  AutoTuner(const std::shared_ptr<BackgroundWorker>& worker, AutoTunerSettings settings);
  void run();

  std::weak_ptr<BackgroundWorker> worker;
  const AutoTunerSettings settings;
  const TunerBounds effective;
  PoolTuner flush;
  PoolTuner kv;
  PoolTuner graph;
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;  // guarded by lock
  std::thread thread;
};

}  // namespace quorvane::engine::background
