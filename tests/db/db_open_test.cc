// Opening a database directory for real: layout, the MANIFEST-backed
// version set, flushes to table files, restarts that read back through the
// tables and the log, the file-number floor and orphan quarantine.
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/sst/file_metadata.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

class DbOpenTest : public DbFixture {
 protected:
  std::vector<std::string> names_in(const std::string& dir) {
    auto names = fault->list_dir(dir);
    EXPECT_TRUE(names.has_value());
    return names ? *names : std::vector<std::string>{};
  }
  std::vector<std::string> tables() {
    std::vector<std::string> out;
    for (const auto& n : names_in(options.path + "/sst")) {
      if (n.ends_with(".sst")) out.push_back(n);
    }
    return out;
  }
  uint64_t level0(ColumnFamilyId cf) {
    auto v = db->durable_versions()->cf_handle(cf);
    return v ? v->files(0).size() : 0;
  }
  void expect_in_tables_only(ColumnFamilyId cf, std::string_view key, std::string_view value) {
    EXPECT_EQ(db->get_from_memtables(cf, key).kind, MemtableLookup::Kind::NotInMemtables) << key;
    EXPECT_EQ(get(cf, key), std::string(value)) << key;
  }
};

TEST_F(DbOpenTest, AnEmptyDirectoryBecomesADatabase) {
  open();
  for (const char* dir : {"wal", "sst", "manifest"}) {
    EXPECT_TRUE(fault->exists(options.path + "/" + dir).value_or(false)) << dir;
  }
  EXPECT_TRUE(fault->exists(options.path + "/CURRENT").value_or(false));
  // The counter on disk is above the floor this run hands out from.
  EXPECT_GE(db->durable_versions()->current_next_file(), db->file_number_floor());
  EXPECT_GE(db->file_number_floor(), 1u);
  // The families of the options are recorded in the MANIFEST.
  for (ColumnFamilyId id : {1u, 2u, 3u}) EXPECT_NE(db->durable_versions()->find_column_family(id), nullptr) << id;
}

TEST_F(DbOpenTest, MissingDatabaseWithoutCreateFails) {
  options.create_if_missing = false;
  auto r = DbImpl::open(options, fault);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbErrorKind::Other);
  EXPECT_EQ(r.error().message, "DB does not exist");
  // The directories are laid out all the same.
  for (const char* dir : {"wal", "sst", "manifest"}) {
    EXPECT_TRUE(fault->exists(options.path + "/" + dir).value_or(false)) << dir;
  }
  // Once created, the same options open it.
  options.create_if_missing = true;
  open();
  db.reset();
  options.create_if_missing = false;
  open();
}

TEST_F(DbOpenTest, FlushedRowsComeBackFromTablesAfterRestart) {
  open();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(db->put(1, fmt::format("k{:03}", i), fmt::format("v{}", i)));
  ASSERT_TRUE(db->merge(2, "m", "a"));
  ASSERT_TRUE(db->del(1, "k007"));
  ASSERT_TRUE(db->flush(1));
  ASSERT_TRUE(db->flush(2));
  EXPECT_EQ(level0(1), 1u);
  EXPECT_EQ(level0(2), 1u);
  EXPECT_EQ(tables().size(), 2u);
  const uint64_t seq = db->latest_sequence();
  ASSERT_TRUE(db->close());
  db.reset();

  open();
  EXPECT_EQ(level0(1), 1u);
  EXPECT_GE(db->latest_sequence(), 102u);
  EXPECT_LE(db->latest_sequence(), seq + 1);
  expect_in_tables_only(1, "k000", "v0");
  expect_in_tables_only(1, "k099", "v99");
  EXPECT_EQ(get(1, "k007"), std::nullopt);
  // A merge over a flushed operand folds across the table and the memtable.
  ASSERT_TRUE(db->merge(2, "m", "b"));
  EXPECT_EQ(get(2, "m"), "ab");
  EXPECT_EQ(tables().size(), 2u) << "the flushed log was not replayed into new tables";
}

TEST_F(DbOpenTest, RowsWrittenAfterAFlushWinOverTheTableAtRestart) {
  open();
  ASSERT_TRUE(db->put(1, "k", "old"));
  ASSERT_TRUE(db->put(1, "gone", "x"));
  ASSERT_TRUE(db->flush(1));
  ASSERT_TRUE(db->put(1, "k", "new"));
  ASSERT_TRUE(db->del(1, "gone"));
  db.reset();  // no close: the log holds the newer rows

  open();
  EXPECT_EQ(get(1, "k"), "new");
  EXPECT_EQ(get(1, "gone"), std::nullopt);
  // And again after the replayed rows are flushed too.
  ASSERT_TRUE(db->flush(1));
  db.reset();
  open();
  EXPECT_EQ(get(1, "k"), "new");
  EXPECT_EQ(get(1, "gone"), std::nullopt);
  EXPECT_EQ(level0(1), 2u);
}

