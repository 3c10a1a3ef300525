// Replay: rebuilds every group's hard state, snapshot point, entries and
// commit index from the segments and the FLOORS manifest.
#include <algorithm>

#include "engine/wal/log_reader.h"
#include "raft/wal/files.h"
#include "raft/wal/raft_wal.h"
#include "util/coding.h"
#include "util/debug_format.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::raft::wal {

using engine::DbError;

namespace {

struct GroupState {
  ReplayedLog log;
  bool gap = false;
};

void raise_snapshot(ReplayedLog& g, uint64_t index, uint64_t term) {
  if (g.snapshot_index >= index) return;
  uint64_t drop = std::min<uint64_t>(index - g.snapshot_index, g.entries.size());
  g.entries.erase(g.entries.begin(), g.entries.begin() + static_cast<ptrdiff_t>(drop));
  g.entry_classes.erase(g.entry_classes.begin(), g.entry_classes.begin() + static_cast<ptrdiff_t>(drop));
  g.snapshot_index = index;
  g.snapshot_term = term;
  g.commit_index = std::max(g.commit_index, index);
}

// Reads every record of one segment; false when the file is gone.
template <typename Fn>
engine::DbResult<bool> for_each_record(util::FileSystem& fs, const std::string& path, bool is_active, bool report, Fn&& fn) {
  auto file = fs.new_sequential_file(path);
  if (!file) {
    if (util::is_not_found(file.error())) return false;
    return std::unexpected(DbError::io(file.error()));
  }
  engine::wal::LogReader reader(std::move(*file));
  while (true) {
    auto rec = reader.read_record();
    if (!rec) return std::unexpected(DbError::corruption(rec.error().debug_string()));
    if (!*rec) break;
    if (auto st = fn(std::string_view(**rec)); !st) return std::unexpected(st.error());
  }
  if (report && reader.stopped() && (!is_active || reader.valid_after_stop())) {
    // A closed segment is never written again, so damage there is not a torn
    // tail of a write in progress: the records after it are lost.
    QV_LOG_ERROR(kWalTarget,
                 "[raft-wal] segment {} is damaged at offset {}: the rest of the segment is skipped{}", path,
                 reader.last_record_end(),
                 reader.valid_after_stop() ? " (intact records follow the damage)" : "");
  }
  return true;
}

}  // namespace

