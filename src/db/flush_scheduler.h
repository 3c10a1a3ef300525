// Where frozen memtables go to be flushed. The write path hands each frozen
// memtable (followed by older frozen ones of the same column family) to the
// scheduler and does not wait.
#pragma once

#include <mutex>
#include <vector>

#include "engine/mem/memtable.h"

namespace quorvane::db {

class FlushScheduler {
 public:
  virtual ~FlushScheduler() = default;
  // Queues one flush job holding the list; must not block on the flush.
  virtual void schedule_flush(std::vector<engine::mem::MemTablePtr> memtables) = 0;
};

// Records every request; the memtables stay in the flushing list. Used until
// background flushes run, and by tests.
class RecordingFlushScheduler final : public FlushScheduler {
 public:
  void schedule_flush(std::vector<engine::mem::MemTablePtr> memtables) override {
    std::lock_guard guard(lock);
    requests.push_back(std::move(memtables));
  }
  std::vector<std::vector<engine::mem::MemTablePtr>> taken() const {
    std::lock_guard guard(lock);
    return requests;
  }

 private:
  mutable std::mutex lock;
  std::vector<std::vector<engine::mem::MemTablePtr>> requests;
};

}  // namespace quorvane::db
