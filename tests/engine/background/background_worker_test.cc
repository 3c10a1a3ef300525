#include "engine/background/background_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/families.h"
#include "util/error.h"

namespace quorvane::engine::background {
namespace {

using namespace std::chrono_literals;

// A one-shot gate that blocked threads wait on.
class Latch {
 public:
  void open() {
    {
      std::lock_guard held(lock);
      is_open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock held(lock);
    cv.wait(held, [&] { return is_open; });
  }

 private:
  std::mutex lock;
  std::condition_variable cv;
  bool is_open = false;
};

// Waits until pred holds; fails the test after five seconds.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name); }

 private:
  const char* name;
};

std::vector<mem::MemTablePtr> memtables(size_t n) {
  std::vector<mem::MemTablePtr> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::make_shared<mem::MemTable>(1, i));
  return out;
}

// Records the size of every batch; the first call may block on a latch.
class RecordingTarget final : public FlushTarget {
 public:
  void flush_memtables(std::vector<mem::MemTablePtr> m) override {
    {
      std::lock_guard held(lock);
      batches.push_back(m.size());
      threads.insert(util_thread_id());
    }
    entered.store(true);
    if (block_first.exchange(false)) gate.wait();
    if (throw_next.exchange(false)) QV_INVARIANT(false, "broken flush invariant");
  }
  std::vector<size_t> batch_sizes() {
    std::lock_guard held(lock);
    return batches;
  }
  static std::thread::id util_thread_id() { return std::this_thread::get_id(); }

