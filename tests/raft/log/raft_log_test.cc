#include "raft/log/raft_log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::raft::log {
namespace {

// A log with marker (snap, snap_term) and entries snap+1.. with the given
// terms; entry data is "d<index>" so that resident bytes are checkable.
RaftLog make_log(uint64_t snap, uint64_t snap_term, const std::vector<uint64_t>& terms) {
  std::vector<LogEntry> es;
  for (size_t k = 0; k < terms.size(); ++k) {
    uint64_t idx = snap + 1 + k;
    es.push_back({idx, terms[k], "d" + std::to_string(idx)});
  }
  return RaftLog::restore(snap, snap_term, std::move(es));
}

std::vector<uint64_t> terms_of(const RaftLog& log) {
  std::vector<uint64_t> out;
  for (uint64_t i = log.snapshot_index() + 1; i <= log.last_index(); ++i) out.push_back(*log.term_at(i));
  return out;
}

uint64_t data_sum(const RaftLog& log) {
  uint64_t sum = 0;
  for (const auto& e : log.entries_from(log.snapshot_index() + 1, UINT64_MAX)) sum += e.data.size();
  return sum;
}

void expect_consistent(const RaftLog& log) {
  EXPECT_EQ(log.resident_bytes(), data_sum(log));
  EXPECT_EQ(log.resident_bytes_counter()->load(), log.resident_bytes());
  auto all = log.entries_from(log.snapshot_index(), UINT64_MAX);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), (LogEntry{log.snapshot_index(), log.snapshot_term(), ""}));
  for (size_t k = 0; k < all.size(); ++k) EXPECT_EQ(all[k].index, log.snapshot_index() + k);
}

TEST(RaftLog, NewLogAndAppend) {
  RaftLog log;
  EXPECT_EQ(log.last_index(), 0u);
  EXPECT_EQ(log.snapshot_index(), 0u);
  EXPECT_EQ(log.last_term(), 0u);
  EXPECT_EQ(log.term_at(0), 0u);
  EXPECT_EQ(log.term_at(1), std::nullopt);
  auto r = log.append(3, "abc");
  EXPECT_TRUE(r.appended);
  EXPECT_EQ(r.index, 1u);
  r = log.append(4, "");
  EXPECT_EQ(r.index, 2u);
  EXPECT_EQ(log.last_term(), 4u);
  EXPECT_EQ(log.resident_bytes(), 3u);
  EXPECT_EQ(log.entry_at(1)->data, "abc");
  EXPECT_EQ(log.entry_at(0), nullptr) << "the marker is not an entry";
  expect_consistent(log);
}

TEST(RaftLog, IndexSpaceLimit) {
  auto log = RaftLog::restore(kMaxLogIndex - 1, 7, {});
  auto r = log.append(7, "x");
  EXPECT_TRUE(r.appended);
  EXPECT_EQ(r.index, kMaxLogIndex);
  r = log.append(8, "y");
  EXPECT_FALSE(r.appended);
  EXPECT_EQ(r.index, kMaxLogIndex + 1);
  EXPECT_EQ(log.last_index(), kMaxLogIndex);
  EXPECT_EQ(log.last_term(), 7u);
  EXPECT_EQ(log.resident_bytes(), 1u);

  auto at_max = RaftLog::restore(kMaxLogIndex, 2, {});
  EXPECT_EQ(at_max.snapshot_index(), kMaxLogIndex);
  auto over = RaftLog::restore(kMaxLogIndex + 1, 2, {{kMaxLogIndex + 2, 2, "lost"}});
  EXPECT_EQ(over.snapshot_index(), 0u);
  EXPECT_EQ(over.snapshot_term(), 0u);
  EXPECT_EQ(over.last_index(), 0u);
  EXPECT_EQ(over.resident_bytes_counter()->load(), 0u);
}

struct TryAppendCase {
  const char* name;
  uint64_t snap, snap_term;
  std::vector<uint64_t> terms;  // existing entries snap+1..
  uint64_t prev_index, prev_term;
  std::vector<std::pair<uint64_t, uint64_t>> incoming;  // (index, term)
  bool accepted;
  std::vector<uint64_t> result_terms;
};