TEST_F(DbOpenTest, ReplayedRowsOfOneFamilySurviveAFlushOfAnother) {
  open();
  ASSERT_TRUE(db->put(1, "a", "1"));
  ASSERT_TRUE(db->put(2, "b", "2"));
  db.reset();
  open();  // both rows now sit in memtables, replayed from the old segment
  ASSERT_TRUE(db->flush(2));
  db.reset();
  open();
  EXPECT_EQ(get(1, "a"), "1");
  EXPECT_EQ(get(2, "b"), "2");
}

TEST_F(DbOpenTest, FullMemtablesAreFlushedInTheBackground) {
  options.write_buffer_size = 8192;
  // Level 0 is counted below: no compaction may move its files meanwhile.
  options.level0_file_num_compaction_trigger = 1000;
  open();
  const std::string value(500, 'v');
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(db->put(1, fmt::format("k{:04}", i), value));
  // Wait (bounded) for the flush pool; the outcome, not the time, is checked.
  // The level-0 count the write path reads is refreshed just after an
  // install, so the wait covers that too.
  for (int i = 0; i < 1000 && (db->memtables().cf_memtables(1)->flushing.size() != 0 ||
                               db->cf_by_id(1)->level0_file_count() != level0(1));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(db->memtables().cf_memtables(1)->flushing.size(), 0u);
  EXPECT_GE(level0(1), 5u);
  EXPECT_EQ(db->cf_by_id(1)->level0_file_count(), level0(1));
  ASSERT_TRUE(db->close());
  db.reset();
  open();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(get(1, fmt::format("k{:04}", i)), value) << i;
}

TEST_F(DbOpenTest, CloseWritesQueuedFlushesAndFlushBeforeCloseEmptiesMemtables) {
  open();
  ASSERT_TRUE(db->put(1, "a", "1"));
  ASSERT_TRUE(db->merge(2, "m", "x"));
  db->flush_before_close();
  EXPECT_EQ(level0(1), 1u);
  EXPECT_EQ(level0(2), 1u);
  // A second close does nothing.
  EXPECT_TRUE(db->close());
  db.reset();
  open();
  expect_in_tables_only(1, "a", "1");
  expect_in_tables_only(2, "m", "x");
}

TEST_F(DbOpenTest, StrayTablesRaiseTheFloorAndGoToQuarantine) {
  ASSERT_TRUE(fault->create_dirs(options.path + "/sst/cf-000009").has_value());
  ASSERT_TRUE(fault->create_dirs(options.path + "/sst/quarantine").has_value());
  ASSERT_TRUE(util::atomic_write_file(*fault, options.path + "/sst/000120.sst", "stray").has_value());
  ASSERT_TRUE(util::atomic_write_file(*fault, options.path + "/sst/quarantine/000900.sst", "old").has_value());
  open();
  // Above every number found, but a quarantined name does not count.
  EXPECT_GT(db->file_number_floor(), 120u);
  EXPECT_LT(db->file_number_floor(), 900u);
  EXPECT_FALSE(fault->exists(options.path + "/sst/000120.sst").value_or(true));
  bool moved = false;
  for (const auto& n : names_in(options.path + "/sst/quarantine")) moved = moved || n.ends_with("_000120.sst");
  EXPECT_TRUE(moved);
  // A flush after that takes numbers above the floor and is kept by the
  // next open's sweep.
  ASSERT_TRUE(db->put(1, "k", "v"));
  ASSERT_TRUE(db->flush(1));
  db.reset();
  open();
  expect_in_tables_only(1, "k", "v");
}

TEST_F(DbOpenTest, ColumnFamiliesCreatedAtRunTimeAreRecovered) {
  open();
  auto cf = db->create_column_family_default("extra", nullptr);
  ASSERT_TRUE(cf.has_value());
  const ColumnFamilyId id = (*cf)->id;
  ASSERT_TRUE(db->put(id, "x", "y"));
  ASSERT_TRUE(db->flush(id));
  ASSERT_TRUE(db->drop_column_family(2));
  db.reset();
  open();
  EXPECT_EQ(db->column_family_id("extra"), id);
  expect_in_tables_only(id, "x", "y");
}

}  // namespace
}  // namespace quorvane::db
