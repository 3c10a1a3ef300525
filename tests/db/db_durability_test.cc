// Faults that used to lose or corrupt acknowledged data: a family dropped
// while its flush runs, failed log appends, reads racing flushes and
// freezes, failures while opening, and the orphan quarantine in crash loops.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/wal/wal_rotation.h"
#include "util/fs.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

class DbDurabilityTest : public DbFixture {
 protected:
  std::vector<std::string> files_in(const std::string& dir, std::string_view suffix) {
    std::vector<std::string> out;
    auto names = util::default_file_system()->list_dir(dir);
    if (!names) return out;
    for (const auto& n : *names) {
      if (n.ends_with(suffix)) out.push_back(n);
    }
    return out;
  }
};

// The flush writes its table, the family goes meanwhile: the install must be
// refused (the table deleted) and the database must open again.
TEST_F(DbDurabilityTest, FamilyDroppedDuringItsFlushLeavesAnOpenableDatabase) {
  options.enable_write_ahead_log = true;
  open();
  ASSERT_TRUE(db->put(2, "a", "1"));
  ASSERT_TRUE(db->put(1, "keep", "v"));
  std::atomic<bool> dropped{false};
  fault->inject({.op = util::FaultOp::Sync, .path_contains = ".sst.tmp", .error = 0, .hook = [&] {
                   if (!dropped.exchange(true)) {
                     ASSERT_TRUE(db->drop_column_family(2));
                   }
                 }});
  auto flushed = db->flush(2);
  ASSERT_TRUE(dropped.load());
  EXPECT_FALSE(flushed.has_value()) << "a flush of a dropped family reported success";
  EXPECT_TRUE(files_in(root + "/db/sst", ".sst").empty()) << "the refused table stayed on disk";
  ASSERT_TRUE(db->close());
  open();
  EXPECT_EQ(get(1, "keep"), "v");
}

// A torn log append (EIO after part of the record reached the file) must not
// hide the synced writes acknowledged after it: replay would stop at the
// torn record.
TEST_F(DbDurabilityTest, TornLogAppendDoesNotHideLaterSyncedWrites) {
  options.enable_write_ahead_log = true;
  options.write_sync = true;
  open();
  ASSERT_TRUE(db->put(1, "before", "b"));
  const std::string segment = root + "/db/wal/" + engine::wal::wal_file_name(db->wal()->current_log());
  auto size = util::default_file_system()->file_size(segment);
  ASSERT_TRUE(size.has_value());
  for (int error : {EIO, ENOSPC}) {
    SCOPED_TRACE(error);
    fault->inject({.op = util::FaultOp::Append, .path_contains = ".wal", .error = error, .tear_at = *size + 9});
    EXPECT_FALSE(db->put(1, fmt::format("torn{}", error), std::string(200, 'x')).has_value());
    size = util::default_file_system()->file_size(segment);
    ASSERT_TRUE(size.has_value());
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(db->put(1, fmt::format("after{}", i), "a"));
  fault->crash();
  db.reset();  // every handle is dead after the crash
  open();
  EXPECT_EQ(get(1, "before"), "b");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get(1, fmt::format("after{}", i)), "a") << "acknowledged synced write " << i;
  EXPECT_EQ(get(1, fmt::format("torn{}", EIO)), std::nullopt) << "a failed write came back";
}

// The log cannot be started: the open fails instead of running without it.
TEST_F(DbDurabilityTest, OpenFailsWhenTheFirstLogSegmentCannotBeCreated) {
  options.enable_write_ahead_log = true;
  fault->inject({.op = util::FaultOp::Open, .path_contains = ".wal", .error = EIO, .times = util::kForever});
  auto r = DbImpl::open(options, fault);
  ASSERT_FALSE(r.has_value()) << "the database opened without its log";
  EXPECT_EQ(r.error().kind, engine::DbErrorKind::Io) << r.error().to_string();
  fault->clear_faults();
  open();
}

// Table files the MANIFEST lists but the disk lacks refuse the open, naming
// them; the repair setting opens without them.
TEST_F(DbDurabilityTest, MissingTableFilesRefuseTheOpenUnlessRepairIsAsked) {
  open();
  ASSERT_TRUE(db->put(1, "k", "v"));
  ASSERT_TRUE(db->flush(1));
  release_db();
  const auto tables = files_in(root + "/db/sst", ".sst");
  ASSERT_EQ(tables.size(), 1u);
  ASSERT_TRUE(util::default_file_system()->remove_file(root + "/db/sst/" + tables[0]));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = DbImpl::open(options, fault);
    ASSERT_FALSE(r.has_value()) << "opened with a table missing (attempt " << attempt << ")";
    EXPECT_EQ(r.error().kind, engine::DbErrorKind::Corruption);
    EXPECT_NE(r.error().to_string().find(tables[0]), std::string::npos) << r.error().to_string();
  }
  options.repair_missing_tables = true;
  open();
  EXPECT_EQ(get(1, "k"), std::nullopt);
  release_db();
  options.repair_missing_tables = false;
  open();  // the repair was recorded
}

