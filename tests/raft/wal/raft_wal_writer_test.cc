#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/wal/log_reader.h"
#include "raft/wal/files.h"
#include "raft/wal/raft_wal.h"
#include "wal_test_util.h"

namespace quorvane::raft::wal {
namespace {

using util::FaultOp;

class RaftWalWriterTest : public testing::TempDirTest {
 protected:
  std::string dir() const { return path("wal"); }
  std::shared_ptr<RaftWal> open_wal(OpenOptions o = {}) {
    o.fs = fault;
    auto wal = RaftWal::open(dir(), o);
    EXPECT_TRUE(wal) << wal.error().to_string();
    if (!wal) return nullptr;
    opened.push_back(*wal);
    return *wal;
  }
  void TearDown() override {
    fault->clear_faults();
    for (auto& w : opened) w->shutdown();
    ::unsetenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES");
    testing::TempDirTest::TearDown();
  }
  // The framed records of a segment file, in order.
  std::vector<std::string> records_of(const std::string& seg_path) {
    auto f = util::default_file_system()->new_sequential_file(seg_path);
    EXPECT_TRUE(f);
    engine::wal::LogReader reader(std::move(*f));
    std::vector<std::string> out;
    while (auto r = reader.read_record()) {
      if (!*r) break;
      out.push_back(**r);
    }
    return out;
  }
  // Waiters fail as soon as a write fails; the writer heals right after.
  static void wait_settled(const RaftWal& wal) {
    for (int i = 0; i < 5000 && wal.writer_broken() && !wal.writer_dead(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static void wait_healed(const RaftWal& wal) {
    wait_settled(wal);
    ASSERT_FALSE(wal.writer_broken());
  }
  uint64_t file_len(const std::string& p) { return util::default_file_system()->file_size(p).value_or(0); }

  std::vector<std::shared_ptr<RaftWal>> opened;
};

TEST_F(RaftWalWriterTest, TicketsFromManyThreadsAndGroupWaits) {
  auto wal = open_wal();
  ASSERT_TRUE(wal);
  std::vector<uint64_t> tickets(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { tickets[i] = wal->stage_record(encode_commit_index_record(i, i)); });
  }
  for (auto& t : threads) t.join();
  std::sort(tickets.begin(), tickets.end());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(tickets[i], static_cast<uint64_t>(i + 1));
  EXPECT_EQ(wal->write_no_io_thread(), 8u);
  ASSERT_TRUE(wal->wait_synced(8));
  EXPECT_GE(wal->synced_ticket(), 8u);
  ASSERT_TRUE(wal->wait_synced(3)) << "a later ticket's sync covers the earlier ones";
  EXPECT_EQ(wal->write_no_io_thread(), 8u) << "an empty hand-off returns the staged ticket unchanged";
  EXPECT_EQ(records_of(segment_path(dir(), 1)).size(), 8u);
}

TEST_F(RaftWalWriterTest, BlockBoundaries) {
  auto wal = open_wal();
  ASSERT_TRUE(wal);
  // 9 + 32752 = 32761 bytes: one FULL fragment fills the first block exactly.
  std::string exact = std::string(1, '\x07') + std::string(8, '\x01') + std::string(32752, 'a');
  wal->stage_record(exact);
  EXPECT_EQ(wal->staging_block_offset(), 32768u);
  ASSERT_TRUE(wal->wait_synced(wal->write_no_io_thread()));
  EXPECT_EQ(file_len(segment_path(dir(), 1)), 32768u);
  ASSERT_TRUE(wal->persist_hard_state(1, 2, std::nullopt));
  std::string seg = read("wal/000001.log");
  ASSERT_EQ(seg.size(), 32768u + 7 + 18);
  EXPECT_EQ(seg[32768 + 6], 1) << "the next record starts a new block with a FULL fragment, no filler";

  // A record ending at block offset 32762 leaves 6 bytes: they are zero-filled.
  std::filesystem::remove_all(path("w2"));
  auto w2 = RaftWal::open(path("w2"), {.fs = fault});
  ASSERT_TRUE(w2);
  opened.push_back(*w2);
  std::string rec = std::string(1, '\x07') + std::string(8, '\x01') + std::string(32746, 'b');  // 7 + 32755 = 32762
  (*w2)->stage_record(rec);
  EXPECT_EQ((*w2)->staging_block_offset(), 32762u);
  ASSERT_TRUE((*w2)->persist_hard_state(1, 2, std::nullopt));
  std::string s2 = read("w2/000001.log");
  ASSERT_EQ(s2.size(), 32768u + 7 + 18);
  EXPECT_EQ(s2.substr(32762, 6), std::string(6, '\0'));
  EXPECT_EQ(records_of(path("w2/000001.log")).size(), 2u);
}

TEST_F(RaftWalWriterTest, WriteErrorFailsTheTicketAndTheWriterHeals) {
  auto wal = open_wal();
  ASSERT_TRUE(wal);
  ASSERT_TRUE(wal->persist_hard_state(1, 1, std::nullopt));
  uint64_t good = file_len(segment_path(dir(), 1));
  fault->inject({.op = FaultOp::Append, .path_contains = ".log", .tear_at = good + 5});
  auto st = wal->persist_hard_state(1, 2, 7);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, engine::DbErrorKind::Io);
  EXPECT_EQ(st.error().message, "raft WAL I/O failed: entries could not be durably synced");
  EXPECT_FALSE(wal->writer_dead());
  wait_healed(*wal);
  uint64_t failed_at = wal->failed_ticket();
  EXPECT_GE(failed_at, 2u);
  // Re-established: the torn bytes are cut off and the next record works.
  ASSERT_TRUE(wal->persist_hard_state(1, 3, std::nullopt));
  EXPECT_GT(wal->staged_ticket(), failed_at);
  auto recs = records_of(segment_path(dir(), 1));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1], encode_hard_state_record(1, {3, std::nullopt}));
  EXPECT_EQ(file_len(segment_path(dir(), 1)), good + 7 + 18);
}

TEST_F(RaftWalWriterTest, WriteErrorMidPassFailsEveryTicketOfThePass) {
  auto wal = open_wal();
  ASSERT_TRUE(wal);
  ASSERT_TRUE(wal->persist_hard_state(1, 1, std::nullopt));
  // Hold the I/O thread inside the fsync of record A's pass.
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  fault->inject({.op = FaultOp::Sync, .path_contains = ".log", .error = 0, .hook = [&, release_future] {
                   entered.set_value();
                   release_future.wait();
                 }});
  uint64_t a = wal->stage_record(encode_commit_index_record(1, 1));
  wal->write_no_io_thread();
  entered.get_future().wait();
  uint64_t after_a = file_len(segment_path(dir(), 1));
  // B and C are handed off separately while the thread is held: its next pass
  // takes both. B's write succeeds, C's fails.
  uint64_t b = wal->stage_record(encode_commit_index_record(1, 2));
  wal->write_no_io_thread();
  uint64_t c = wal->stage_record(encode_commit_index_record(1, 3));
  wal->write_no_io_thread();
  fault->inject({.op = FaultOp::Append, .path_contains = ".log", .skip = 1});
  release.set_value();
  // A's own pass syncs it; whether its waiter still sees success depends on
  // whether it looks before the failed pass raised failed_ticket past it (a
  // failure then is a conservative answer, never a false success).
  (void)wal->wait_synced(a);
  auto wb = wal->wait_synced(b);
  ASSERT_FALSE(wb) << "written before the failing write, but in the failed pass";
  EXPECT_EQ(wb.error().message, "raft WAL I/O failed: entries could not be durably synced");
  EXPECT_FALSE(wal->wait_synced(c));
  wait_healed(*wal);
  EXPECT_GE(wal->failed_ticket(), c);
  EXPECT_EQ(file_len(segment_path(dir(), 1)), after_a) << "B's unsynced bytes are cut off";
  ASSERT_TRUE(wal->persist_hard_state(1, 2, std::nullopt));
  auto recs = records_of(segment_path(dir(), 1));
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1], encode_commit_index_record(1, 1));
  EXPECT_EQ(recs[2], encode_hard_state_record(1, {2, std::nullopt}));
}

