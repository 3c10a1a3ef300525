#include "db/open/wal_replay.h"

#include <algorithm>

#include "db/open/numbered_file.h"
#include "engine/wal/log_reader.h"
#include "util/log.h"

namespace quorvane::db::open {
namespace {

constexpr std::string_view kTarget = "quorvane::db::db_impl::recovery";

void log_interior_corruption(const WalSegmentFile& segment, uint64_t count) {
  QV_LOG_ERROR(kTarget,
               "[DB] WAL replay: segment {} (log_number={}) halted on interior corruption after {} record(s); "
               "stopping recovery — no later WAL segment will be replayed (point-in-time recovery)",
               segment.path, segment.log_number, count);
}

}  // namespace

std::vector<WalSegmentFile> list_wal_segments(util::FileSystem& fs, const std::string& wal_dir) {
  std::vector<WalSegmentFile> out;
  auto names = fs.list_dir(wal_dir);
  if (!names) return out;
  for (const auto& name : *names) {
    if (auto n = parse_numbered_name(name, ".wal")) out.push_back({*n, join_path(wal_dir, name)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WalSegmentFile& a, const WalSegmentFile& b) { return a.log_number < b.log_number; });
  return out;
}

engine::DbResult<WalReplayReport> replay_wal_segments(util::FileSystem& fs,
                                                      const std::vector<WalSegmentFile>& segments,
                                                      uint64_t min_log_number, const WalBatchApplier& apply) {
  using engine::DbErrorKind;
  WalReplayReport report;
  auto halt = [&](WalReplayStop why, const WalSegmentFile& segment) {
    report.stop = why;
    report.stop_log_number = segment.log_number;
  };
  for (const auto& segment : segments) {
    if (segment.log_number < min_log_number) {
      QV_LOG_DEBUG(kTarget,
                   "[DB] WAL replay: skipping already-flushed segment {} (log_number={} < min_log_number={})",
                   segment.path, segment.log_number, min_log_number);
      report.segments_skipped += 1;
      continue;
    }
    auto file = fs.new_sequential_file(segment.path);
    if (!file) {
      QV_LOG_ERROR(kTarget,
                   "[DB] WAL replay: cannot open segment {} (log_number={} >= min_log_number={}): {}; halting recovery "
                   "— no later WAL segment will be replayed (point-in-time recovery)",
                   segment.path, segment.log_number, min_log_number, file.error().message());
      halt(WalReplayStop::CannotOpen, segment);
      break;
    }
    report.segments_replayed += 1;
    engine::wal::LogReader reader(std::move(*file));
    uint64_t count = 0;
    while (report.stop == WalReplayStop::None) {
      auto record = reader.read_record();
      if (!record) {
        QV_LOG_ERROR(kTarget,
                     "[DB] WAL replay: read error in segment {} (log_number={}): {}; halting recovery at the prior "
                     "durable prefix",
                     segment.path, segment.log_number, record.error().to_string());
        log_interior_corruption(segment, count);
        halt(WalReplayStop::ReadError, segment);
        break;
      }
      if (!*record) {
        if (reader.valid_after_stop()) {
          log_interior_corruption(segment, count);
          halt(WalReplayStop::InteriorCorruption, segment);
        }
        break;
      }
      auto batch = engine::batch::WriteBatch::decode_wal_entries(**record);
      if (!batch) {
        QV_LOG_ERROR(kTarget,
                     "[DB] WAL replay: undecodable record in segment {} (log_number={}); halting recovery at the prior "
                     "durable prefix",
                     segment.path, segment.log_number);
        log_interior_corruption(segment, count);
        halt(WalReplayStop::Undecodable, segment);
        break;
      }
      if (batch->empty()) continue;
      auto applied = apply(std::move(*batch));
      if (applied) {
        count += 1;
        continue;
      }
      const auto kind = applied.error().kind;
      if (kind == DbErrorKind::UnknownColumnFamily || kind == DbErrorKind::InvalidArgument) {
        QV_LOG_WARN(kTarget, "[DB] WAL replay: skipping record in segment {} (log_number={}): {}", segment.path,
                    segment.log_number, applied.error().to_string());
        report.records_skipped += 1;
        continue;
      }
      return std::unexpected(applied.error());
    }
    report.records_applied += count;
    if (report.stop != WalReplayStop::None) break;
  }
  if (report.records_applied > 0) {
    QV_LOG_INFO(kTarget, "[DB] WAL replay: recovered {} record(s) from {} standalone WAL segment(s)",
                report.records_applied, segments.size());
  }
  return report;
}

}  // namespace quorvane::db::open
