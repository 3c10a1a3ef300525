#include "engine/background/compaction_scan.h"

#include <algorithm>

#include "util/log.h"

namespace quorvane::engine::background {
namespace {

constexpr std::string_view kTarget = "quorvane::db::db_impl::recovery";

}  // namespace

std::optional<CompactionCandidate> compaction_scan_candidate(ScanContext& context, ColumnFamilyId cf) {
  CompactionHost& db = *context.db;
  auto l0 = db.level0(cf);
  if (!l0) return std::nullopt;
  const bool graph = db.is_graph_cf(cf);
  if (l0->files >= context.threshold) {
    if (graph) {
      if (db.has_graph_compaction_settings(cf)) {
        const bool would_pick = db.graph_picker_would_pick(cf);
        if (!would_pick) {
          db.note_frozen_l0(cf, l0->files, context.stop, would_pick, context.reason);
          return std::nullopt;
        }
        db.clear_frozen_l0(cf);
      } else {
        ++context.awaiting;
        return std::nullopt;
      }
    }
    const uint64_t divisor = context.stop != 0 ? context.stop : std::max<uint64_t>(1, context.threshold);
    return CompactionCandidate{static_cast<double>(l0->files) / static_cast<double>(divisor), l0->files, cf,
                               l0->bytes};
  }
  if (graph && db.has_graph_compaction_settings(cf) && db.graph_picker_would_pick(cf)) {
    return CompactionCandidate{0.0, l0->files, cf, l0->bytes};
  }
  return std::nullopt;
}

CompactionScanResult compaction_scan(const std::shared_ptr<CompactionHost>& db, BackgroundWorker& worker,
                                     const std::string& reason) {
  ScanContext context{db.get(), db->level0_file_num_compaction_trigger(), db->level0_stop_writes_trigger(), reason,
                      0};
  std::vector<CompactionCandidate> candidates;
  for (ColumnFamilyId cf : db->scan_cf_ids()) {
    if (auto c = compaction_scan_candidate(context, cf)) candidates.push_back(*c);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CompactionCandidate& a, const CompactionCandidate& b) { return a.score > b.score; });
  if (!candidates.empty()) {
    QV_LOG_INFO(kTarget, "[DB] compaction scan ({}): {} eligible CFs (top score={:.2f})", reason, candidates.size(),
                candidates.front().score);
  }
  for (const auto& c : candidates) {
    QV_LOG_INFO(kTarget, "[DB] compaction scan ({}) cf={} score={:.2f} L0={} bytes={}", reason, c.cf_id, c.score,
                c.l0_files, c.l0_bytes);
    worker.schedule_compactions(db, full_range_request(c.cf_id));
  }
  if (context.awaiting > 0) {
    QV_LOG_INFO(kTarget,
                "[DB] compaction scan ({}): {} graph CF(s) L0-eligible but awaiting flush-config registration; will "
                "retry",
                reason, context.awaiting);
  }
  return CompactionScanResult{std::move(candidates), context.awaiting};
}

}  // namespace quorvane::engine::background
