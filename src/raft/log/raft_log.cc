#include "raft/log/raft_log.h"

#include <algorithm>

#include "util/log.h"

namespace quorvane::raft::log {

namespace {
constexpr const char* kTarget = "quorvane::raft::log";
}

RaftLog::RaftLog() : entries{LogEntry{}}, counter(std::make_shared<std::atomic<uint64_t>>(0)) {}

RaftLog RaftLog::restore(uint64_t snapshot_index, uint64_t snapshot_term, std::vector<LogEntry> given) {
  if (snapshot_index > kMaxLogIndex) {
    QV_LOG_ERROR(kTarget,
                 "[raft] refusing to restore out-of-range snapshot_index {} (term {}, {} entries) — treating as "
                 "corrupt manifest and resetting to an empty log",
                 snapshot_index, snapshot_term, given.size());
    return RaftLog();
  }
  RaftLog log;
  log.entries.reserve(given.size() + 1);
  log.entries.front() = LogEntry{snapshot_index, snapshot_term, {}};
  for (auto& e : given) log.entries.push_back(std::move(e));
  log.recompute_resident();
  return log;
}

AppendResult RaftLog::append(uint64_t term, std::string data) {
  uint64_t last = last_index();
  if (last >= kMaxLogIndex) {
    QV_LOG_ERROR(kTarget,
                 "[raft] refusing to append entry (term {}): log index space is exhausted/poisoned (last_index={}); "
                 "rejecting append to avoid overflowing or wrapping the Raft index sequence",
                 term, last);
    return {false, last + 1};
  }
  uint64_t n = data.size();
  entries.push_back(LogEntry{last + 1, term, std::move(data)});
  resident += n;
  counter->fetch_add(n, std::memory_order_relaxed);
  return {true, last + 1};
}

std::optional<uint64_t> RaftLog::term_at(uint64_t index) const {
  if (index < snapshot_index() || index > last_index()) return std::nullopt;
  return entries[index - snapshot_index()].term;
}

const LogEntry* RaftLog::entry_at(uint64_t index) const {
  if (index <= snapshot_index() || index > last_index()) return nullptr;
  return &entries[index - snapshot_index()];
}

std::vector<LogEntry> RaftLog::entries_from(uint64_t start, uint64_t max) const {
  uint64_t snap = snapshot_index();
  if (start < snap || start - snap >= entries.size()) return {};
  uint64_t from = start - snap;
  uint64_t to = std::min<uint64_t>(entries.size(), from + std::min<uint64_t>(max, entries.size()));
  return std::vector<LogEntry>(entries.begin() + static_cast<ptrdiff_t>(from),
                               entries.begin() + static_cast<ptrdiff_t>(to));
}

bool RaftLog::try_append(uint64_t prev_log_index, uint64_t prev_log_term, std::vector<LogEntry> new_entries) {
  uint64_t snap = snapshot_index();
  if (prev_log_index == snap) {
    if (prev_log_term != snapshot_term()) return false;
  } else {
    if (prev_log_index < snap || prev_log_index > last_index()) return false;
    if (entries[prev_log_index - snap].term != prev_log_term) return false;
  }
  for (size_t k = 0; k < new_entries.size(); ++k) {
    if (new_entries[k].index != prev_log_index + 1 + k || new_entries[k].index <= snap) return false;
  }
  for (auto& e : new_entries) {
    if (e.index > last_index()) {
      entries.push_back(std::move(e));
    } else if (entries[e.index - snap].term == e.term) {
      continue;
    } else {
      entries.resize(e.index - snap);
      entries.push_back(std::move(e));
    }
  }
  recompute_resident();
  return true;
}

void RaftLog::reset() {
  entries.clear();
  entries.push_back(LogEntry{});
  recompute_resident();
}

void RaftLog::truncate_after(uint64_t index) {
  if (index < snapshot_index() || index >= last_index()) return;
  entries.resize(index - snapshot_index() + 1);
  recompute_resident();
}

void RaftLog::compact(uint64_t index, uint64_t term) {
  uint64_t snap = snapshot_index();
  if (index <= snap) return;
  if (index <= last_index()) {
    entries.erase(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(index - snap));
    entries.front() = LogEntry{index, term, {}};
  } else {
    entries.clear();
    entries.push_back(LogEntry{index, term, {}});
  }
  recompute_resident();
}

void RaftLog::install_snapshot_point(uint64_t index, uint64_t term) {
  if (index <= snapshot_index()) return;
  if (index <= last_index() && term_at(index) == term) {
    compact(index, term);
    return;
  }
  entries.clear();
  entries.push_back(LogEntry{index, term, {}});
  recompute_resident();
}

void RaftLog::recompute_resident() {
  uint64_t sum = 0;
  for (const auto& e : entries) sum += e.data.size();
  resident = sum;
  counter->store(sum, std::memory_order_relaxed);
}

}  // namespace quorvane::raft::log
