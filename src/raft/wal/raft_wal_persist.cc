// Persist operations: how a Raft group's hard state, entries, truncations and
// commit index reach the shared log, plus the per-shard floors and summaries
// kept beside them.
#include "raft/wal/files.h"
#include "raft/wal/raft_wal.h"
#include "util/log.h"

namespace quorvane::raft::wal {

using engine::DbError;

engine::DbResult<void> RaftWal::wait_and_rotate(uint64_t ticket) {
  write_no_io_thread();
  if (auto st = wait_synced(ticket); !st) return st;
  rotate_segment();
  return {};
}

engine::DbResult<void> RaftWal::persist_hard_state(uint64_t shard, uint64_t term, std::optional<uint64_t> vote) {
  HardState hs{term, vote};
  uint64_t t;
  {
    // The map and the log must agree on the order of a group's hard states:
    // a rotation copies the map and stages the copies under this same lock,
    // so a carried copy is never older than a record staged before it.
    std::lock_guard lock(hard_states_mu);
    t = stage_record(encode_hard_state_record(shard, hs));
    hard_states[shard] = hs;
  }
  return wait_and_rotate(t);
}

engine::DbResult<uint64_t> RaftWal::append_entry_records(uint64_t shard, std::span<const LogEntry> entries) {
  std::lock_guard lock(staging_mu);
  uint64_t t = staged;
  for (const auto& rec : encode_entry_runs(shard, entries)) t = stage_locked(rec);
  note_entries_appended(shard, entries.front().index, entries.back().index, entries.back().term);
  return t;
}

engine::DbResult<void> RaftWal::persist_entries(uint64_t shard, std::span<const LogEntry> entries) {
  if (entries.empty()) return {};
  auto t = append_entry_records(shard, entries);
  if (!t) return std::unexpected(t.error());
  return wait_and_rotate(*t);
}

void RaftWal::note_entries_appended(uint64_t shard, uint64_t first, uint64_t last, uint64_t last_term) {
  std::lock_guard c(closed_mu);
  std::lock_guard a(active_mu);
  uint64_t prior = 0;
  for (const auto& seg : closed) {
    if (auto it = seg.last_index.find(shard); it != seg.last_index.end()) prior = std::max(prior, it->second);
  }
  auto act = active.last_index.find(shard);
  if (act != active.last_index.end()) prior = std::max(prior, act->second);
  if (prior < first) {
    if (act == active.last_index.end() || act->second <= last) {
      active.last_index[shard] = last;
      active.last_term[shard] = last_term;
    }
    return;
  }
  for (auto& seg : closed) {
    if (auto it = seg.last_index.find(shard); it != seg.last_index.end() && it->second >= first) {
      it->second = first == 0 ? 0 : first - 1;
      seg.last_term.erase(shard);
    }
  }
  active.last_index[shard] = last;
  active.last_term[shard] = last_term;
}

engine::DbResult<void> RaftWal::persist_truncate(uint64_t shard, uint64_t index, uint64_t term) {
  uint64_t t = stage_record(encode_truncate_record(shard, index, term));
  {
    std::lock_guard a(active_mu);
    auto it = active.truncated_index.find(shard);
    if (it == active.truncated_index.end() || it->second <= index) {
      active.truncated_index[shard] = index;
      active.truncated_term[shard] = term;
    }
  }
  write_no_io_thread();
  if (auto st = wait_synced(t); !st) return st;
  if (auto st = floors->record_floor(shard, index, term); !st) {
    QV_LOG_WARN(kWalTarget, "[raft-wal] floor manifest write failed for shard {} (floor {}): {}", shard, index,
                st.error().to_string());
  }
  raise_floor(shard, index);
  gc_segments();
  return {};
}

engine::DbResult<void> RaftWal::persist_commit_index(uint64_t shard, uint64_t commit_index) {
  uint64_t t = stage_record(encode_commit_index_record(shard, commit_index));
  write_no_io_thread();
  if (dead.load()) return std::unexpected(DbError::io(kWriterDeadText));
  if (t <= failed.load()) return std::unexpected(DbError::io(kIoFailedText));
  return {};
}

engine::DbResult<void> RaftWal::rewrite_tail(uint64_t shard, uint64_t marker_index, uint64_t marker_term,
                                             std::span<const LogEntry> entries, const HardState& hs,
                                             uint64_t commit_index) {
  if (entries.empty()) return {};
  if (entries.front().index != marker_index + 1) {
    return std::unexpected(DbError::invalid_argument(
        fmt::format("rewrite_tail: tail starts at {} but marker is {}", entries.front().index, marker_index)));
  }
  uint64_t seq;
  {
    std::lock_guard a(active_mu);
    seq = active.seq;
  }
  if (auto st = persist_hard_state(shard, hs.term, hs.voted_for); !st) return st;
  auto t = append_entry_records(shard, entries);
  if (!t) return std::unexpected(t.error());
  if (auto st = wait_and_rotate(*t); !st) return st;
  if (auto st = persist_commit_index(shard, commit_index); !st) return st;
  {
    std::lock_guard c(closed_mu);
    for (auto& seg : closed) {
      if (seg.seq < seq) {
        seg.last_index.erase(shard);
        seg.last_term.erase(shard);
      }
    }
  }
  if (marker_index == 0) {
    gc_segments();
    return {};
  }
  return persist_truncate(shard, marker_index, marker_term);
}

void RaftWal::raise_floor(uint64_t shard, uint64_t index) {
  {
    std::shared_lock r(floors_mu);
    if (auto it = durability_floors.find(shard); it != durability_floors.end()) {
      raise_to(*it->second, index);
      return;
    }
  }
  std::unique_lock w(floors_mu);
  auto& cell = durability_floors[shard];
  if (!cell) cell = std::make_shared<std::atomic<uint64_t>>(0);
  raise_to(*cell, index);
}

uint64_t RaftWal::durability_floor(uint64_t shard) const {
  std::shared_lock r(floors_mu);
  auto it = durability_floors.find(shard);
  return it == durability_floors.end() ? 0 : it->second->load();
}

std::map<uint64_t, uint64_t> RaftWal::durability_floors_snapshot() const {
  std::shared_lock r(floors_mu);
  std::map<uint64_t, uint64_t> out;
  for (const auto& [shard, cell] : durability_floors) out[shard] = cell->load();
  return out;
}

std::set<uint64_t> RaftWal::shards_with_entries() const {
  std::set<uint64_t> out;
  {
    std::lock_guard c(closed_mu);
    for (const auto& seg : closed)
      for (const auto& kv : seg.last_index) out.insert(kv.first);
  }
  std::lock_guard a(active_mu);
  for (const auto& kv : active.last_index) out.insert(kv.first);
  return out;
}

uint64_t RaftWal::live_segment_count() const {
  std::lock_guard c(closed_mu);
  return closed.size() + 1;
}

std::map<uint64_t, HardState> RaftWal::hard_states_snapshot() const {
  std::lock_guard lock(hard_states_mu);
  return hard_states;
}

SegmentInfo RaftWal::active_info() const {
  std::lock_guard a(active_mu);
  return active;
}

std::vector<SegmentInfo> RaftWal::closed_info() const {
  std::lock_guard c(closed_mu);
  return closed;
}

}  // namespace quorvane::raft::wal