// A write's outcome and the log agree: a family dropped while the batch was
// being logged must not make the write fail after its record was written,
// or the record would take effect at the next open although the caller was
// told it failed.
TEST_F(DbDurabilityTest, FailedWriteDoesNotComeBackAtTheNextOpen) {
  options.enable_write_ahead_log = true;
  open();
  std::atomic<bool> dropped{false};
  fault->inject({.op = util::FaultOp::Append, .path_contains = ".wal", .error = 0, .hook = [&] {
                   if (!dropped.exchange(true)) {
                     ASSERT_TRUE(db->drop_column_family(2));
                   }
                 }});
  WriteBatch b;
  b.put(1, "a", "1", 0);
  b.put(2, "b", "2", 0);
  const bool acknowledged = db->write(std::move(b)).has_value();
  ASSERT_TRUE(dropped.load());
  WriteBatch unknown;
  unknown.put(1, "c", "3", 0);
  unknown.put(9, "d", "4", 0);
  EXPECT_FALSE(db->write(std::move(unknown)).has_value());
  release_db();
  options.column_families.push_back({9, "late", ColumnFamilyType::User, nullptr});
  open();  // family 2 comes back under its old id, 9 is new
  EXPECT_EQ(get(1, "a").has_value(), acknowledged) << "the write was " << (acknowledged ? "" : "not ")
                                                     << "acknowledged, the reopened database disagrees";
  EXPECT_EQ(get(1, "c"), std::nullopt) << "a write reported as failed took effect";
}

// Readers racing flushes: a flush installs its table before it lets the
// memtable go, and a read must not fold the operands of both.
TEST_F(DbDurabilityTest, ReadsDuringFlushesSeeEveryMergeOperandOnce) {
  options.enable_write_ahead_log = false;
  open();
  constexpr uint64_t kMerges = 800;
  std::atomic<uint64_t> started{0};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> doubled{0};
  auto check = [&](const std::optional<std::string>& v) {
    // Read after the value: every operand in it was started by then.
    const uint64_t bound = started.load();
    if (v && v->size() > bound) doubled.fetch_add(1);
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        if (r == 0) {
          auto v = db->get(2, "k");
          ASSERT_TRUE(v.has_value());
          check(*v);
        } else if (r == 1) {
          auto v = db->get_at_seq(2, "k", db->latest_sequence());
          ASSERT_TRUE(v.has_value());
          check(*v);
        } else {
          auto it = db->new_iterator(2, std::nullopt);
          ASSERT_TRUE(it.has_value());
          (*it)->seek("k");
          check((*it)->valid() && (*it)->key() == "k" ? std::optional<std::string>((*it)->value()) : std::nullopt);
        }
      }
    });
  }
  // A flush every few operands, so that most reads overlap one.
  for (uint64_t i = 0; i < kMerges; ++i) {
    started.fetch_add(1);
    ASSERT_TRUE(db->merge(2, "k", "x"));
    if (i % 4 == 3) {
      ASSERT_TRUE(db->flush(2));
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(doubled.load(), 0u) << "reads saw operands of a flushing memtable twice";
  EXPECT_EQ(get(2, "k").value_or("").size(), kMerges);
}

// The memtables waiting for a flush handed over out of age order (a manual
// flush froze the older one, a write-triggered freeze picked the newer one
// first): point reads must still find the newest version.
TEST_F(DbDurabilityTest, PointReadsFindTheNewestVersionWhateverTheFlushOrder) {
  options.enable_write_ahead_log = false;
  open();
  auto& set = db->memtables();
  ASSERT_TRUE(db->put(1, "k", "v1-older"));
  ASSERT_TRUE(set.freeze_active(1, db->version_set().take_and_publish_one(), 0));  // manual flush's freeze
  ASSERT_TRUE(db->put(1, "k", "v2-newest"));
  ASSERT_TRUE(set.freeze_and_pick(1, db->version_set().take_and_publish_one(), 0));  // write-triggered freeze
  ASSERT_NE(set.pick_flush_candidate(1), nullptr);  // ... which then takes the older one too
  auto m = set.cf_memtables(1);
  ASSERT_EQ(m->flushing.size(), 2u);
  ASSERT_GT(m->flushing[0]->creation_sequence(), m->flushing[1]->creation_sequence()) << "the setup lost its point";

  EXPECT_EQ(get(1, "k"), "v2-newest");
  auto with_seq = db->get_with_seq(1, "k");
  ASSERT_TRUE(with_seq.has_value());
  EXPECT_EQ(with_seq->first, "v2-newest");
  auto many = db->multi_get(1, std::vector<std::string>{"k"});
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->at(0), "v2-newest");
  auto it = db->new_iterator(1, std::nullopt);
  ASSERT_TRUE(it.has_value());
  (*it)->seek("k");
  ASSERT_TRUE((*it)->valid());
  EXPECT_EQ((*it)->value(), "v2-newest");
}

