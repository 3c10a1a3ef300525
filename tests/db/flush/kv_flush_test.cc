#include <gtest/gtest.h>

#include <atomic>

#include "flush_test_util.h"

namespace quorvane::db::flush::testing {
namespace {

using engine::version::VersionEdit;

constexpr ColumnFamilyId kOrders = 10;
constexpr ColumnFamilyId kCustomers = 11;
constexpr ColumnFamilyId kPeople = 12;

std::string table_path(const FlushDb& db, uint64_t number) {
  return engine::version::table_file_path(db.paths, number, engine::sst::FileType::Sst, std::nullopt);
}

std::optional<engine::sst::TableEntry> read(const FlushDb& db, ColumnFamilyId cf, std::string_view key) {
  auto v = db.versions->cf_handle(cf);
  EXPECT_TRUE(v);
  for (const auto& f : v->files(0)) {
    auto reader = db.open_table(table_path(db, f->file_number), f->file_number);
    auto got = reader->get(key);
    EXPECT_TRUE(got);
    if (got && *got) return **got;
  }
  return std::nullopt;
}

// Two key-value families and a graph family in one job: the two tables go
// into the MANIFEST together (min_log only on the second edit), the graph
// family follows with its own edit, and every memtable is released.
TEST(KvFlushTest, TwoKvFamiliesAndOneGraphFamilyInOneJob) {
  FlushDb db;
  db.add_cf(kOrders, "orders");
  db.add_cf(kCustomers, "customers");
  db.add_cf(kPeople, "g:people", ColumnFamilyType::Graph);
  db.put(kOrders, "a", "1");
  db.put(kOrders, "b", "2");
  db.put(kCustomers, "x", "9");
  db.put(kPeople, std::string("\x02node", 5), "row");
  db.put(engine::version::kUserCfId, "other", "data");
  db.memtables->cf_memtables(engine::version::kUserCfId)->active->set_log_number(6);
  // The new active memtables would need log 6.
  auto orders = db.freeze(kOrders, 6);
  auto people = db.freeze(kPeople, 6);
  auto customers = db.freeze(kCustomers, 6);
  orders->set_log_number(2);
  customers->set_log_number(3);
  people->set_log_number(4);
  orders->note_position(7, 100);
  customers->note_position(7, 120);
  people->note_position(7, 90);
  const size_t before = db.manifest_records().size();

  const MemTablePtr batch[] = {orders, people, customers};
  ASSERT_TRUE(db.flusher->run_flush_job(batch));

  auto edits = db.manifest_edits();
  ASSERT_EQ(edits.size(), before + 3);
  const VersionEdit& first = edits[before];
  const VersionEdit& second = edits[before + 1];
  const VersionEdit& graph = edits[before + 2];
  EXPECT_EQ(first.cf_id, kOrders);
  EXPECT_EQ(first.min_log, std::nullopt) << "only the last edit of the install carries min_log";
  EXPECT_EQ(first.flush_evidence, (std::vector<engine::version::FlushEvidence>{{7, 100}}));
  EXPECT_EQ(second.cf_id, kCustomers);
  EXPECT_EQ(second.min_log, 4u) << "the graph memtable was still unflushed";
  EXPECT_EQ(second.flush_evidence, (std::vector<engine::version::FlushEvidence>{{7, 120}}));
  EXPECT_EQ(graph.cf_id, kPeople);
  EXPECT_EQ(graph.min_log, 6u);
  ASSERT_EQ(first.add_files.size(), 1u);
  EXPECT_EQ(first.add_files[0].first, 0);
  EXPECT_EQ(first.add_files[0].second.num_entries, 2u);

  for (ColumnFamilyId cf : {kOrders, kCustomers, kPeople}) {
    EXPECT_EQ(db.versions->cf_handle(cf)->files(0).size(), 1u) << cf;
    EXPECT_EQ(db.unflushed(cf), 0u) << cf;
  }
  auto a = read(db, kOrders, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, "1");
  EXPECT_EQ(read(db, kCustomers, "x")->value, "9");
  EXPECT_FALSE(read(db, kCustomers, "a"));
}

// Every version of a key goes into the table as the memtable stored it,
// newest first; long keys take the same road as short ones.
TEST(KvFlushTest, WritesEveryVersionUnchanged) {
  FlushDb db;
  db.add_cf(kOrders, "orders");
  const std::string key120(120, 'k');
  const std::string key121(121, 'q');
  db.put(kOrders, "k", "base");
  db.put(kOrders, "k", "", ValueType::Delete);
  const std::string merge = engine::encode_stored_value(ValueType::Merge, "op", 0);
  const uint64_t newest = db.put(kOrders, "k", merge, ValueType::Merge);
  db.put(kOrders, key120, "v120");
  db.put(kOrders, key121, "v121");
  auto m = db.freeze(kOrders);
  const MemTablePtr list[] = {m};
  ASSERT_TRUE(db.flusher->flush_kv_memtables(list));

  const auto& files = db.versions->cf_handle(kOrders)->files(0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->num_entries, 5u) << "nothing is merged or dropped on the way";
  auto k = read(db, kOrders, "k");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->type, ValueType::Merge);
  EXPECT_EQ(k->value, merge);
  EXPECT_EQ(files[0]->smallest_key, engine::make_internal_key("k", newest, ValueType::Merge));
  for (const auto& [key, value] : {std::pair{key120, "v120"}, std::pair{key121, "v121"}}) {
    auto got = read(db, kOrders, key);
    ASSERT_TRUE(got) << key.size();
    EXPECT_EQ(got->value, value);
  }
  EXPECT_GE(db.manifest_edits().back().last_seq.value_or(0), newest);
}

// A memtable without entries leaves no table, no edit and no temporary file,
// and is released; a batch of only such memtables appends nothing.
TEST(KvFlushTest, EmptyMemtablesAreReleasedWithoutTables) {
  FlushDb db;
  db.add_cf(kOrders, "orders");
  db.add_cf(kCustomers, "customers");
  auto empty = db.freeze(kOrders);
  const size_t before = db.manifest_records().size();
  const MemTablePtr only_empty[] = {empty};
  ASSERT_TRUE(db.flusher->flush_kv_memtables(only_empty));
  EXPECT_EQ(db.manifest_records().size(), before);
  EXPECT_TRUE(db.files_in().empty());
  EXPECT_EQ(db.unflushed(kOrders), 0u);

  auto empty2 = db.freeze(kOrders);
  db.put(kCustomers, "x", "1");
  auto full = db.freeze(kCustomers);
  const MemTablePtr mixed[] = {empty2, full};
  ASSERT_TRUE(db.flusher->flush_kv_memtables(mixed));
  auto edits = db.manifest_edits();
  ASSERT_EQ(edits.size(), before + 1);
  EXPECT_EQ(edits.back().cf_id, kCustomers);
  EXPECT_EQ(db.files_in().size(), 1u);
  EXPECT_EQ(db.unflushed(kOrders), 0u);
  EXPECT_EQ(db.unflushed(kCustomers), 0u);
}

// A table write that fails anywhere leaves no file behind (neither the
// temporary nor a final table), changes no version, and keeps the memtable
// frozen; the same memtable then flushes once the disk behaves.
TEST(KvFlushTest, FailedTableWriteLeavesNothingAndMemtableStaysFlushable) {
  const struct {
    const char* name;
    util::Fault fault;
  } cases[] = {
      {"open", {.op = util::FaultOp::Open, .path_contains = ".sst.tmp"}},
      {"append", {.op = util::FaultOp::Append, .path_contains = ".sst.tmp", .error = ENOSPC}},
      {"torn append", {.op = util::FaultOp::Append, .path_contains = ".sst.tmp", .tear_at = 20}},
      {"sync", {.op = util::FaultOp::Sync, .path_contains = ".sst.tmp"}},
      {"rename", {.op = util::FaultOp::Rename, .path_contains = ".sst"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlushDb db;
    db.add_cf(kOrders, "orders");
    for (int i = 0; i < 50; ++i) db.put(kOrders, fmt::format("key{:03}", i), std::string(100, 'v'));
    auto m = db.freeze(kOrders);
    const size_t before = db.manifest_records().size();
    db.fs->inject(c.fault);
    const MemTablePtr list[] = {m};
    auto st = db.flusher->flush_kv_memtables(list);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, engine::DbErrorKind::Io);
    EXPECT_TRUE(db.files_in().empty()) << fmt::format("{}", fmt::join(db.files_in(), ","));
    EXPECT_EQ(db.manifest_records().size(), before);
    EXPECT_TRUE(db.versions->cf_handle(kOrders)->files(0).empty());
    EXPECT_EQ(db.unflushed(kOrders), 1u);

    db.fs->clear_faults();
    ASSERT_TRUE(db.flusher->flush_kv_memtables(list));
    EXPECT_EQ(db.unflushed(kOrders), 0u);
    EXPECT_EQ(read(db, kOrders, "key042")->value, std::string(100, 'v'));
  }
}

// The tables of one call become visible together or not at all: a MANIFEST
// that cannot be synced installs neither table and releases no memtable.
TEST(KvFlushTest, ManifestFailureInstallsNoTableOfTheCall) {
  FlushDb db;
  db.add_cf(kOrders, "orders");
  db.add_cf(kCustomers, "customers");
  db.put(kOrders, "a", "1");
  db.put(kCustomers, "b", "2");
  auto m1 = db.freeze(kOrders);
  auto m2 = db.freeze(kCustomers);
  db.fs->inject({.op = util::FaultOp::Sync, .path_contains = "MANIFEST"});
  const MemTablePtr list[] = {m1, m2};
  ASSERT_FALSE(db.flusher->flush_kv_memtables(list));
  EXPECT_TRUE(db.versions->cf_handle(kOrders)->files(0).empty());
  EXPECT_TRUE(db.versions->cf_handle(kCustomers)->files(0).empty());
  EXPECT_EQ(db.unflushed(kOrders), 1u);
  EXPECT_EQ(db.unflushed(kCustomers), 1u);

  db.fs->clear_faults();
  ASSERT_TRUE(db.flusher->flush_kv_memtables(list));
  db.reopen();
  EXPECT_EQ(db.versions->cf_handle(kOrders)->files(0).size(), 1u);
  EXPECT_EQ(db.versions->cf_handle(kCustomers)->files(0).size(), 1u);
  EXPECT_EQ(read(db, kCustomers, "b")->value, "2");
}

// After a reopen the counters recovered from the MANIFEST sit above every
// sequence already in a table, so new writes can never hide behind old rows.
TEST(KvFlushTest, ReopenRecoversFilesAndSequenceAboveFlushedRows) {
  FlushDb db;
  db.add_cf(kOrders, "orders");
  uint64_t highest = 0;
  for (int i = 0; i < 10; ++i) highest = db.put(kOrders, fmt::format("k{}", i), "v");
  auto m = db.freeze(kOrders);
  ASSERT_TRUE(db.flusher->flush_memtable(m));
  db.reopen();
  EXPECT_EQ(db.versions->cf_handle(kOrders)->files(0).size(), 1u);
  EXPECT_GE(db.versions->latest_sequence(), highest);
  EXPECT_GE(db.versions->current_next_file(), db.versions->cf_handle(kOrders)->files(0)[0]->file_number)
      << "a new table must never take the number of a live one";
}

// The single-memtable flush of the database interface: its table is opened
// in the table cache, its min_log skips only itself, and an empty memtable
// is simply released.
TEST(KvFlushTest, FlushMemtableInstallsOneTableAndOpensIt) {
  FlushDb db;
  db.add_cf(kOrders, "orders");
  db.put(kOrders, "a", "1");
  auto m = db.freeze(kOrders);
  m->set_log_number(3);
  db.put(kOrders, "b", "2");  // the new active memtable still needs log 5
  db.memtables->cf_memtables(kOrders)->active->set_log_number(5);
  ASSERT_TRUE(db.flusher->flush_memtable(m));
  auto edit = db.manifest_edits().back();
  EXPECT_EQ(edit.min_log, 5u);
  ASSERT_EQ(edit.add_files.size(), 1u);
  EXPECT_TRUE(db.cache->contains(edit.add_files[0].second.file_number));
  EXPECT_EQ(db.unflushed(kOrders), 0u);

  const size_t before = db.manifest_records().size();
  auto holds_b = db.freeze(kOrders);
  auto empty = db.freeze(kOrders);
  ASSERT_TRUE(db.flusher->flush_memtable(empty));
  EXPECT_EQ(db.manifest_records().size(), before) << "an empty memtable makes no table and no edit";
  EXPECT_EQ(db.unflushed(kOrders), 1u);
  ASSERT_TRUE(db.flusher->flush_memtable(holds_b));
  EXPECT_EQ(db.manifest_records().size(), before + 1);
  EXPECT_EQ(db.unflushed(kOrders), 0u);
}

// A flush while the log of earlier runs is replayed: with no other memtable
// holding rows, the install's minimum log number is the oldest segment being
// replayed, not this run's current segment, whose number would let the
// segments not yet replayed be deleted.
TEST(KvFlushTest, FlushDuringAReplayKeepsTheReplayedSegments) {
  FlushDb db;
  auto wal = engine::wal::WalRotation::open(db.fs, db.dir.str() + "/wal", false);
  ASSERT_TRUE(wal) << wal.error().to_string();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*wal)->rotate());
  ASSERT_EQ((*wal)->current_log(), 4u);
  std::atomic<uint64_t> replaying{2};
  db.open([&](FlushEnv& env) {
    env.wal = wal->get();
    env.replaying_log_number = [&] { return replaying.load(); };
  });
  db.add_cf(kOrders, "orders");
  for (uint64_t replay : {2u, 0u}) {
    SCOPED_TRACE(replay);
    replaying = replay;
    db.put(kOrders, "k", "v");
    auto m = db.freeze(kOrders, 2);
    ASSERT_TRUE(db.flusher->flush_memtable(m));
    EXPECT_EQ(db.manifest_edits().back().min_log, replay != 0 ? 2u : 4u);
  }
}

