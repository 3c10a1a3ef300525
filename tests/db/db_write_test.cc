#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/wal/log_reader.h"
#include "util/forwarding_fs.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

class DbWriteTest : public DbFixture {
 protected:
  // Holds write_gate: an uncontended writer stuck in a level-0 stop stall.
  // Returns the thread; unblock() lets it finish.
  std::thread block_gate(ColumnFamilyId cf) {
    db->cf_by_id(cf)->level0_files.store(options.level0_stop_writes_trigger);
    std::thread t([this, cf] {
      EXPECT_TRUE(db->put(cf, "blocker", "b").has_value());
    });
    while (!db->write_gate_held()) std::this_thread::yield();
    return t;
  }
  void unblock(ColumnFamilyId cf) {
    db->cf_by_id(cf)->level0_files.store(0);
    db->apply_compaction_result();
  }
  void wait_queued(uint64_t n) {
    while (db->queued_writer_count() < n) std::this_thread::yield();
  }
};

TEST_F(DbWriteTest, InterfaceEdges) {
  open();
  auto cr = db->compact_range(7, 2, std::string_view("ab"), std::nullopt);
  ASSERT_FALSE(cr.has_value());
  EXPECT_EQ(cr.error().kind, DbErrorKind::InvalidArgument);
  EXPECT_EQ(cr.error().message, "manual compact_range is not implemented for cf=7 level=2 begin_len=2 end_len=0");
  ASSERT_TRUE(db->put(1, "k", "v").has_value());
  auto dr = db->delete_range({1, "a", "z"});
  ASSERT_FALSE(dr.has_value());
  EXPECT_EQ(dr.error().kind, DbErrorKind::Other);
  EXPECT_EQ(dr.error().message, "delete_range is not implemented: range deletion semantics are unsupported");
  EXPECT_EQ(dr.error().message.size(), 73u);
  EXPECT_EQ(get(1, "k"), "v");
  EXPECT_EQ(db->inner_handle(), nullptr);

  auto m = db->merge(1, "k", "x");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, DbErrorKind::NoMergeOperator);
  EXPECT_EQ(m.error().message, "CF id 1 does not have merge operator");
  auto unknown_merge = db->merge(9, "k", "x");
  ASSERT_FALSE(unknown_merge.has_value());
  EXPECT_EQ(unknown_merge.error().kind, DbErrorKind::UnknownColumnFamily);
  EXPECT_EQ(unknown_merge.error().message, "9");

  auto fast = db->put(7, "k", "v");
  ASSERT_FALSE(fast.has_value());
  EXPECT_EQ(fast.error().message, "unknown CF");
  auto grouped = db->put_with_ttl(7, "k", "v", 0);
  ASSERT_FALSE(grouped.has_value());
  EXPECT_EQ(grouped.error().kind, DbErrorKind::InvalidArgument);
  EXPECT_EQ(grouped.error().message, "unknown CF 7");

  WriteBatch cond;
  cond.cond_put(1, "k", "v", 0, engine::batch::IfAbsent{});
  auto refused = db->write(cond);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "conditional batch must use conditional_write");

  const uint64_t before = db->latest_sequence();
  ASSERT_TRUE(db->write(WriteBatch{}).has_value());
  EXPECT_EQ(db->latest_sequence(), before);
  EXPECT_EQ(db->version_set().allocated_sequence.load(), before);
}

TEST_F(DbWriteTest, SingleKeyWritesAndSequences) {
  open();
  ASSERT_TRUE(db->put(1, "a", "1").has_value());
  ASSERT_TRUE(db->put_with_ttl(1, "b", "2", 0).has_value());
  ASSERT_TRUE(db->del(1, "a").has_value());
  ASSERT_TRUE(db->merge(2, "m", "x").has_value());
  EXPECT_EQ(db->latest_sequence(), 4u);
  EXPECT_EQ(get(1, "a"), std::nullopt);
  EXPECT_EQ(get(1, "b"), "2");
  EXPECT_EQ(get(2, "m"), "x");
  EXPECT_EQ(db->memtable_latest_seq(1, "a"), 3u);

  // Many threads: distinct sequences, last_sequence never moves backwards.
  constexpr int kThreads = 8, kPerThread = 500;
  std::atomic<bool> backwards{false};
  std::thread watcher([&] {
    uint64_t last = 0;
    while (db->latest_sequence() < 4 + kThreads * kPerThread) {
      const uint64_t now = db->latest_sequence();
      if (now < last) backwards = true;
      last = now;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(db->put(1, fmt::format("t{}-{}", t, i), "v").has_value());
    });
  }
  for (auto& t : threads) t.join();
  watcher.join();
  EXPECT_FALSE(backwards.load());
  std::set<uint64_t> seqs;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) seqs.insert(db->memtable_latest_seq(1, fmt::format("t{}-{}", t, i)).value());
  }
  EXPECT_EQ(seqs.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(*seqs.begin(), 5u);
  EXPECT_EQ(*seqs.rbegin(), 4u + kThreads * kPerThread);
}