TEST_F(RaftWalWriterTest, FsyncFailureCutsBackToTheLastSyncedLength) {
  auto wal = open_wal();
  ASSERT_TRUE(wal);
  std::vector<LogEntry> a{{1, 1, std::string(40000, 'a')}};
  ASSERT_TRUE(wal->persist_entries(5, a));
  uint64_t synced_len = file_len(segment_path(dir(), 1));
  fault->inject({.op = FaultOp::Sync, .path_contains = ".log"});
  std::vector<LogEntry> b{{2, 1, "lost"}};
  auto st = wal->persist_entries(5, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "raft WAL I/O failed: entries could not be durably synced");
  wait_healed(*wal);
  EXPECT_EQ(file_len(segment_path(dir(), 1)), synced_len);
  EXPECT_EQ(wal->staging_block_offset(), synced_len % 32768);
  std::vector<LogEntry> c{{2, 2, "kept"}};
  ASSERT_TRUE(wal->persist_entries(5, c));
  wal->shutdown();
  auto g = wal->load_shard(5);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->entries.size(), 2u);
  EXPECT_EQ(g->entries[1], (LogEntry{2, 2, "kept"}));
}

TEST_F(RaftWalWriterTest, DeadWriterWhenReestablishingFails) {
  auto wal = open_wal();
  ASSERT_TRUE(wal);
  ASSERT_TRUE(wal->persist_hard_state(1, 1, std::nullopt));
  fault->inject({.op = FaultOp::Sync, .path_contains = ".log"});
  fault->inject({.op = FaultOp::Truncate, .times = util::kForever});
  auto first = wal->persist_hard_state(1, 2, std::nullopt);
  ASSERT_FALSE(first);
  wait_settled(*wal);
  EXPECT_TRUE(wal->writer_dead());
  const std::string dead_text =
      "WAL writer dead, restart required: raft WAL writer could not be re-established after an I/O error";
  auto later = wal->persist_hard_state(1, 3, std::nullopt);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, engine::DbErrorKind::Io);
  EXPECT_EQ(later.error().message, dead_text);
  EXPECT_EQ(wal->wait_synced(1).error().message, dead_text) << "even tickets synced earlier report the dead writer";
}

