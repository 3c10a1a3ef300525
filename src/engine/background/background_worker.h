// BackgroundWorker: the database's three pools of named threads. The flush
// pool writes frozen memtables to table files; the "kv" and "graph"
// compaction pools run compaction jobs.
//
// Flush threads take the front job and merge up to 32 more queued jobs into
// one batch, so a burst of memtable switches becomes one flush pass. They
// look at `shutdown` only when the queue is empty, so every queued flush is
// written before they exit. Compaction threads take one job at a time and
// exit after the job in hand once `shutdown` is set; jobs still queued then
// are never run.
//
// A job that throws (a broken invariant, anything else) is caught: the
// thread logs it at error with its name and serves the next job.
//
// Pool sizes change at run time (the auto-tuner): a grow spawns threads, a
// shrink raises `shrink_slots`, which idle threads, or threads finishing a
// job, claim by exiting. Queued work is never lost by a shrink.
//
// Thread safety: every member may be called from any thread. Each pool has
// one mutex for its queue and `shutdown`; `shrink_slots` and `active` are
// atomics; each handle list has its own mutex; no code holds two of them.
// Jobs run outside every mutex.
//
// Failure: a thread that cannot be spawned is fatal ("failed to spawn
// thread").
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/background/compaction_host.h"
#include "engine/mem/memtable.h"

namespace quorvane::engine::background {

// What a flush batch is handed to: the database. The worker keeps only weak
// references; a batch whose database is gone does nothing.
class FlushTarget {
 public:
  virtual ~FlushTarget() = default;
  // Writes the memtables (in order) to table files and installs them. Logs
  // its own errors; may throw, which the flush thread catches and logs.
  virtual void flush_memtables(std::vector<mem::MemTablePtr> memtables) = 0;
};

struct FlushJob {
  std::vector<mem::MemTablePtr> memtables;
  std::weak_ptr<FlushTarget> db;
};

// At most this many queued jobs are merged into the one a flush thread takes.
inline constexpr size_t kMaxMergedFlushJobs = 32;

class FlushPool {
 public:
  size_t queue_len() const;

  mutable std::mutex lock;
  std::deque<FlushJob> queue;
  bool shutdown = false;  // guarded by lock
  std::atomic<uint64_t> shrink_slots{0};
  std::condition_variable wake;
};

class CompactionPool {
 public:
  explicit CompactionPool(std::string name) : name(std::move(name)) {}

  // Appends the job and wakes one idle thread. A pool that has been shut
  // down keeps the job queued; it never runs.
  void submit(CompactionJob job);
  size_t queue_len() const;
  uint64_t active_count() const { return active.load(std::memory_order_acquire); }

  const std::string name;  // "kv" or "graph": the `pool` label of the gauge
  mutable std::mutex lock;
  std::deque<CompactionJob> queue;
  std::atomic<bool> shutdown{false};  // written under lock, read without it after a job
  std::atomic<uint64_t> shrink_slots{0};
  std::atomic<uint64_t> active{0};
  std::condition_variable wake;
};

// Decrements slots if above 0; true when this caller took one.
bool claim_shrink_slot(std::atomic<uint64_t>& slots);

// The number of graph compaction threads for a compaction thread count:
// QUORVANE_GRAPH_COMPACTION_THREADS when set (an unsigned decimal with an
// optional "+"; 0 gives 1, larger values are capped at
// max(1, compaction_threads - 1)), else 2 from 8 compaction threads up, else 1.
uint64_t graph_compaction_thread_count(uint64_t compaction_threads);
// max(1, compaction_threads - graph_threads).
uint64_t kv_compaction_thread_count(uint64_t compaction_threads, uint64_t graph_threads);

struct LiveThreadCounts {
  uint64_t flush = 0;
  uint64_t kv = 0;
  uint64_t graph = 0;
};

class BackgroundWorker {
 public:
  // Sizes the pools and starts every thread: flush_threads flush threads,
  // and the compaction threads split between "kv" and "graph".
  static std::shared_ptr<BackgroundWorker> create(uint64_t flush_threads, uint64_t compaction_threads);
  // Shuts down when that has not happened yet.
  ~BackgroundWorker();

  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Queues one flush job; never blocks on flushing.
  void schedule_flush(const std::shared_ptr<FlushTarget>& db, std::vector<mem::MemTablePtr> memtables);

  // Picks, registers and queues compaction plans for the request's column
  // family: key-value plans on "kv", graph plans on "kv" (all inputs are
  // key-value tables) or "graph". At most max(1, max_background_compactions)
  // plans (key-value) or passes (graph). Never fails; outcomes are logged.
  void schedule_compactions(const std::shared_ptr<CompactionHost>& db, const CompactionRequestPtr& request);

  // Stops and joins every thread. Queued flushes are written first; running
  // compactions finish; queued compactions are dropped. Idempotent. When it
  // runs on a pool thread (a job dropped the last reference to the
  // database), that thread is not joined but ends by itself.
  void shutdown();
  bool is_shut_down() const { return stopped.load(std::memory_order_acquire); }

  // Live threads per pool; handles of threads that have exited are dropped.
  LiveThreadCounts live_thread_counts();
  void resize_flush_pool(uint64_t target);
  // kind: "compaction-kv" or "compaction-graph".
  // Targets below 1 count as 1: a pool without threads would leave its
  // queued work waiting forever.
  void resize_kv_pool(uint64_t target) { resize_compaction_pool(kv_pool, kv_handles, "compaction-kv", target); }
  void resize_graph_pool(uint64_t target) {
    resize_compaction_pool(graph_pool, graph_handles, "compaction-graph", target);
  }

  FlushPool& flush() { return *flush_pool; }
  CompactionPool& kv() { return *kv_pool; }
  CompactionPool& graph() { return *graph_pool; }

  const uint64_t kv_compaction_threads;
  const uint64_t graph_compaction_threads;

 private:
  struct WorkerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  struct HandleList {
    std::mutex lock;
    std::vector<WorkerThread> threads;
  };

  BackgroundWorker(uint64_t kv_threads, uint64_t graph_threads);

  void spawn_flush_thread(HandleList& list, uint64_t number);
  void spawn_compaction_thread(HandleList& list, const std::shared_ptr<CompactionPool>& pool,
                               const std::string& kind, uint64_t number);
  void resize_compaction_pool(const std::shared_ptr<CompactionPool>& pool, HandleList& list, const std::string& kind,
                              uint64_t target);
  // Joins and drops the handles of exited threads; the live count. Called
  // with list.lock held.
  static uint64_t prune_finished_locked(HandleList& list);

  void schedule_kv(CompactionHost& db, const CompactionRequest& request, uint64_t limit);
  void schedule_graph(CompactionHost& db, const CompactionRequest& request, uint64_t limit);

  std::shared_ptr<FlushPool> flush_pool;
  std::shared_ptr<CompactionPool> kv_pool;
  std::shared_ptr<CompactionPool> graph_pool;
  HandleList flush_handles;
  HandleList kv_handles;
  HandleList graph_handles;
  std::atomic<bool> stopped{false};
};

}  // namespace quorvane::engine::background