// A log much larger than a memtable is flushed while it is replayed (the
// pools and the flush scheduler start first), and the segments being
// replayed stay until every row of theirs is in a table.
TEST_F(DbDurabilityTest, LargeLogIsFlushedDuringItsReplayAndSurvivesACrashAfterIt) {
  options.enable_write_ahead_log = true;
  options.write_buffer_size = 1 << 20;
  open();
  constexpr int kKeys = 400;
  const std::string value(100, 'r');
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(db->put(1, fmt::format("r{:04}", i), value));
  release_db();  // no flush: every row is only in the log
  ASSERT_TRUE(files_in(root + "/db/sst", ".sst").empty());

  options.write_buffer_size = 4096;
  open();
  auto waiting = [&] {
    auto m = db->memtables().cf_memtables(1);
    return m->frozen.size() + m->flushing.size();
  };
  for (int spin = 0; spin < 5000 && waiting() > 0; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(waiting(), 0u) << "memtables frozen during the replay were never flushed";
  EXPECT_FALSE(files_in(root + "/db/sst", ".sst").empty());
  for (int i = 0; i < kKeys; i += 37) EXPECT_EQ(get(1, fmt::format("r{:04}", i)), value);

  fault->crash();
  db.reset();
  open();
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(get(1, fmt::format("r{:04}", i)), value) << "row " << i << " lost";
}

// Write stalls count the level-0 tables no compaction is merging yet.
TEST_F(DbDurabilityTest, WriteStallsDoNotCountTablesBeingCompacted) {
  options.level0_file_num_compaction_trigger = 100;  // no compaction of its own
  options.level0_slowdown_writes_trigger = 1;        // every write passes the stall check
  open();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db->put(1, fmt::format("t{}", i), "v"));
    ASSERT_TRUE(db->flush(1));
  }
  auto files = db->durable_versions()->cf_handle(1)->files(0);
  ASSERT_EQ(files.size(), 3u);
  files[0]->being_compacted->store(true);
  files[1]->being_compacted->store(true);
  ASSERT_TRUE(db->put(1, "more", "v"));
  EXPECT_EQ(write_stall_metrics().l0_files_snapshot()[1], 1u);
  for (const auto& f : files) f->being_compacted->store(false);
}

// Flushes of different families run side by side: a flush held in its
// table write does not hold back another family's manual flush.
TEST_F(DbDurabilityTest, FlushesOfDifferentFamiliesRunInParallel) {
  open();
  ASSERT_TRUE(db->put(1, "a", "1"));
  ASSERT_TRUE(db->put(2, "b", "2"));
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false;
  bool release = false;
  fault->inject({.op = util::FaultOp::Sync, .path_contains = ".sst.tmp", .error = 0, .hook = [&] {
                   std::unique_lock lk(lock);
                   holding = true;
                   changed.notify_all();
                   changed.wait(lk, [&] { return release; });
                 }});
  std::thread held([&] { EXPECT_TRUE(db->flush(1)); });
  {
    std::unique_lock lk(lock);
    changed.wait(lk, [&] { return holding; });
  }
  auto other = std::async(std::launch::async, [&] { return db->flush(2).has_value(); });
  const bool finished = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard lk(lock);
    release = true;
  }
  changed.notify_all();
  held.join();
  EXPECT_TRUE(finished) << "the flush of family 2 waited for the flush of family 1";
  EXPECT_TRUE(other.get());
  EXPECT_EQ(get(1, "a"), "1");
  EXPECT_EQ(get(2, "b"), "2");
}

}  // namespace
}  // namespace quorvane::db