engine::DbResult<std::map<uint64_t, ReplayedLog>> RaftWal::replay() const {
  std::vector<uint64_t> numbers;
  if (auto names = fs->list_dir(wal_dir); names) {
    for (const auto& name : *names) {
      if (auto n = parse_segment_name(name)) numbers.push_back(*n);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  uint64_t newest = numbers.empty() ? 0 : numbers.back();

  std::map<uint64_t, GroupState> groups;
  for (const auto& [shard, f] : floors->snapshot()) raise_snapshot(groups[shard].log, f.index, f.term);

  // First pass: every truncate record, so that entries at or below a group's
  // final snapshot point are never held.
  for (uint64_t n : numbers) {
    auto st = for_each_record(*fs, segment_path(wal_dir, n), n == newest, false,
                              [&](std::string_view r) -> engine::DbResult<void> {
                                if (r.size() <= 8 || r[0] != 3 || r.size() < kTruncateBytes) return {};
                                uint64_t shard = util::decode_fixed64(r.data() + 1);
                                raise_snapshot(groups[shard].log, util::decode_fixed64(r.data() + 9),
                                               util::decode_fixed64(r.data() + 17));
                                return {};
                              });
    if (!st) return std::unexpected(st.error());
  }

  uint64_t records = 0;
  for (uint64_t n : numbers) {
    auto st = for_each_record(*fs, segment_path(wal_dir, n), n == newest, true, [&](std::string_view r) -> engine::DbResult<void> {
      if (r.size() <= 8) return {};
      ++records;
      auto tag = static_cast<uint8_t>(r[0]);
      uint64_t shard = util::decode_fixed64(r.data() + 1);
      GroupState& gs = groups[shard];
      ReplayedLog& g = gs.log;
      std::string_view payload = r.substr(kRecordHeaderBytes);
      switch (tag) {
        case 1: {
          auto hs = decode_hard_state(payload);
          if (!hs) return std::unexpected(hs.error());
          g.current_term = hs->term;
          g.voted_for = hs->voted_for;
          return {};
        }
        case 3:
          if (r.size() < kTruncateBytes) return std::unexpected(DbError::corruption(corrupt::kTruncateTooShort));
          raise_snapshot(g, util::decode_fixed64(payload.data()), util::decode_fixed64(payload.data() + 8));
          return {};
        case 6:
          if (r.size() < kCommitIndexBytes) {
            return std::unexpected(DbError::corruption(corrupt::kCommitIndexTooShort));
          }
          g.commit_index = std::max(g.commit_index, util::decode_fixed64(payload.data()));
          return {};
        case 2:
        case 4:
        case 5: {
          if (gs.gap) return {};
          auto es = decode_entries_record(payload);
          if (!es) return std::unexpected(es.error());
          for (auto& e : *es) {
            if (e.index <= g.snapshot_index) continue;
            uint64_t p = e.index - g.snapshot_index;
            uint64_t held = g.entries.size();
            if (p > held + 1) {
              QV_LOG_WARN(kWalTarget,
                          "[raft-wal] index gap for shard {}: entry index {} but contiguous log ends at {}; truncating "
                          "replay at gap",
                          shard, e.index, g.snapshot_index + held);
              gs.gap = true;
              break;
            }
            if (p <= held) {
              g.entries.resize(p - 1);
              g.entry_classes.resize(p - 1);
            }
            g.entry_classes.push_back(entry_class(e.data));
            g.entries.push_back(std::move(e));
          }
          return {};
        }
        default:
          QV_LOG_WARN(kWalTarget, "[raft-wal] unknown record tag: 0x{:02x}", tag);
          return {};
      }
    });
    if (!st) return std::unexpected(st.error());
  }

  std::map<uint64_t, ReplayedLog> out;
  uint64_t total = 0;
  std::vector<std::pair<uint64_t, uint64_t>> tails;
  for (auto& [shard, gs] : groups) {
    ReplayedLog& g = gs.log;
    g.commit_index = std::max(g.snapshot_index, std::min<uint64_t>(g.commit_index, g.snapshot_index + g.entries.size()));
    uint64_t sum = 0;
    for (const auto& e : g.entries) sum += e.data.size();
    total += sum;
    tails.emplace_back(sum, shard);
    out.emplace(shard, std::move(g));
  }
  std::sort(tails.begin(), tails.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> top;
  for (size_t i = 0; i < tails.size() && i < 5; ++i) {
    top.push_back(fmt::format("shard{}={}MiB", tails[i].second, tails[i].first / 1048576));
  }
  uint64_t threshold = kDefaultReplayWarnBytes;
  if (auto text = util::env_text("QUORVANE_WAL_REPLAY_WARN_BYTES")) {
    threshold = util::parse_unsigned_decimal(*text, UINT64_MAX).value_or(kDefaultReplayWarnBytes);
  }
  if (total >= threshold) {
    QV_LOG_WARN(kWalTarget,
                "[raft-wal] replay materialized {}MiB of live tail across {} shard(s) (>= warn threshold {}MiB) — "
                "flushes lagged writes before the previous shutdown; top tails: {}. Expect matching RaftLog residency "
                "until the backpressure daemons flush+truncate.",
                total / 1048576, out.size(), threshold / 1048576, util::debug(top));
  }
  QV_LOG_INFO(kWalTarget, "[raft-wal] replay complete: {} records across {} segment(s), {} shard(s), {}MiB live tail",
              records, numbers.size(), out.size(), total / 1048576);
  return out;
}

engine::DbResult<ReplayedLog> RaftWal::load_shard(uint64_t shard) const {
  auto all = replay();
  if (!all) return std::unexpected(all.error());
  auto it = all->find(shard);
  if (it == all->end()) return ReplayedLog{};
  return std::move(it->second);
}

}  // namespace quorvane::raft::wal
