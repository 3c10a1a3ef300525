// Connects the write path's flush hand-over to the background worker: each
// list of frozen memtables becomes one flush job for the database's target.
//
// Thread safety: schedule_flush may be called from any writer thread.
// Lifetime: holds the worker and only a weak reference to the target, so a
// queued job of a database that is gone does nothing.
#pragma once

#include <memory>
#include <vector>

#include "db/flush_scheduler.h"
#include "engine/background/background_worker.h"

namespace quorvane::db::open {

class BackgroundFlushScheduler final : public FlushScheduler {
 public:
  BackgroundFlushScheduler(std::shared_ptr<engine::background::BackgroundWorker> worker,
                           std::weak_ptr<engine::background::FlushTarget> target)
      : worker(std::move(worker)), target(std::move(target)) {}

  void schedule_flush(std::vector<engine::mem::MemTablePtr> memtables) override {
    if (auto t = target.lock()) worker->schedule_flush(t, std::move(memtables));
  }

 private:
  std::shared_ptr<engine::background::BackgroundWorker> worker;
  std::weak_ptr<engine::background::FlushTarget> target;
};

}  // namespace quorvane::db::open