// System families take the system table options; the filter switch turns
// filters off for key-value flush output.
TEST(KvFlushTest, TableOptionsFollowTheFamilyType) {
  const struct {
    ColumnFamilyId cf;
    bool filters_off;
    bool want_filter;
  } cases[] = {
      {engine::version::kSystemCfId, false, true},
      {engine::version::kUserCfId, false, false},
      {engine::version::kSystemCfId, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("cf={} filters_off={}", c.cf, c.filters_off));
    FlushDb db;
    db.reopen();
    db.flusher.reset();
    db.open([&](FlushEnv& e) { e.filters_off = c.filters_off; });
    db.put(c.cf, "key", "value");
    auto m = db.freeze(c.cf);
    ASSERT_TRUE(db.flusher->flush_memtable(m));
    const auto& f = db.versions->cf_handle(c.cf)->files(0).at(0);
    EXPECT_EQ(db.open_table(table_path(db, f->file_number), f->file_number)->has_filter(), c.want_filter);
  }
}

// A flush that brings level 0 to the trigger asks for a compaction of the
// batch's first family, and starts piggyback flushes of due graph families;
// neither happens while the close-time flush runs.
TEST(KvFlushTest, CompactionRequestsAndPiggybackFollowTheTrigger) {
  FlushDb db;
  db.flusher.reset();
  db.open([](FlushEnv& e) { e.level0_file_num_compaction_trigger = 2; });
  db.add_cf(kOrders, "orders");
  db.add_cf(kPeople, "g:people", ColumnFamilyType::Graph);
  auto flush_one = [&](const std::string& key) {
    db.put(kOrders, key, "v");
    auto m = db.freeze(kOrders);
    const MemTablePtr list[] = {m};
    ASSERT_TRUE(db.flusher->flush_kv_memtables(list));
  };
  flush_one("a");
  EXPECT_TRUE(db.compaction_requests.empty());
  flush_one("b");
  EXPECT_EQ(db.compaction_requests, std::vector<ColumnFamilyId>{kOrders});

  db.flusher->close_flush_switch() = true;
  db.put(kPeople, std::string("\x02n1", 3), "row");
  db.due_graph_cfs = {kPeople};
  flush_one("c");
  EXPECT_EQ(db.compaction_requests.size(), 1u);
  EXPECT_TRUE(db.versions->cf_handle(kPeople)->files(0).empty());

  db.flusher->close_flush_switch() = false;
  db.due_graph_cfs = {kPeople};
  flush_one("d");
  EXPECT_EQ(db.versions->cf_handle(kPeople)->files(0).size(), 1u) << "piggyback flush of the due graph family";
  EXPECT_EQ(db.compaction_requests, (std::vector<ColumnFamilyId>{kOrders, kOrders, kPeople}));
}