TEST_F(DbWriteTest, ThreeHundredWritersCommitInGroupsOf256And44) {
  options.write_sync = true;
  open();
  const uint64_t syncs_before = fault->sync_count();
  std::thread blocker = block_gate(1);
  constexpr int kWriters = 300;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([this, i] {
      WriteBatch b;
      b.put(1, fmt::format("w{:03}", i), "v");
      EXPECT_TRUE(db->write(std::move(b)).has_value());
    });
  }
  wait_queued(kWriters);
  unblock(1);
  blocker.join();
  for (auto& t : writers) t.join();
  // The blocker syncs once; each group syncs in append_batch and once more
  // after it: 1 + 2 * 2 groups.
  EXPECT_EQ(fault->sync_count() - syncs_before, 5u);
  EXPECT_EQ(db->memtable_latest_seq(1, "blocker"), 1u);
  std::set<uint64_t> seqs;
  for (int i = 0; i < kWriters; ++i) seqs.insert(db->memtable_latest_seq(1, fmt::format("w{:03}", i)).value());
  ASSERT_EQ(seqs.size(), size_t{kWriters});
  EXPECT_EQ(*seqs.begin(), 2u);
  EXPECT_EQ(*seqs.rbegin(), 301u);
  EXPECT_EQ(db->latest_sequence(), 301u);
  EXPECT_EQ(db->queued_writer_count(), 0u);
}

TEST_F(DbWriteTest, GroupSequencesSkipEmptyBatchesAndLogOneRecordEach) {
  open();
  const uint64_t log = db->wal()->current_log();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(db->put(1, fmt::format("pre{}", i), "v").has_value());
  ASSERT_EQ(db->latest_sequence(), 100u);
  std::thread blocker = block_gate(1);  // takes sequence 101 when it finishes
  std::vector<std::thread> writers;
  std::vector<int> sizes = {2, 0, 3};
  for (size_t w = 0; w < sizes.size(); ++w) {
    writers.emplace_back([this, w, n = sizes[w]] {
      WriteBatch b;
      for (int i = 0; i < n; ++i) b.put(1, fmt::format("g{}-{}", w, i), "v");
      EXPECT_TRUE(db->write(std::move(b)).has_value());
    });
    wait_queued(w + 1);  // fixes the queue order
  }
  unblock(1);
  blocker.join();
  for (auto& t : writers) t.join();
  EXPECT_EQ(db->memtable_latest_seq(1, "g0-0"), 102u);
  EXPECT_EQ(db->memtable_latest_seq(1, "g0-1"), 103u);
  EXPECT_EQ(db->memtable_latest_seq(1, "g2-0"), 104u);
  EXPECT_EQ(db->memtable_latest_seq(1, "g2-2"), 106u);
  EXPECT_EQ(db->latest_sequence(), 106u);
  // 100 puts + the blocker + two group records (the empty batch logs nothing).
  auto file = fault->new_sequential_file(db->wal()->dir() + "/" + engine::wal::wal_file_name(log));
  ASSERT_TRUE(file.has_value());
  engine::wal::LogReader reader(std::move(*file));
  int records = 0;
  while (auto r = reader.read_record()) {
    if (!r->has_value()) break;
    ++records;
  }
  EXPECT_EQ(records, 103);
}