  std::atomic<bool> block_first{false};
  std::atomic<bool> throw_next{false};
  std::atomic<bool> entered{false};
  Latch gate;
  std::mutex lock;
  std::vector<size_t> batches;
  std::set<std::thread::id> threads;
};

TEST(BackgroundWorker, ThreadSplitFollowsTheCompactionCountAndTheVariable) {
  struct Case {
    uint64_t compaction_threads;
    const char* env;  // nullptr: unset
    uint64_t graph;
    uint64_t kv;
  };
  const Case cases[] = {
      {4, nullptr, 1, 3}, {8, nullptr, 2, 6}, {8, "5", 5, 3},   {2, "5", 1, 1},  {1, nullptr, 1, 1},
      {4, "0", 1, 3},     {4, " 3", 1, 3},    {4, "three", 1, 3}, {6, "+2", 2, 4}, {16, nullptr, 2, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.compaction_threads << " env=" << (c.env ? c.env : "(unset)"));
    ScopedEnv env("QUORVANE_GRAPH_COMPACTION_THREADS", c.env);
    const uint64_t graph = graph_compaction_thread_count(c.compaction_threads);
    EXPECT_EQ(graph, c.graph);
    EXPECT_EQ(kv_compaction_thread_count(c.compaction_threads, graph), c.kv);
  }
}

TEST(BackgroundWorker, CreateStartsEveryPoolAndShutdownJoinsThem) {
  auto worker = BackgroundWorker::create(2, 4);
  auto live = worker->live_thread_counts();
  EXPECT_EQ(live.flush, 2u);
  EXPECT_EQ(live.kv, 3u);
  EXPECT_EQ(live.graph, 1u);
  EXPECT_EQ(worker->kv_compaction_threads, 3u);
  EXPECT_EQ(worker->graph_compaction_threads, 1u);
  worker->shutdown();
  live = worker->live_thread_counts();
  EXPECT_EQ(live.flush + live.kv + live.graph, 0u);
  worker->shutdown();  // idempotent
}

TEST(BackgroundWorker, FortyQueuedFlushesRunAsBatchesOfThirtyThreeAndSeven) {
  auto worker = BackgroundWorker::create(1, 1);
  auto target = std::make_shared<RecordingTarget>();
  target->block_first = true;
  worker->schedule_flush(target, memtables(1));
  ASSERT_TRUE(eventually([&] { return target->entered.load(); }));
  for (int i = 0; i < 40; ++i) worker->schedule_flush(target, memtables(1));
  EXPECT_EQ(worker->flush().queue_len(), 40u);
  EXPECT_EQ(metrics::lsm_flush_queue_depth().gauge().value(), 40);
  target->gate.open();
  ASSERT_TRUE(eventually([&] { return target->batch_sizes().size() == 3; }));
  EXPECT_EQ(target->batch_sizes(), (std::vector<size_t>{1, 33, 7}));
  EXPECT_EQ(metrics::lsm_flush_queue_depth().gauge().value(), 0);
  worker->shutdown();
}

TEST(BackgroundWorker, MergedBatchKeepsMemtableOrder) {
  auto worker = BackgroundWorker::create(1, 1);
  struct OrderTarget final : FlushTarget {
    void flush_memtables(std::vector<mem::MemTablePtr> m) override {
      if (first.exchange(false)) {
        entered = true;
        gate.wait();
        return;
      }
      std::lock_guard held(lock);
      for (auto& t : m) seen.push_back(t->creation_sequence());
    }
    std::atomic<bool> first{true};
    std::atomic<bool> entered{false};
    Latch gate;
    std::mutex lock;
    std::vector<uint64_t> seen;
  };
  auto target = std::make_shared<OrderTarget>();
  worker->schedule_flush(target, memtables(1));
  ASSERT_TRUE(eventually([&] { return target->entered.load(); }));
  worker->schedule_flush(target, {std::make_shared<mem::MemTable>(1, 10), std::make_shared<mem::MemTable>(1, 11)});
  worker->schedule_flush(target, {std::make_shared<mem::MemTable>(1, 12)});
  target->gate.open();
  worker->shutdown();  // queued flushes are written before the threads exit
  EXPECT_EQ(target->seen, (std::vector<uint64_t>{10, 11, 12}));
}

TEST(BackgroundWorker, FlushOfADroppedDatabaseDoesNothing) {
  auto worker = BackgroundWorker::create(1, 1);
  auto blocker = std::make_shared<RecordingTarget>();
  blocker->block_first = true;
  worker->schedule_flush(blocker, memtables(1));
  ASSERT_TRUE(eventually([&] { return blocker->entered.load(); }));
  auto calls = std::make_shared<std::atomic<int>>(0);
  struct CountingTarget final : FlushTarget {
    explicit CountingTarget(std::shared_ptr<std::atomic<int>> c) : calls(std::move(c)) {}
    void flush_memtables(std::vector<mem::MemTablePtr>) override { calls->fetch_add(1); }
    std::shared_ptr<std::atomic<int>> calls;
  };
  {
    auto gone = std::make_shared<CountingTarget>(calls);
    worker->schedule_flush(gone, memtables(2));
  }
  blocker->gate.open();
  worker->shutdown();
  EXPECT_EQ(calls->load(), 0);
  EXPECT_EQ(blocker->batch_sizes().size(), 1u);
}

TEST(BackgroundWorker, AFlushThatThrowsLeavesItsThreadServing) {
  auto worker = BackgroundWorker::create(1, 1);
  auto target = std::make_shared<RecordingTarget>();
  target->throw_next = true;
  worker->schedule_flush(target, memtables(1));
  ASSERT_TRUE(eventually([&] { return target->batch_sizes().size() == 1; }));
  worker->schedule_flush(target, memtables(2));
  ASSERT_TRUE(eventually([&] { return target->batch_sizes().size() == 2; }));
  EXPECT_EQ(target->threads.size(), 1u) << "the same (only) flush thread ran both";
  EXPECT_EQ(worker->live_thread_counts().flush, 1u);
  worker->shutdown();
}

TEST(BackgroundWorker, ACompactionJobThatThrowsLeavesItsThreadServingAndTheGaugeBalanced) {
  auto worker = BackgroundWorker::create(1, 1);
  auto& gauge = metrics::lsm_compactor_active_threads().gauge({"kv"});
  const int64_t before = gauge.value();
  std::atomic<int> ran{0};
  worker->kv().submit([] { throw std::runtime_error("merge failed"); });
  worker->kv().submit([] { throw 42; });  // no text: logged as a non-string failure
  worker->kv().submit([&] { ran.fetch_add(1); });
  ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return worker->kv().active_count() == 0; }));
  EXPECT_EQ(gauge.value(), before);
  EXPECT_EQ(worker->live_thread_counts().kv, 1u);
  worker->shutdown();
}

TEST(BackgroundWorker, ShutdownWritesQueuedFlushesAndDropsQueuedCompactions) {
  auto worker = BackgroundWorker::create(1, 1);
  // Hold the only kv thread and the only flush thread busy.
  Latch kv_gate;
  std::atomic<bool> kv_entered{false};
  std::atomic<int> compactions_run{0};
  worker->kv().submit([&] {
    kv_entered = true;
    kv_gate.wait();
  });
  for (int i = 0; i < 3; ++i) worker->kv().submit([&] { compactions_run.fetch_add(1); });
  auto target = std::make_shared<RecordingTarget>();
  target->block_first = true;
  worker->schedule_flush(target, memtables(1));
  ASSERT_TRUE(eventually([&] { return kv_entered.load() && target->entered.load(); }));
  for (int i = 0; i < 5; ++i) worker->schedule_flush(target, memtables(1));

  std::thread closer([&] { worker->shutdown(); });
  ASSERT_TRUE(eventually([&] { return worker->kv().shutdown.load(); }));
  kv_gate.open();
  target->gate.open();
  closer.join();

  EXPECT_EQ(compactions_run.load(), 0);
  EXPECT_EQ(worker->kv().queue_len(), 3u);
  size_t flushed = 0;
  for (size_t b : target->batch_sizes()) flushed += b;
  EXPECT_EQ(flushed, 6u);
  EXPECT_EQ(worker->flush().queue_len(), 0u);

  // Work handed over after shutdown is queued and never runs.
  worker->kv().submit([&] { compactions_run.fetch_add(1); });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(compactions_run.load(), 0);
}