// A failed key-value flush does not stop the graph groups of the batch; the
// job returns the key-value error.
TEST(KvFlushTest, KvFailureStillFlushesGraphGroups) {
  FlushDb db;
  db.add_cf(kOrders, "orders");
  db.add_cf(kPeople, "g:people", ColumnFamilyType::Graph);
  db.registry->register_config("people", GraphFlushConfig{.dim = 4, .m_max0 = 16});
  db.put(kOrders, "a", "1");
  db.put(kPeople, std::string("\x01n1", 3), "adj");
  auto kv = db.freeze(kOrders);
  auto graph = db.freeze(kPeople);
  db.fs->inject({.op = util::FaultOp::Open, .path_contains = ".sst.tmp"});
  const MemTablePtr batch[] = {kv, graph};
  auto st = db.flusher->run_flush_job(batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, engine::DbErrorKind::Io);
  EXPECT_EQ(db.unflushed(kOrders), 1u);
  EXPECT_EQ(db.unflushed(kPeople), 0u);
  ASSERT_EQ(db.versions->cf_handle(kPeople)->files(0).size(), 1u);
  EXPECT_EQ(db.versions->cf_handle(kPeople)->files(0)[0]->file_type, engine::sst::FileType::GraphSst);
}

TEST(KvFlushTest, SplitKeepsQueueOrderAndGroupsGraphFamilies) {
  FlushDb db;
  db.add_cf(kOrders, "orders");
  db.add_cf(kPeople, "g:people", ColumnFamilyType::Graph);
  db.add_cf(13, "g:places", ColumnFamilyType::Graph);
  auto g1 = db.freeze(kPeople);
  auto k1 = db.freeze(kOrders);
  auto p1 = db.freeze(13);
  auto g2 = db.freeze(kPeople);
  auto k2 = db.freeze(kOrders);
  const MemTablePtr batch[] = {g1, k1, p1, g2, k2};
  SplitBatch split = split_flush_batch(batch, *db.versions);
  EXPECT_EQ(split.kv, (std::vector<MemTablePtr>{k1, k2}));
  ASSERT_EQ(split.graph_groups.size(), 2u);
  EXPECT_EQ(split.graph_groups[0].first, kPeople);
  EXPECT_EQ(split.graph_groups[0].second, (std::vector<MemTablePtr>{g1, g2}));
  EXPECT_EQ(split.graph_groups[1].first, 13u);
  EXPECT_EQ(split.graph_groups[1].second, (std::vector<MemTablePtr>{p1}));
}

}  // namespace
}  // namespace quorvane::db::flush::testing

