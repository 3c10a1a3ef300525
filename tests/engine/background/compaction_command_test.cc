#include "engine/background/compaction_command.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/error.h"

namespace quorvane::engine::background {
namespace {

// Records every call the commands make on the database.
class RecordingTarget final : public CompactionTarget, public FlushJobTarget {
 public:
  DbResult<void> apply_compaction_result(const RegisteredCompaction& plan, CompactionOutput output) override {
    events.push_back("install:" + std::to_string(plan.cf_id) + ":" + std::any_cast<std::string>(output));
    if (install_throws) throw std::runtime_error("install blew up");
    if (install_error) return std::unexpected(*install_error);
    return {};
  }
  void finish_compaction(const RegisteredCompaction& plan) override {
    events.push_back("finish:" + std::to_string(plan.cf_id));
  }
  bool is_closed() const override { return closed; }
  void schedule_compactions(ColumnFamilyId cf) override { events.push_back("schedule:" + std::to_string(cf)); }
  DbResult<void> run_flush_job(const std::deque<mem::MemTablePtr>& memtables) override {
    events.push_back("flush:" + std::to_string(memtables.size()));
    if (flush_error) return std::unexpected(*flush_error);
    return {};
  }

  std::vector<std::string> events;
  bool closed = false;
  bool install_throws = false;
  std::optional<DbError> install_error;
  std::optional<DbError> flush_error;
};

enum class ExecMode { Ok, Error, Throw };

class ScriptedExecutor final : public CompactionExecutor {
 public:
  explicit ScriptedExecutor(ExecMode mode) : mode(mode) {}
  DbResult<CompactionOutput> run(const RegisteredCompaction&) override {
    runs += 1;
    if (mode == ExecMode::Throw) throw std::runtime_error("executor aborted");
    if (mode == ExecMode::Error) return std::unexpected(DbError::corruption("bad block"));
    return CompactionOutput(std::string("out"));
  }
  const ExecMode mode;
  int runs = 0;
};

RegisteredCompactionPtr plan() {
  auto p = std::make_shared<RegisteredCompaction>();
  p->cf_id = 7;
  p->upper_level = 1;
  p->lower_level = 2;
  p->upper_files = {12};
  p->lower_files = {20, 21};
  return p;
}

TEST(CompactionCommandTest, OutcomesTable) {
  struct Case {
    std::string name;
    ExecMode run;
    bool closed = false;
    bool install_fails = false;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"installed, next compaction asked for", ExecMode::Ok, false, false, {"install:7:out", "finish:7", "schedule:7"}},
      {"installed while closing", ExecMode::Ok, true, false, {"install:7:out", "finish:7"}},
      {"install error", ExecMode::Ok, false, true, {"install:7:out", "finish:7"}},
      {"executor error", ExecMode::Error, false, false, {"finish:7"}},
      {"executor aborted", ExecMode::Throw, false, false, {"finish:7"}},
  };
  for (const auto& c : cases) {
    auto target = std::make_shared<RecordingTarget>();
    target->closed = c.closed;
    if (c.install_fails) target->install_error = DbError::io("disk full");
    auto executor = std::make_shared<ScriptedExecutor>(c.run);
    CompactionCommand(target, plan(), executor).run();
    EXPECT_EQ(target->events, c.events) << c.name;
    EXPECT_EQ(executor->runs, 1) << c.name;
  }
}

TEST(CompactionCommandTest, ExecutorErrorLineNamesTheInputFiles) {
  auto target = std::make_shared<RecordingTarget>();
  ::testing::internal::CaptureStderr();
  CompactionCommand(target, plan(), std::make_shared<ScriptedExecutor>(ExecMode::Error)).run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[CompactionCommand] compaction execution failed cf=7: Corruption(\"bad block\") upper_level=1 "
                     "lower_level=2 input_files=[12, 20, 21]"),
            std::string::npos)
      << err;
}

TEST(CompactionCommandTest, DroppedDatabaseSkipsEverything) {
  auto executor = std::make_shared<ScriptedExecutor>(ExecMode::Ok);
  std::weak_ptr<CompactionTarget> gone;
  {
    auto target = std::make_shared<RecordingTarget>();
    gone = target;
  }
  ::testing::internal::CaptureStderr();
  CompactionCommand(gone, plan(), executor).run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(executor->runs, 0);
  EXPECT_NE(err.find("[CompactionCommand] DB already dropped, skipping compaction cf=7"), std::string::npos) << err;
}

TEST(CompactionCommandTest, AThrowingInstallStillReleasesOnce) {
  auto target = std::make_shared<RecordingTarget>();
  target->install_throws = true;
  EXPECT_THROW(CompactionCommand(target, plan(), std::make_shared<ScriptedExecutor>(ExecMode::Ok)).run(),
               std::runtime_error);
  EXPECT_EQ(target->events, (std::vector<std::string>{"install:7:out", "finish:7"}));
}

TEST(CompactionGuardTest, ReleasesExactlyOnce) {
  auto target = std::make_shared<RecordingTarget>();
  {
    CompactionGuard guard(target, plan());
    guard.finish();
    EXPECT_THROW(guard.finish(), util::InvariantViolation);
  }
  EXPECT_EQ(target->events, (std::vector<std::string>{"finish:7"})) << "the destructor does nothing after finish";

  target->events.clear();
  { CompactionGuard unfinished(target, plan()); }
  EXPECT_EQ(target->events, (std::vector<std::string>{"finish:7"})) << "the destructor releases an unfinished plan";

  std::weak_ptr<CompactionTarget> gone;
  { gone = std::make_shared<RecordingTarget>(); }
  CompactionGuard orphan(gone, plan());
  orphan.finish();  // nothing to release into; must not crash
}

TEST(FlushCommandTest, RunsTheJobAndLogsItsError) {
  auto target = std::make_shared<RecordingTarget>();
  std::deque<mem::MemTablePtr> memtables{std::make_shared<mem::MemTable>(1, 0), std::make_shared<mem::MemTable>(1, 0)};
  FlushCommand(memtables, target).run();
  EXPECT_EQ(target->events, (std::vector<std::string>{"flush:2"}));

  target->flush_error = DbError::io("no space");
  ::testing::internal::CaptureStderr();
  FlushCommand(memtables, target).run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Flush error: Io("), std::string::npos) << err;

  std::weak_ptr<FlushJobTarget> gone;
  { gone = std::make_shared<RecordingTarget>(); }
  FlushCommand(memtables, gone).run();  // a dropped database: nothing happens
}

}  // namespace
}  // namespace quorvane::engine::background