TEST_F(DbWriteTest, LogAppendFailureFailsTheWholeGroup) {
  open();
  std::thread blocker = block_gate(1);
  constexpr int kWriters = 5;
  std::vector<DbResult<void>> results(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([this, i, &results] {
      WriteBatch b;
      b.put(1, fmt::format("f{}", i), "v");
      results[i] = db->write(std::move(b));
    });
    wait_queued(i + 1);
  }
  // The blocker's own append goes through; the group's append fails.
  fault->inject({.op = util::FaultOp::Append, .path_contains = ".wal", .error = EIO, .skip = 2});
  unblock(1);
  blocker.join();
  for (auto& t : writers) t.join();
  const uint64_t allocated = db->version_set().allocated_sequence.load();
  EXPECT_EQ(allocated, 1u);  // only the blocker took a number
  ASSERT_FALSE(results[0].has_value());
  EXPECT_EQ(results[0].error().kind, DbErrorKind::Io);
  for (int i = 1; i < kWriters; ++i) {
    ASSERT_FALSE(results[i].has_value());
    EXPECT_EQ(results[i].error().kind, DbErrorKind::Other);
    EXPECT_EQ(results[i].error().message, results[0].error().to_string());
    EXPECT_TRUE(results[i].error().message.starts_with("IO error: "));
  }
  // Later writes proceed.
  ASSERT_TRUE(db->put(1, "after", "v").has_value());
  EXPECT_EQ(get(1, "after"), "v");
}

TEST_F(DbWriteTest, WriteStallBlocksAtStopAndThrottlesFromSlowdown) {
  struct Case {
    uint64_t l0, backlogged, delay;
  };
  const std::vector<Case> cases = {
      {32, 0, 50}, {64, 0, 525}, {95, 0, 985}, {0, 32, 50}, {0, 64, 525}, {80, 64, 50 + 950 * 48 / 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_throttle_delay_micros(options, c.l0, c.backlogged), c.delay) << c.l0 << "/" << c.backlogged;
  }

  open();
  auto& stall = write_stall_metrics().write_stall_micros_total;
  // Below the slowdown trigger: no wait.
  db->cf_by_id(1)->level0_files.store(31);
  uint64_t before = stall.load();
  ASSERT_TRUE(db->put(1, "a", "v").has_value());
  EXPECT_EQ(stall.load(), before);
  // At the slowdown trigger the write is throttled (it waits on the stall signal).
  db->cf_by_id(1)->level0_files.store(64);
  ASSERT_TRUE(db->put(1, "b", "v").has_value());
  EXPECT_GT(stall.load(), before);
  EXPECT_EQ(write_stall_metrics().l0_files_snapshot().at(1), 64u);
  // At the stop trigger the write blocks until level 0 drains.
  db->cf_by_id(1)->level0_files.store(96);
  std::atomic<bool> done{false};
  std::thread w([&] {
    EXPECT_TRUE(db->put(1, "c", "v").has_value());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(get(1, "c"), std::nullopt);
  db->cf_by_id(1)->level0_files.store(0);
  db->apply_compaction_result();
  w.join();
  EXPECT_EQ(get(1, "c"), "v");

  // With both backlog triggers 0 the backlog never stalls.
  options.compaction_backlog_slowdown_cfs = 0;
  options.compaction_backlog_stop_cfs = 0;
  options.level0_file_num_compaction_trigger = 1;
  open();
  for (ColumnFamilyId id : {1u, 2u, 3u}) db->cf_by_id(id)->level0_files.store(1);
  before = stall.load();
  ASSERT_TRUE(db->put(1, "d", "v").has_value());
  EXPECT_EQ(stall.load(), before);
}

TEST_F(DbWriteTest, OrphanGraphColumnFamilyFailsFastAtTheStopTrigger) {
  ::setenv("QUORVANE_GRAPH_CF_UNREGISTERED_STALL_GRACE_MS", "0", 1);
  open();
  db->cf_by_id(3)->level0_files.store(96);
  auto r = db->put(3, "k", "v");
  ::unsetenv("QUORVANE_GRAPH_CF_UNREGISTERED_STALL_GRACE_MS");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message,
            "graph cf 3 is awaiting flush-config registration (orphan recovered graph CF, L0=96 >= stop 96); write "
            "fails fast instead of hanging — recreate the graph index or drop the orphan CF");
}

TEST_F(DbWriteTest, FullMemtableFreezesRotatesAndSchedulesFlush) {
  options.write_buffer_size = 4096;
  open();
  auto scheduler = std::make_shared<RecordingFlushScheduler>();
  db->set_flush_scheduler(scheduler);
  const uint64_t first_log = db->wal()->current_log();
  EXPECT_EQ(db->memtables().cf_memtables(1)->active->log_number(), first_log);
  std::string value(1000, 'v');
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->put(1, fmt::format("k{:02}", i), value).has_value());
  auto requests = scheduler->taken();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(db->wal()->current_log(), first_log + requests.size());
  EXPECT_EQ(db->wal()->prepared_log(), db->wal()->current_log() + 1);
  auto cf = db->memtables().cf_memtables(1);
  EXPECT_EQ(cf->active->log_number(), db->wal()->current_log());
  EXPECT_EQ(cf->flushing.size(), requests.size());
  EXPECT_EQ(cf->flushing.front()->log_number(), first_log);
  EXPECT_EQ(db->memtables().min_log_number(), first_log);
  // Every key is still readable across the frozen memtables.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get(1, fmt::format("k{:02}", i)), value);
  // A memtable switch takes a sequence number of its own.
  EXPECT_EQ(db->latest_sequence(), 20u + requests.size());

  // switch_memtable_if_full below the limit changes nothing.
  const uint64_t seq = db->latest_sequence();
  ASSERT_TRUE(db->switch_memtable_if_full(1).has_value());
  EXPECT_EQ(db->latest_sequence(), seq);
  auto missing = db->switch_memtable_if_full(42);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "unknown CF");
}