TEST_F(RaftWalWriterTest, DirectModeWritesWithoutFsyncAndDiesOnFailedReopen) {
  auto wal = open_wal({.no_fsync = true, .no_io_thread = true});
  ASSERT_TRUE(wal);
  EXPECT_FALSE(wal->has_io_thread());
  uint64_t syncs = fault->sync_count();
  ASSERT_TRUE(wal->persist_hard_state(3, 4, 1));
  EXPECT_EQ(fault->sync_count(), syncs) << "direct mode never fsyncs";
  EXPECT_EQ(records_of(segment_path(dir(), 1)).size(), 1u);
  fault->inject({.op = FaultOp::Append, .path_contains = ".log"});
  fault->inject({.op = FaultOp::Truncate});
  auto st = wal->persist_hard_state(3, 5, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(wal->writer_dead());
  auto again = wal->persist_hard_state(3, 6, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "WAL writer dead, restart required: raft WAL writer could not be re-established after an I/O error");
  EXPECT_EQ(records_of(segment_path(dir(), 1)).size(), 1u) << "hand-offs no longer write";
}

TEST_F(RaftWalWriterTest, PersistRecordsAndEntryRuns) {
  auto wal = open_wal();
  ASSERT_TRUE(wal);
  ASSERT_TRUE(wal->persist_hard_state(2, 9, std::nullopt));
  ASSERT_TRUE(wal->persist_hard_state(2, 9, 4));
  EXPECT_EQ(wal->hard_states_snapshot().at(2), (HardState{9, 4}));
  uint64_t before = wal->staged_ticket();
  std::vector<LogEntry> es{{1, 9, "\x01x"}, {2, 9, "\x03y"}, {3, 9, "\x03z"}, {4, 9, ""}, {5, 9, "\x02w"}};
  auto t = wal->append_entry_records(2, es);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, before + 4);
  wal->write_no_io_thread();
  ASSERT_TRUE(wal->wait_synced(*t));
  ASSERT_TRUE(wal->persist_commit_index(2, 8));
  ASSERT_TRUE(wal->wait_synced(wal->write_no_io_thread()));
  auto recs = records_of(segment_path(dir(), 1));
  ASSERT_EQ(recs.size(), 7u);
  EXPECT_EQ(recs[0].size(), 18u);
  EXPECT_EQ(recs[1].size(), 26u);
  std::vector<int> tags;
  for (size_t i = 2; i < 6; ++i) tags.push_back(recs[i][0]);
  EXPECT_EQ(tags, (std::vector<int>{5, 4, 4, 5}));
  EXPECT_EQ(recs[6], encode_commit_index_record(2, 8));
  EXPECT_EQ(wal->shard_index_span(2), (std::pair<uint64_t, uint64_t>{5, 9}));
  EXPECT_EQ(wal->shard_index_span(3), (std::pair<uint64_t, uint64_t>{0, 0}));
  auto g = wal->load_shard(2);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->entries, es);
  EXPECT_EQ(g->entry_classes, (std::vector<EntryClass>{EntryClass::Marked, EntryClass::Plain, EntryClass::Plain,
                                                        EntryClass::Empty, EntryClass::Marked}));
  EXPECT_EQ(g->commit_index, 5u) << "clamped to the last entry";
  EXPECT_EQ(g->voted_for, 4u);
}

