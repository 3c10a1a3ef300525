#include "engine/background/background_worker.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "metrics/families.h"
#include "util/env.h"
#include "util/error.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace quorvane::engine::background {
namespace {

constexpr std::string_view kTarget = "quorvane::engine::background::background_worker";

// Marks a worker thread finished when its loop returns (by any path).
struct FinishedFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~FinishedFlag() { flag->store(true, std::memory_order_release); }
};

// Runs a job with every exception caught; the failure's text, or nothing.
template <typename F>
std::optional<std::string> run_contained(F&& body) {
  try {
    body();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("<non-string panic>");
  }
}

void set_flush_queue_gauge(size_t len) { metrics::lsm_flush_queue_depth().gauge().set(static_cast<int64_t>(len)); }

void flush_worker_loop(const std::shared_ptr<FlushPool>& pool, const std::string& name) {
  QV_LOG_DEBUG(kTarget, "[{}] flush worker thread started", name);
  while (true) {
    FlushJob batch;
    {
      std::unique_lock held(pool->lock);
      while (true) {
        if (claim_shrink_slot(pool->shrink_slots)) {
          QV_LOG_DEBUG(kTarget, "[{}] shrink slot claimed (idle), exiting", name);
          return;
        }
        if (!pool->queue.empty()) {
          batch = std::move(pool->queue.front());
          pool->queue.pop_front();
          set_flush_queue_gauge(pool->queue.size());
          size_t merged = 0;
          while (!pool->queue.empty() && merged < kMaxMergedFlushJobs) {
            FlushJob& next = pool->queue.front();
            // The batch keeps the first job's database reference.
            for (auto& m : next.memtables) batch.memtables.push_back(std::move(m));
            pool->queue.pop_front();
            ++merged;
          }
          if (merged > 0) {
            set_flush_queue_gauge(pool->queue.size());
            QV_LOG_INFO(kTarget, "[{}] merged {} additional flush tasks into batch of {}", name, merged,
                        batch.memtables.size());
          }
          break;
        }
        if (pool->shutdown) {
          QV_LOG_DEBUG(kTarget, "[{}] shutdown signal received, exiting", name);
          return;
        }
        pool->wake.wait(held);
      }
    }
    QV_LOG_DEBUG(kTarget, "[{}] executing flush task", name);
    auto failure = run_contained([&] {
      if (auto db = batch.db.lock()) db->flush_memtables(std::move(batch.memtables));
    });
    if (failure) {
      QV_LOG_ERROR(kTarget, "[{}] flush task panicked, worker continuing: {}", name, *failure);
    } else {
      QV_LOG_DEBUG(kTarget, "[{}] flush task complete", name);
    }
    if (claim_shrink_slot(pool->shrink_slots)) {
      QV_LOG_DEBUG(kTarget, "[{}] shrink slot claimed (post-task), exiting", name);
      return;
    }
  }
}

void compaction_worker_loop(const std::shared_ptr<CompactionPool>& pool, const std::string& name) {
  QV_LOG_DEBUG(kTarget, "[{}] worker thread started", name);
  while (true) {
    CompactionJob job;
    {
      std::unique_lock held(pool->lock);
      while (true) {
        if (claim_shrink_slot(pool->shrink_slots)) {
          QV_LOG_DEBUG(kTarget, "[{}] shrink slot claimed (idle), exiting", name);
          return;
        }
        if (!pool->queue.empty()) {
          job = std::move(pool->queue.front());
          pool->queue.pop_front();
          break;
        }
        if (pool->shutdown.load(std::memory_order_acquire)) {
          QV_LOG_DEBUG(kTarget, "[{}] shutdown signal received, exiting", name);
          return;
        }
        pool->wake.wait(held);
      }
    }
    QV_LOG_DEBUG(kTarget, "[{}] executing task", name);
    pool->active.fetch_add(1, std::memory_order_acq_rel);
    metrics::Gauge* gauge = pool->name.empty() ? nullptr : &metrics::lsm_compactor_active_threads().gauge({pool->name});
    if (gauge) gauge->inc();
    auto failure = run_contained([&] {
      if (job) job();
    });
    job = nullptr;  // the job's captures are released before the thread waits again
    if (gauge) gauge->dec();
    pool->active.fetch_sub(1, std::memory_order_acq_rel);
    if (failure) {
      QV_LOG_ERROR(kTarget, "[{}] task panicked, worker continuing: {}", name, *failure);
    } else {
      QV_LOG_DEBUG(kTarget, "[{}] task complete", name);
    }
    if (pool->shutdown.load(std::memory_order_acquire)) {
      QV_LOG_DEBUG(kTarget, "[{}] shutdown after task, exiting", name);
      return;
    }
    if (claim_shrink_slot(pool->shrink_slots)) {
      QV_LOG_DEBUG(kTarget, "[{}] shrink slot claimed (post-task), exiting", name);
      return;
    }
  }
}

