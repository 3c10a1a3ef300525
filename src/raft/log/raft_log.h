// The in-memory Raft log every Raft group keeps: the entries after the last
// snapshot point, behind a marker for that point.
//
// The log knows nothing of roles, terms in force or commit; durability is the
// caller's business (every change is mirrored in the Raft write-ahead log,
// and undone here when that write fails). It enforces only:
//   1. `entries` is never empty; entries[0] is the marker
//      {snapshot_index, snapshot_term, empty data}.
//   2. entries[k].index == snapshot_index + k: consecutive, no gap.
//   3. resident_bytes == sum of the data lengths (the marker adds nothing);
//      the shared counter holds the same value between operations.
//   4. No index exceeds kMaxLogIndex.
//
// Thread safety: owned by one node's run loop; not synchronised. Only the
// resident-bytes counter may be read from other threads (atomically).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::raft::log {

// 3·2^62 − 3: the highest index the log will ever hand out.
inline constexpr uint64_t kMaxLogIndex = 13'835'058'055'282'163'709ULL;

// One entry. Empty data is a leader's election no-op; everything else is a
// command of the group's state machine.
struct LogEntry {
  uint64_t index = 0;
  uint64_t term = 0;
  std::string data;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct AppendResult {
  bool appended = false;
  uint64_t index = 0;
};

class RaftLog {
 public:
  // An empty log: marker (0, 0), a new counter holding 0.
  RaftLog();

  // A log whose marker is (snapshot_index, snapshot_term) followed by the
  // given entries, taken as they come (the caller supplies consecutive
  // indexes from snapshot_index + 1). A snapshot index above kMaxLogIndex is
  // treated as a corrupt store: logged, and an empty log is returned.
  static RaftLog restore(uint64_t snapshot_index, uint64_t snapshot_term, std::vector<LogEntry> entries);

  // Appends {last_index + 1, term, data}. Refused (appended = false, index
  // last_index + 1, log unchanged, error logged) when the index space is
  // exhausted.
  AppendResult append(uint64_t term, std::string data);

  // Copies of up to max entries from index start; empty when start is below
  // the snapshot point or past the last entry. start == snapshot_index
  // returns the marker first.
  std::vector<LogEntry> entries_from(uint64_t start, uint64_t max) const;

  // The follower's merge of a leader's append. False (log unchanged) when
  // the log does not hold prev_log_index with prev_log_term, or when the new
  // entries are not numbered prev_log_index + 1, + 2, ... above the snapshot
  // point. An entry already present with the same term is kept, so a late
  // or repeated append never cuts off newer entries.
  bool try_append(uint64_t prev_log_index, uint64_t prev_log_term, std::vector<LogEntry> new_entries);

  // Back to the empty log at index 0 (healing a proven-diverged follower).
  void reset();
  // Removes every entry above index (no change when index is below the
  // snapshot point or at/after the last entry).
  void truncate_after(uint64_t index);
  // Moves the snapshot point forward to (index, term), keeping the entries
  // after it; beyond the last entry only the marker remains.
  void compact(uint64_t index, uint64_t term);
  // Installs a received snapshot point: keeps the later entries only when
  // the log holds index with the same term.
  void install_snapshot_point(uint64_t index, uint64_t term);

  uint64_t snapshot_index() const { return entries.front().index; }
  uint64_t snapshot_term() const { return entries.front().term; }
  uint64_t last_index() const { return entries.back().index; }
  uint64_t last_term() const { return entries.back().term; }
  std::optional<uint64_t> term_at(uint64_t index) const;
  // Number of live entries (the marker not counted).
  uint64_t live_count() const { return entries.size() - 1; }
  // The entry at index, nullptr when the log does not hold it (the marker
  // included).
  const LogEntry* entry_at(uint64_t index) const;

  uint64_t resident_bytes() const { return resident; }
  // Shared with the backpressure daemon; replaced only by restore/new.
  const std::shared_ptr<std::atomic<uint64_t>>& resident_bytes_counter() const { return counter; }

 private:
  void recompute_resident();

  std::vector<LogEntry> entries;
  uint64_t resident = 0;
  std::shared_ptr<std::atomic<uint64_t>> counter;
};

}  // namespace quorvane::raft::log