TEST_F(RaftWalWriterTest, RewriteTailArguments) {
  auto wal = open_wal();
  ASSERT_TRUE(wal);
  ASSERT_TRUE(wal->rewrite_tail(1, 6, 1, {}, {1, std::nullopt}, 0));
  EXPECT_EQ(wal->staged_ticket(), 0u) << "no entries: nothing written";
  std::vector<LogEntry> es{{8, 1, "x"}};
  auto st = wal->rewrite_tail(1, 6, 1, es, {1, std::nullopt}, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, engine::DbErrorKind::InvalidArgument);
  EXPECT_EQ(st.error().message, "rewrite_tail: tail starts at 8 but marker is 6");
  std::vector<LogEntry> ok{{1, 2, "a"}, {2, 2, "b"}};
  ASSERT_TRUE(wal->rewrite_tail(1, 0, 0, ok, {2, 1}, 2));
  EXPECT_EQ(wal->durability_floor(1), 0u) << "marker 0 writes no truncate record";
  ASSERT_TRUE(wal->wait_synced(wal->write_no_io_thread()));
  auto g = wal->load_shard(1);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->entries, ok);
  EXPECT_EQ(g->commit_index, 2u);
  EXPECT_EQ(g->current_term, 2u);
}

// A shutdown that skips the final disk flush must not report the records of
// that last pass as durable: a crash right after it loses them.
TEST_F(RaftWalWriterTest, ShutdownWithoutFinalFlushAcknowledgesNothingUnflushed) {
  auto wal = open_wal();
  ASSERT_TRUE(wal);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> held;
  fault->inject({.op = FaultOp::Sync, .path_contains = ".log", .error = 0, .hook = [&] {
                   held.set_value();
                   released.wait();
                 }});
  uint64_t first = wal->stage_record(encode_hard_state_record(1, {3, 2}));
  wal->write_no_io_thread();
  held.get_future().wait();  // the I/O thread is flushing the first record
  uint64_t second = wal->stage_record(encode_hard_state_record(1, {4, 2}));
  wal->write_no_io_thread();
  auto waiter = std::async(std::launch::async, [&] { return wal->wait_synced(second).has_value(); });
  std::thread stopper([&] { wal->shutdown(/*skip_final_sync=*/true); });
  // Give the stop request time to be seen by the next pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.set_value();
  stopper.join();
  EXPECT_TRUE(wal->wait_synced(first)) << "flushed before the stop";
  bool acked = waiter.get();
  fault->clear_faults();
  fault->crash();
  auto reopened = RaftWal::open(dir(), {.fs = fault});
  ASSERT_TRUE(reopened);
  opened.push_back(*reopened);
  auto g = (*reopened)->load_shard(1);
  ASSERT_TRUE(g);
  if (acked) {
    EXPECT_EQ(g->current_term, 4u) << "the second record was acknowledged, then lost";
  }
  EXPECT_FALSE(acked) << "a record the last pass did not flush was reported durable";
  EXPECT_GE(g->current_term, 3u);
}

