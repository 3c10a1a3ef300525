#include "db/open/background_flush_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvane::db::open {
namespace {

struct CountingTarget final : engine::background::FlushTarget {
  void flush_memtables(std::vector<engine::mem::MemTablePtr> m) override { flushed.fetch_add(m.size()); }
  std::atomic<size_t> flushed{0};
};

TEST(BackgroundFlushScheduler, HandsFrozenMemtablesToTheFlushPool) {
  auto worker = engine::background::BackgroundWorker::create(1, 1);
  auto target = std::make_shared<CountingTarget>();
  BackgroundFlushScheduler scheduler(worker, target);
  scheduler.schedule_flush({std::make_shared<engine::mem::MemTable>(1, 1), std::make_shared<engine::mem::MemTable>(1, 2)});
  worker->shutdown();  // queued flushes are written before the threads end
  EXPECT_EQ(target->flushed.load(), 2u);

  // Once the database is gone nothing is queued (the pool is stopped, so a
  // queued job would stay visible).
  BackgroundFlushScheduler live(worker, target);
  live.schedule_flush({std::make_shared<engine::mem::MemTable>(1, 3)});
  EXPECT_EQ(worker->flush().queue_len(), 1u);
  BackgroundFlushScheduler orphaned(worker, std::weak_ptr<engine::background::FlushTarget>());
  orphaned.schedule_flush({std::make_shared<engine::mem::MemTable>(1, 4)});
  EXPECT_EQ(worker->flush().queue_len(), 1u);
}

}  // namespace
}  // namespace quorvane::db::open
