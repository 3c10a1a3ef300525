// The jobs the background pools run for one compaction or one flush, and
// the guard that releases a compaction's registration exactly once.
//
// A registration (the plan's input files marked as being compacted) is
// taken when the plan is accepted and released exactly once: by
// CompactionGuard::finish after the command ran, by the guard's destructor
// when the command unwinds, or by the compaction tick's force clearing. A
// command whose database is gone, or that is dropped without running,
// releases nothing (the version set went with the database).
//
// Jobs hold only weak references to the database while queued.
//
// Log target: quorvane::engine::background::task.
//
// Thread safety: each command runs once, on one pool thread; several
// commands run at the same time against one database.
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "engine/format/column_family.h"
#include "engine/format/db_error.h"
#include "engine/mem/memtable.h"

namespace quorvane::engine::background {

// A registered compaction plan as the command sees it. `native` carries the
// version set's own plan object to the target's calls.
struct RegisteredCompaction {
  ColumnFamilyId cf_id = 0;
  uint64_t upper_level = 0;
  uint64_t lower_level = 0;
  std::vector<uint64_t> upper_files;
  std::vector<uint64_t> lower_files;
  std::shared_ptr<void> native;
};
using RegisteredCompactionPtr = std::shared_ptr<const RegisteredCompaction>;

// What an executor produced, handed unchanged to the install.
using CompactionOutput = std::any;

// The level executor, or a graph executor. A thrown exception is a fatal
// failure of the run (as opposed to an error result).
class CompactionExecutor {
 public:
  virtual ~CompactionExecutor() = default;
  [[nodiscard]] virtual DbResult<CompactionOutput> run(const RegisteredCompaction& plan) = 0;
};

// What the commands need of the database.
class CompactionTarget {
 public:
  virtual ~CompactionTarget() = default;
  // DbImpl::apply_compaction_result. May throw: that is not caught by the
  // command (the guard still releases the registration).
  [[nodiscard]] virtual DbResult<void> apply_compaction_result(const RegisteredCompaction& plan,
                                                               CompactionOutput output) = 0;
  // VersionSet::finish_compaction.
  virtual void finish_compaction(const RegisteredCompaction& plan) = 0;
  virtual bool is_closed() const = 0;
  // BackgroundWorker::schedule_compactions for the family.
  virtual void schedule_compactions(ColumnFamilyId cf) = 0;
};

class CompactionGuard {
 public:
  CompactionGuard(std::weak_ptr<CompactionTarget> db, RegisteredCompactionPtr plan)
      : db(std::move(db)), plan(std::move(plan)) {}
  // Releases a plan still held, with a warning.
  ~CompactionGuard();
  CompactionGuard(const CompactionGuard&) = delete;
  CompactionGuard& operator=(const CompactionGuard&) = delete;

  // Releases the registration now (when the database still exists). A
  // second call is a broken invariant ("guard already finished").
  void finish();

 private:
  std::weak_ptr<CompactionTarget> db;
  RegisteredCompactionPtr plan;
};

class CompactionCommand {
 public:
  CompactionCommand(std::weak_ptr<CompactionTarget> db, RegisteredCompactionPtr plan,
                    std::shared_ptr<CompactionExecutor> executor)
      : db(std::move(db)), plan(std::move(plan)), executor(std::move(executor)) {}

  // Runs the executor and installs its result, releases the registration
  // and, after a successful install on an open database, asks for the next
  // compaction of the family. Failures are logged, never returned.
  void run();

 private:
  std::weak_ptr<CompactionTarget> db;
  RegisteredCompactionPtr plan;
  std::shared_ptr<CompactionExecutor> executor;
};

// What a flush job needs of the database.
class FlushJobTarget {
 public:
  virtual ~FlushJobTarget() = default;
  // DbImpl::run_flush_job over the memtables in queue order.
  [[nodiscard]] virtual DbResult<void> run_flush_job(const std::deque<mem::MemTablePtr>& memtables) = 0;
};

class FlushCommand {
 public:
  FlushCommand(std::deque<mem::MemTablePtr> memtables, std::weak_ptr<FlushJobTarget> db)
      : memtables(std::move(memtables)), db(std::move(db)) {}
  // Runs the flush job; an error is logged ("Flush error: {}") and dropped;
  // a database that is gone does nothing.
  void run();

 private:
  std::deque<mem::MemTablePtr> memtables;
  std::weak_ptr<FlushJobTarget> db;
};

}  // namespace quorvane::engine::background
