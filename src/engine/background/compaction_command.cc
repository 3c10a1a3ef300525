#include "engine/background/compaction_command.h"

#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/error.h"
#include "util/log.h"

namespace quorvane::engine::background {
namespace {

constexpr const char* kTarget = "quorvane::engine::background::task";

}  // namespace

CompactionGuard::~CompactionGuard() {
  if (!plan) return;
  RegisteredCompactionPtr held = std::move(plan);
  plan.reset();
  QV_LOG_WARN(kTarget,
              "[CompactionGuard] compaction not explicitly finished cf={}; releasing via Drop (likely panic / "
              "early-return / cancelled task)",
              held->cf_id);
  if (auto target = db.lock()) target->finish_compaction(*held);
}

void CompactionGuard::finish() {
  QV_INVARIANT(plan != nullptr, "guard already finished");
  RegisteredCompactionPtr held = std::move(plan);
  plan.reset();
  if (auto target = db.lock()) target->finish_compaction(*held);
}

void CompactionCommand::run() {
  auto target = db.lock();
  if (!target) {
    QV_LOG_WARN(kTarget, "[CompactionCommand] DB already dropped, skipping compaction cf={}", plan->cf_id);
    return;
  }
  CompactionGuard guard(db, plan);

  std::optional<DbResult<CompactionOutput>> outcome;
  try {
    outcome.emplace(executor->run(*plan));
  } catch (const std::exception&) {
    outcome.reset();
  } catch (...) {
    outcome.reset();
  }

  bool installed = false;
  if (!outcome) {
    QV_LOG_ERROR(kTarget, "[CompactionCommand] compaction panicked cf={}, cleaning up", plan->cf_id);
  } else if (!*outcome) {
    std::vector<uint64_t> inputs = plan->upper_files;
    inputs.insert(inputs.end(), plan->lower_files.begin(), plan->lower_files.end());
    QV_LOG_ERROR(kTarget,
                 "[CompactionCommand] compaction execution failed cf={}: {} upper_level={} lower_level={} "
                 "input_files=[{}]",
                 plan->cf_id, outcome->error().debug_string(), plan->upper_level, plan->lower_level,
                 fmt::join(inputs, ", "));
  } else {
    // A throw from the install leaves this function; the guard's destructor
    // releases the registration on the way out.
    auto applied = target->apply_compaction_result(*plan, std::move(**outcome));
    if (!applied) {
      QV_LOG_ERROR(kTarget, "[CompactionCommand] apply_compaction_result failed cf={}: {}", plan->cf_id,
                   applied.error().debug_string());
    } else {
      installed = true;
    }
  }

  guard.finish();
  if (installed && !target->is_closed()) target->schedule_compactions(plan->cf_id);
}

void FlushCommand::run() {
  auto target = db.lock();
  if (!target) return;
  auto done = target->run_flush_job(memtables);
  if (!done) QV_LOG_ERROR(kTarget, "Flush error: {}", done.error().debug_string());
}

}  // namespace quorvane::engine::background