std::set<std::string> thread_names_of_process() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

TEST(BackgroundWorker, GrowingTheKvPoolNumbersNewThreadsFromTheLiveCount) {
  auto worker = BackgroundWorker::create(1, 4);  // kv 3, graph 1
  ASSERT_EQ(worker->live_thread_counts().kv, 3u);
  worker->resize_kv_pool(5);
  EXPECT_EQ(worker->live_thread_counts().kv, 5u);
  ASSERT_TRUE(eventually([&] {
    auto names = thread_names_of_process();
    return names.count("compaction-kv-3") == 1 && names.count("compaction-kv-4") == 1;
  }));
  worker->resize_graph_pool(2);
  EXPECT_EQ(worker->live_thread_counts().graph, 2u);
  worker->resize_flush_pool(3);
  EXPECT_EQ(worker->live_thread_counts().flush, 3u);
  worker->shutdown();
}

TEST(BackgroundWorker, ShrinkingMakesExactlyTheSurplusExitAndNeverCutsARunningJob) {
  auto worker = BackgroundWorker::create(1, 6);  // kv 5, graph 1
  ASSERT_EQ(worker->live_thread_counts().kv, 5u);
  Latch gate;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  worker->kv().submit([&] {
    entered = true;
    gate.wait();
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  worker->resize_kv_pool(3);
  // The idle threads take the two slots; the busy one keeps its job.
  ASSERT_TRUE(eventually([&] { return worker->live_thread_counts().kv == 3; }));
  EXPECT_EQ(worker->kv().shrink_slots.load(), 0u);
  EXPECT_FALSE(finished.load());
  gate.open();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(worker->live_thread_counts().kv, 3u);
  // Queued work still runs after the shrink.
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) worker->kv().submit([&] { ran.fetch_add(1); });
  ASSERT_TRUE(eventually([&] { return ran.load() == 4; }));
  worker->shutdown();
}

TEST(BackgroundWorker, AGrowRightAfterAShrinkCancelsUnclaimedSlots) {
  auto worker = BackgroundWorker::create(1, 4);  // kv 3
  Latch gate;
  std::atomic<int> entered{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    worker->kv().submit([&] {
      entered.fetch_add(1);
      gate.wait();
      done.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([&] { return entered.load() == 3; }));
  worker->resize_kv_pool(1);  // every thread is busy: nobody claims yet
  EXPECT_EQ(worker->kv().shrink_slots.load(), 2u);
  worker->resize_kv_pool(4);  // cancels both slots and adds one thread
  EXPECT_EQ(worker->kv().shrink_slots.load(), 0u);
  EXPECT_EQ(worker->live_thread_counts().kv, 4u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return done.load() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(worker->live_thread_counts().kv, 4u);
  worker->shutdown();
}

TEST(BackgroundWorker, ResizeToZeroKeepsOneThreadSoQueuedFlushesStillRun) {
  auto worker = BackgroundWorker::create(2, 1);
  worker->resize_flush_pool(0);
  ASSERT_TRUE(eventually([&] { return worker->live_thread_counts().flush == 1; }));
  auto target = std::make_shared<RecordingTarget>();
  worker->schedule_flush(target, memtables(1));
  ASSERT_TRUE(eventually([&] { return target->batch_sizes().size() == 1; }));
  worker->shutdown();
}

TEST(BackgroundWorker, TheLastReferenceDroppedByAFlushJobShutsDownWithoutJoiningItself) {
  // The database owns the worker; a flush job holds the database for the
  // length of the batch and may be the last to let go of it.
  struct OwningTarget final : FlushTarget {
    void flush_memtables(std::vector<mem::MemTablePtr>) override {
      gate.wait();    // until the test has dropped its own reference
      owned.reset();  // destroys the worker on this flush thread
      done.store(true);
    }
    std::shared_ptr<BackgroundWorker> owned;
    std::atomic<bool> done{false};
    Latch gate;
  };
  auto target = std::make_shared<OwningTarget>();
  std::weak_ptr<BackgroundWorker> watch;
  {
    auto worker = BackgroundWorker::create(1, 1);
    watch = worker;
    target->owned = worker;
    worker->schedule_flush(target, memtables(1));
  }
  target->gate.open();
  ASSERT_TRUE(eventually([&] { return target->done.load(); }));
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST(BackgroundWorker, ClaimShrinkSlotNeverGoesBelowZero) {
  std::atomic<uint64_t> slots{2};
  EXPECT_TRUE(claim_shrink_slot(slots));
  EXPECT_TRUE(claim_shrink_slot(slots));
  EXPECT_FALSE(claim_shrink_slot(slots));
  EXPECT_EQ(slots.load(), 0u);
}

}  // namespace
}  // namespace quorvane::engine::background