template <typename Body>
std::thread spawn_named(const std::string& name, const std::shared_ptr<std::atomic<bool>>& finished, Body body) {
  try {
    return std::thread([name, finished, body = std::move(body)]() mutable {
      FinishedFlag mark{finished};
      util::set_current_thread_name(name);
      body(name);
    });
  } catch (const std::system_error&) {
    QV_FATAL("failed to spawn thread");
  }
}

}  // namespace

std::string shared_sub_index_name(std::string_view group, uint32_t sub_index) {
  return fmt::format("{}\x1f{}", group, sub_index);
}

bool claim_shrink_slot(std::atomic<uint64_t>& slots) {
  uint64_t current = slots.load(std::memory_order_acquire);
  while (current > 0) {
    if (slots.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

size_t FlushPool::queue_len() const {
  std::lock_guard held(lock);
  return queue.size();
}

void CompactionPool::submit(CompactionJob job) {
  {
    std::lock_guard held(lock);
    queue.push_back(std::move(job));
  }
  wake.notify_one();
}

size_t CompactionPool::queue_len() const {
  std::lock_guard held(lock);
  return queue.size();
}

uint64_t graph_compaction_thread_count(uint64_t compaction_threads) {
  std::optional<uint64_t> configured;
  if (auto text = util::env_text("QUORVANE_GRAPH_COMPACTION_THREADS")) {
    configured = util::parse_unsigned_decimal(*text, UINT64_MAX);
  }
  if (configured) {
    if (*configured == 0) return 1;
    const uint64_t cap = compaction_threads > 1 ? compaction_threads - 1 : 1;
    return std::min(*configured, cap);
  }
  return compaction_threads >= 8 ? 2 : 1;
}

uint64_t kv_compaction_thread_count(uint64_t compaction_threads, uint64_t graph_threads) {
  return compaction_threads > graph_threads ? compaction_threads - graph_threads : 1;
}

BackgroundWorker::BackgroundWorker(uint64_t kv_threads, uint64_t graph_threads)
    : kv_compaction_threads(kv_threads),
      graph_compaction_threads(graph_threads),
      flush_pool(std::make_shared<FlushPool>()),
      kv_pool(std::make_shared<CompactionPool>("kv")),
      graph_pool(std::make_shared<CompactionPool>("graph")) {}

std::shared_ptr<BackgroundWorker> BackgroundWorker::create(uint64_t flush_threads, uint64_t compaction_threads) {
  const uint64_t graph = graph_compaction_thread_count(compaction_threads);
  const uint64_t kv = kv_compaction_thread_count(compaction_threads, graph);
  QV_LOG_INFO(kTarget,
              "[BackgroundWorker] starting flush_threads={} kv_compaction_threads={} graph_compaction_threads={}",
              flush_threads, kv, graph);
  std::shared_ptr<BackgroundWorker> worker(new BackgroundWorker(kv, graph));
  {
    std::lock_guard held(worker->flush_handles.lock);
    for (uint64_t i = 0; i < flush_threads; ++i) worker->spawn_flush_thread(worker->flush_handles, i);
  }
  {
    std::lock_guard held(worker->kv_handles.lock);
    for (uint64_t i = 0; i < kv; ++i) {
      worker->spawn_compaction_thread(worker->kv_handles, worker->kv_pool, "compaction-kv", i);
    }
  }
  {
    std::lock_guard held(worker->graph_handles.lock);
    for (uint64_t i = 0; i < graph; ++i) {
      worker->spawn_compaction_thread(worker->graph_handles, worker->graph_pool, "compaction-graph", i);
    }
  }
  return worker;
}

BackgroundWorker::~BackgroundWorker() { shutdown(); }

void BackgroundWorker::spawn_flush_thread(HandleList& list, uint64_t number) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto pool = flush_pool;
  auto thread = spawn_named(fmt::format("flush-{}", number), finished,
                            [pool](const std::string& name) { flush_worker_loop(pool, name); });
  list.threads.push_back(WorkerThread{std::move(thread), std::move(finished)});
}

void BackgroundWorker::spawn_compaction_thread(HandleList& list, const std::shared_ptr<CompactionPool>& pool,
                                               const std::string& kind, uint64_t number) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto thread = spawn_named(fmt::format("{}-{}", kind, number), finished,
                            [pool](const std::string& name) { compaction_worker_loop(pool, name); });
  list.threads.push_back(WorkerThread{std::move(thread), std::move(finished)});
}

void BackgroundWorker::schedule_flush(const std::shared_ptr<FlushTarget>& db,
                                      std::vector<mem::MemTablePtr> memtables) {
  QV_LOG_INFO(kTarget, "[BackgroundWorker] scheduling flush of {} immutable memtable(s)", memtables.size());
  {
    std::lock_guard held(flush_pool->lock);
    flush_pool->queue.push_back(FlushJob{std::move(memtables), db});
    set_flush_queue_gauge(flush_pool->queue.size());
  }
  flush_pool->wake.notify_one();
}

void BackgroundWorker::shutdown() {
  if (stopped.exchange(true, std::memory_order_acq_rel)) return;
  QV_LOG_INFO(kTarget, "[BackgroundWorker] shutting down");
  {
    std::lock_guard held(flush_pool->lock);
    flush_pool->shutdown = true;
  }
  flush_pool->wake.notify_all();
  for (auto* pool : {kv_pool.get(), graph_pool.get()}) {
    {
      std::lock_guard held(pool->lock);
      pool->shutdown.store(true, std::memory_order_release);
    }
    pool->wake.notify_all();
  }
  for (auto* list : {&flush_handles, &kv_handles, &graph_handles}) {
    std::vector<WorkerThread> threads;
    {
      std::lock_guard held(list->lock);
      threads.swap(list->threads);
    }
    for (auto& t : threads) {
      if (!t.thread.joinable()) continue;
      // The last reference to the database can be dropped by a job on one of
      // these threads; that thread ends by itself once it sees `shutdown`.
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
  }
  QV_LOG_INFO(kTarget, "[BackgroundWorker] shutdown complete");
}

uint64_t BackgroundWorker::prune_finished_locked(HandleList& list) {
  auto& threads = list.threads;
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->finished->load(std::memory_order_acquire)) {
      if (it->thread.joinable()) it->thread.join();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  return threads.size();
}

LiveThreadCounts BackgroundWorker::live_thread_counts() {
  LiveThreadCounts counts;
  {
    std::lock_guard held(flush_handles.lock);
    counts.flush = prune_finished_locked(flush_handles);
  }
  {
    std::lock_guard held(kv_handles.lock);
    counts.kv = prune_finished_locked(kv_handles);
  }
  {
    std::lock_guard held(graph_handles.lock);
    counts.graph = prune_finished_locked(graph_handles);
  }
  return counts;
}

void BackgroundWorker::resize_flush_pool(uint64_t target) {
  target = std::max<uint64_t>(target, 1);
  std::lock_guard held(flush_handles.lock);
  const uint64_t current = prune_finished_locked(flush_handles);
  QV_LOG_INFO(kTarget, "[BackgroundWorker] resize flush pool {} → {}", current, target);
  if (is_shut_down()) return;
  if (current < target) {
    flush_pool->shrink_slots.store(0, std::memory_order_release);
    for (uint64_t i = current; i < target; ++i) spawn_flush_thread(flush_handles, i);
  } else if (current > target) {
    flush_pool->shrink_slots.fetch_add(current - target, std::memory_order_acq_rel);
    // Taking the pool mutex orders the raise before a waiter's next check.
    { std::lock_guard pool_held(flush_pool->lock); }
    flush_pool->wake.notify_all();
  }
}

void BackgroundWorker::resize_compaction_pool(const std::shared_ptr<CompactionPool>& pool, HandleList& list,
                                              const std::string& kind, uint64_t target) {
  target = std::max<uint64_t>(target, 1);
  std::lock_guard held(list.lock);
  const uint64_t current = prune_finished_locked(list);
  QV_LOG_INFO(kTarget, "[BackgroundWorker] resize {} pool {} → {}", kind, current, target);
  if (is_shut_down()) return;
  if (current < target) {
    pool->shrink_slots.store(0, std::memory_order_release);
    for (uint64_t i = current; i < target; ++i) spawn_compaction_thread(list, pool, kind, i);
  } else if (current > target) {
    pool->shrink_slots.fetch_add(current - target, std::memory_order_acq_rel);
    { std::lock_guard pool_held(pool->lock); }
    pool->wake.notify_all();
  }
}

}  // namespace quorvane::engine::background