TEST(RaftLog, TryAppendTable) {
  const TryAppendCase cases[] = {
      {"append at end", 0, 0, {1, 1}, 2, 1, {{3, 2}, {4, 2}}, true, {1, 1, 2, 2}},
      {"prev term mismatch", 0, 0, {1, 1}, 2, 2, {{3, 2}}, false, {1, 1}},
      {"prev beyond last", 0, 0, {1, 1}, 3, 1, {{4, 1}}, false, {1, 1}},
      {"prev at snapshot compares snapshot term", 5, 3, {3}, 5, 3, {{6, 3}, {7, 4}}, true, {3, 4}},
      {"prev at snapshot with wrong term", 5, 3, {3}, 5, 2, {{6, 3}}, false, {3}},
      {"prev below snapshot", 5, 3, {3}, 4, 3, {}, false, {3}},
      {"gap in numbering", 0, 0, {1, 1}, 2, 1, {{4, 1}}, false, {1, 1}},
      {"non consecutive list", 0, 0, {1}, 1, 1, {{2, 1}, {4, 1}}, false, {1}},
      {"conflict replaces suffix", 0, 0, {1, 1, 1, 1}, 1, 1, {{2, 1}, {3, 2}}, true, {1, 1, 2}},
      {"same entries again keep newer tail", 0, 0, {1, 2, 2, 2}, 1, 1, {{2, 2}, {3, 2}}, true, {1, 2, 2, 2}},
      {"empty list with agreement", 0, 0, {1, 2}, 2, 2, {}, true, {1, 2}},
      {"empty list without agreement", 0, 0, {1, 2}, 2, 1, {}, false, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = make_log(c.snap, c.snap_term, c.terms);
    std::vector<LogEntry> in;
    for (auto [idx, term] : c.incoming) in.push_back({idx, term, "n" + std::to_string(idx) + "t" + std::to_string(term)});
    EXPECT_EQ(log.try_append(c.prev_index, c.prev_term, std::move(in)), c.accepted);
    EXPECT_EQ(terms_of(log), c.result_terms);
    EXPECT_EQ(log.snapshot_index(), c.snap);
    expect_consistent(log);
  }
}

TEST(RaftLog, RepeatedAppendAfterGrowthChangesNothing) {
  RaftLog log;
  ASSERT_TRUE(log.try_append(0, 0, {{1, 1, "a"}, {2, 1, "b"}}));
  ASSERT_TRUE(log.try_append(2, 1, {{3, 1, "c"}, {4, 1, "d"}}));
  ASSERT_TRUE(log.try_append(0, 0, {{1, 1, "a"}, {2, 1, "b"}}));
  EXPECT_EQ(log.last_index(), 4u);
  EXPECT_EQ(log.entry_at(4)->data, "d");
  EXPECT_EQ(log.resident_bytes(), 4u);
}

TEST(RaftLog, TruncateCompactAndInstall) {
  {
    auto log = make_log(0, 0, {1, 1, 2});
    log.truncate_after(3);
    EXPECT_EQ(log.last_index(), 3u) << "at last_index: no change";
    log.truncate_after(1);
    EXPECT_EQ(terms_of(log), (std::vector<uint64_t>{1}));
    expect_consistent(log);
  }
  {
    auto log = make_log(4, 1, {1, 2});
    log.truncate_after(3);
    EXPECT_EQ(log.last_index(), 6u) << "below the snapshot point: no change";
    log.truncate_after(4);
    EXPECT_EQ(log.last_index(), 4u);
    EXPECT_EQ(log.resident_bytes(), 0u);
  }
  {
    auto log = make_log(0, 0, {1, 1, 2, 2});
    log.compact(2, 9);
    EXPECT_EQ(log.snapshot_index(), 2u);
    EXPECT_EQ(log.snapshot_term(), 9u) << "the term passed in, not the entry's own";
    EXPECT_EQ(terms_of(log), (std::vector<uint64_t>{2, 2}));
    log.compact(1, 1);
    EXPECT_EQ(log.snapshot_index(), 2u);
    log.compact(10, 5);
    EXPECT_EQ(log.snapshot_index(), 10u);
    EXPECT_EQ(log.last_index(), 10u);
    EXPECT_EQ(log.resident_bytes(), 0u);
    expect_consistent(log);
  }
  {
    auto log = make_log(0, 0, {1, 1, 2, 2});
    log.install_snapshot_point(3, 2);
    EXPECT_EQ(log.snapshot_index(), 3u);
    EXPECT_EQ(terms_of(log), (std::vector<uint64_t>{2}));
    expect_consistent(log);
  }
  {
    auto log = make_log(0, 0, {1, 1, 2, 2});
    log.install_snapshot_point(3, 3);
    EXPECT_EQ(log.snapshot_index(), 3u);
    EXPECT_EQ(log.last_index(), 3u) << "term mismatch empties the log";
    EXPECT_EQ(log.resident_bytes_counter()->load(), 0u);
  }
  {
    auto log = make_log(0, 0, {1, 1});
    log.reset();
    EXPECT_EQ(log.last_index(), 0u);
    EXPECT_EQ(log.snapshot_term(), 0u);
    expect_consistent(log);
  }
}

TEST(RaftLog, EntriesFromBounds) {
  auto log = make_log(3, 1, {1, 2, 2});
  EXPECT_TRUE(log.entries_from(2, 10).empty());
  EXPECT_TRUE(log.entries_from(7, 10).empty());
  auto some = log.entries_from(4, 2);
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0], (LogEntry{4, 1, "d4"}));
  EXPECT_EQ(some[1], (LogEntry{5, 2, "d5"}));
  auto marker = log.entries_from(3, 1);
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_EQ(marker[0], (LogEntry{3, 1, ""}));
  EXPECT_EQ(log.entries_from(6, UINT64_MAX).size(), 1u);
}

TEST(RaftLog, CounterIsKeptAcrossOperationsAndReplacedByRestore) {
  RaftLog log;
  auto cell = log.resident_bytes_counter();
  log.append(1, "12345");
  log.truncate_after(0);
  log.append(1, "xy");
  EXPECT_EQ(cell->load(), 2u);
  EXPECT_EQ(log.resident_bytes_counter(), cell);
  auto restored = RaftLog::restore(0, 0, {{1, 1, "abc"}});
  EXPECT_NE(restored.resident_bytes_counter(), cell);
  EXPECT_EQ(restored.resident_bytes_counter()->load(), 3u);
}

}  // namespace
}  // namespace quorvane::raft::log