namespace quorvane::db::flush::testing {
namespace {

// Two flush threads can take jobs out of order. Level-0 reads take the
// highest file number first, so a job for a newer memtable first writes the
// older memtables of its family still waiting, and a job whose memtable was
// already written does nothing.
TEST(KvFlushOrderTest, TablesAreNumberedInMemtableOrder) {
  FlushDb db;
  db.add_cf(kOrders, "orders");
  db.put(kOrders, "k", "old");
  auto older = db.freeze(kOrders);
  db.put(kOrders, "k", "middle");
  auto middle = db.freeze(kOrders);
  db.put(kOrders, "k", "new");
  auto newer = db.freeze(kOrders);

  const MemTablePtr first_job[] = {newer};
  EXPECT_EQ(order_flush_batch(first_job, *db.memtables), (std::vector<MemTablePtr>{older, middle, newer}));
  ASSERT_TRUE(db.flusher->run_flush_job(first_job));
  const MemTablePtr late_job[] = {older};
  EXPECT_TRUE(order_flush_batch(late_job, *db.memtables).empty());
  ASSERT_TRUE(db.flusher->run_flush_job(late_job));

  auto files = db.versions->cf_handle(kOrders)->files(0);
  ASSERT_EQ(files.size(), 3u) << "each memtable written once";
  auto entry = db.versions->cf_handle(kOrders)->get("k");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(*entry);
  EXPECT_EQ((*entry)->value, "new");
  EXPECT_EQ(db.unflushed(kOrders), 0u);
}

}  // namespace
}  // namespace quorvane::db::flush::testing
