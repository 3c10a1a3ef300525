// AutoTuner: grows and shrinks the background pools one thread at a time.
// Every tick it reads each pool's backlog (the flush queue's length; queued
// plus running jobs for a compaction pool) and its live thread count; a pool
// whose backlog reaches scale_up_at grows by one thread up to its maximum,
// and a pool idle (no backlog) for scale_down_after shrinks by one down to
// its minimum, after which a new idle period has to pass.
//
// Lifetime: the "auto-tuner" thread stops when its handle is destroyed or
// stop() is called, and by itself at the next tick once the worker has been
// shut down or released, so it never outlives the database's close.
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

  // QUORVANE_TUNER_TICK_SECS, _FLUSH_MIN, _FLUSH_MAX, _KV_MIN, _KV_MAX,
  // _GRAPH_MIN, _GRAPH_MAX, _SCALE_UP_AT and _SCALE_DOWN_AFTER_SECS, each an
  // unsigned decimal (0 kept) or the default above.
  static AutoTunerSettings from_env();
};

// The scaling rule for one pool, with the time its current idle period began.
class PoolTuner {
 public:
  PoolTuner(std::string kind, uint64_t min_threads, uint64_t max_threads)
      : kind(std::move(kind)), min_threads(min_threads), max_threads(max_threads) {}

  // The new thread count to set, or nothing.
  std::optional<uint64_t> decide(uint64_t backlog, uint64_t live, uint64_t scale_up_at,
                                 std::chrono::seconds scale_down_after, std::chrono::steady_clock::time_point now);

  const std::string kind;  // "flush", "compaction-kv", "compaction-graph"

 private:
  const uint64_t min_threads;
  const uint64_t max_threads;
  std::optional<std::chrono::steady_clock::time_point> idle_since;
};

class AutoTuner {
 public:
  // Starts the "auto-tuner" thread; null (and an info line) when
  // QUORVANE_TUNER_DISABLE is exactly "1".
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

 private:
  AutoTuner(const std::shared_ptr<BackgroundWorker>& worker, AutoTunerSettings settings);
  void run();

  std::weak_ptr<BackgroundWorker> worker;
  const AutoTunerSettings settings;
  PoolTuner flush;
  PoolTuner kv;
  PoolTuner graph;
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;  // guarded by lock
  std::thread thread;
};

}  // namespace quorvane::engine::background