TEST_F(RaftWalWriterTest, RotationCarriesHardStatesAndCollectionFollowsFloors) {
  ::setenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576", 1);
  auto wal = open_wal();
  ASSERT_TRUE(wal);
  ASSERT_TRUE(wal->persist_hard_state(7, 3, 1));
  ASSERT_TRUE(wal->persist_hard_state(8, 4, std::nullopt));
  std::string big(300000, 'q');
  for (uint64_t i = 1; i <= 4; ++i) ASSERT_TRUE(wal->persist_entries(9, std::vector<LogEntry>{{i, 1, big}}));
  ASSERT_EQ(wal->active_info().seq, 2u) << "the segment reached 1 MiB and rotated";
  ASSERT_EQ(wal->closed_info().size(), 1u);
  EXPECT_EQ(wal->closed_info()[0].last_index.at(9), 4u);
  auto new_recs = records_of(segment_path(dir(), 2));
  ASSERT_GE(new_recs.size(), 2u);
  EXPECT_EQ(new_recs[0], encode_hard_state_record(7, {3, 1}));
  EXPECT_EQ(new_recs[1], encode_hard_state_record(8, {4, std::nullopt}));
  EXPECT_TRUE(wal->pins_sealed_segment(9));
  EXPECT_FALSE(wal->pins_too_many_segments(9, 1)) << "a limit equal to the closed count is not exceeded";
  EXPECT_TRUE(wal->pins_too_many_segments(9, 0));

  // Rewriting a suffix lowers the closed segment's summary.
  ASSERT_TRUE(wal->persist_entries(9, std::vector<LogEntry>{{3, 2, "r3"}, {4, 2, "r4"}}));
  EXPECT_EQ(wal->closed_info()[0].last_index.at(9), 2u);
  EXPECT_FALSE(wal->closed_info()[0].last_term.count(9));
  EXPECT_EQ(wal->active_info().last_index.at(9), 4u);
  EXPECT_EQ(wal->active_info().last_term.at(9), 2u);

  ASSERT_TRUE(wal->persist_truncate(9, 2, 1));
  EXPECT_EQ(wal->durability_floor(9), 2u);
  EXPECT_EQ(wal->manifest_floor(9), 2u);
  EXPECT_TRUE(wal->closed_info().empty()) << "nothing pins segment 1 any more";
  EXPECT_EQ(read("wal/000001.log"), "<missing>");
  ASSERT_TRUE(wal->persist_truncate(9, 1, 1));
  EXPECT_EQ(wal->durability_floor(9), 2u) << "floors never go down";
  EXPECT_EQ(wal->manifest_floor(9), 2u);
  wal->shutdown();

  auto g = wal->replay();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->at(7).current_term, 3u);
  EXPECT_EQ(g->at(7).voted_for, 1u);
  EXPECT_EQ(g->at(9).snapshot_index, 2u);
  EXPECT_EQ(g->at(9).entries, (std::vector<LogEntry>{{3, 2, "r3"}, {4, 2, "r4"}}));
}

}  // namespace
}  // namespace quorvane::raft::wal
