// The database-wide compaction scan: rank the column families whose level 0
// has reached its trigger and hand them to the background worker. Open runs
// it with the reason "startup", the start-up retry thread with
// "startup-retry" and the tick thread with "tick".
//
// Thread safety: may run on several threads at once; it only reads the
// host's state, and the worker's registration keeps concurrent plans
// disjoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/background/background_worker.h"
#include "engine/background/compaction_host.h"

namespace quorvane::engine::background {

struct CompactionCandidate {
  double score = 0.0;
  uint64_t l0_files = 0;
  ColumnFamilyId cf_id = 0;
  uint64_t l0_bytes = 0;
};

struct ScanContext {
  CompactionHost* db = nullptr;
  uint64_t threshold = 0;  // level0_file_num_compaction_trigger
  uint64_t stop = 0;       // level0_stop_writes_trigger
  std::string reason;
  // Graph families that are due but have no compaction settings yet.
  uint64_t awaiting = 0;
};

// The per-family evaluation: a score of level-0 files over the stop trigger
// (or over max(1, threshold) when stop is 0) once the trigger is reached; a
// graph family below the trigger whose picker would pick scores 0.0.
std::optional<CompactionCandidate> compaction_scan_candidate(ScanContext& context, ColumnFamilyId cf);

struct CompactionScanResult {
  // Scheduled, highest score first (equal scores in table order).
  std::vector<CompactionCandidate> scheduled;
  // Graph families due but awaiting their flush configuration.
  uint64_t awaiting = 0;
};

// Scans every family of the host and calls
// worker.schedule_compactions(db, full range) for each candidate in order.
CompactionScanResult compaction_scan(const std::shared_ptr<CompactionHost>& db, BackgroundWorker& worker,
                                     const std::string& reason);

}  // namespace quorvane::engine::background