TEST_F(DbWriteTest, WritesSurviveReopenThroughTheLog) {
  open();
  ASSERT_TRUE(db->put(1, "a", "1").has_value());
  WriteBatch b;
  b.put(1, "b", "2");
  b.merge(2, "m", "x");
  b.del(1, "a");
  ASSERT_TRUE(db->write(std::move(b)).has_value());
  WriteBatch cond;
  cond.cond_put(1, "c", "3", 0, engine::batch::IfAbsent{});
  ASSERT_TRUE(db->conditional_write(std::move(cond)).has_value());
  ASSERT_TRUE(db->close().has_value());
  open();
  EXPECT_EQ(get(1, "a"), std::nullopt);
  EXPECT_EQ(get(1, "b"), "2");
  EXPECT_EQ(get(2, "m"), "x");
  EXPECT_EQ(get(1, "c"), "3");
  EXPECT_EQ(db->latest_sequence(), 5u);
  EXPECT_EQ(db->wal()->current_log(), 3u);  // segments 1 and 2 exist from the two opens
}

TEST_F(DbWriteTest, WithoutALogWritesStillWork) {
  options.enable_write_ahead_log = false;
  open();
  EXPECT_EQ(db->wal(), nullptr);
  ASSERT_TRUE(db->put(1, "k", "v").has_value());
  EXPECT_EQ(get(1, "k"), "v");
  // The directory is laid out, but no segment is ever written.
  auto names = fault->list_dir(options.path + "/wal");
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
}

// Forwards to another file system but cannot list directories.
class UnlistableFileSystem final : public util::testing::ForwardingFileSystem {
 public:
  using util::testing::ForwardingFileSystem::ForwardingFileSystem;
  util::IoResult<std::vector<std::string>> list_dir(const std::string&) override { return util::io_error(EACCES); }
};

TEST_F(DbWriteTest, UnlistableLogDirectoryFailsTheOpen) {
  auto r = DbImpl::open(options, std::make_shared<UnlistableFileSystem>(fault));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbErrorKind::Io);
  EXPECT_EQ(r.error().io_code, std::errc::permission_denied);
}

TEST_F(DbWriteTest, LogDirectoryThatCannotBeCreatedFailsTheOpen) {
  ASSERT_TRUE(fault->create_dirs(options.path).has_value());
  ASSERT_TRUE(util::atomic_write_file(*fault, options.path + "/wal", "not a directory").has_value());
  auto r = DbImpl::open(options, fault);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbErrorKind::Io);
  EXPECT_EQ(r.error().io_code, std::errc::not_a_directory);
}

}  // namespace
}  // namespace quorvane::db
