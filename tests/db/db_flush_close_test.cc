// The database's flush operations around shutdown, snapshot restore and
// cluster-chosen ids: the close-time flush, forced flushes, graph truncation,
// pinned creation and the graph compaction coordination, through DbImpl.
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "db/flush/flush_test_util.h"

namespace quorvane::db {
namespace {

using flush::testing::FakeGraphTableWriter;
using testing::DbFixture;

constexpr ColumnFamilyId kDefault = 1;
constexpr ColumnFamilyId kSocial = 3;  // "g:social"

std::string role_key(uint8_t role, std::string_view payload) {
  return std::string(1, static_cast<char>(role)) + std::string(payload);
}
std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return s;
}

class DbFlushCloseTest : public DbFixture {
 protected:
  void TearDown() override {
    unsetenv("QUORVANE_GRAPH_MIN_FLUSH_BYTES");
    DbFixture::TearDown();
  }
  void open_graph() {
    open();
    db->install_graph_table_writer(writer);
    db->register_graph_flush_config("social", {.dim = 2});
  }
  size_t level_files(ColumnFamilyId cf) {
    size_t n = 0;
    auto v = db->durable_versions()->cf_handle(cf);
    for (int level = 0; v && level < engine::version::kNumLevels; ++level) n += v->files(level).size();
    return n;
  }
  std::optional<std::string> graph_get(std::string_view key) {
    auto r = db->graph_kv_point_get(kSocial, key);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : std::nullopt;
  }
  std::shared_ptr<FakeGraphTableWriter> writer = std::make_shared<FakeGraphTableWriter>();
};

// A piggyback flush freezes a graph memtable while writes run: the memtable
// that replaces it must count as younger than every memtable before it, or a
// later flush takes a stale memtable for the newer one and its old row
// shadows the new row in the tables.
TEST_F(DbFlushCloseTest, PiggybackFreezeKeepsMemtablesInAgeOrder) {
  setenv("QUORVANE_GRAPH_MIN_FLUSH_BYTES", "1", 1);
  open_graph();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(db->put(kDefault, fmt::format("w{}", i), "x"));
  ASSERT_TRUE(db->flush(kSocial));  // empty: only starts a new graph memtable

  const std::string k = role_key(2, "k");
  ASSERT_TRUE(db->put(kSocial, role_key(1, "a"), "adj-a"));
  ASSERT_TRUE(db->put(kSocial, k, "old"));
  writer->fail = true;
  ASSERT_TRUE(db->put(kDefault, "z", "1"));
  ASSERT_TRUE(db->flush(kDefault));  // takes the due graph family along; its flush fails
  writer->fail = false;
  EXPECT_EQ(db->memtables().cf_memtables(kSocial)->frozen.size(), 1u) << "the failed piggyback keeps its rows";

  ASSERT_TRUE(db->put(kSocial, k, "new"));
  ASSERT_TRUE(db->flush(kSocial));
  ASSERT_TRUE(db->flush(kSocial));
  auto waiting = db->memtables().cf_memtables(kSocial);
  EXPECT_TRUE(waiting->frozen.empty());
  EXPECT_TRUE(waiting->flushing.empty());
  EXPECT_EQ(graph_get(k), "new");
  EXPECT_EQ(graph_get(role_key(2, "missing")), std::nullopt);

  open();  // from tables alone
  EXPECT_EQ(graph_get(k), "new");
}

// Close flushes the active memtable of every family with rows, graph
// families through the graph flush; a family with only frozen memtables is
// not flushed, and its rows come back from the log at the next open.
TEST_F(DbFlushCloseTest, CloseFlushesActiveMemtablesAndLosesNothing) {
  open_graph();
  ASSERT_TRUE(db->put(kDefault, "frozen", "1"));
  const uint64_t seq = db->latest_sequence() + 1;
  ASSERT_TRUE(db->memtables().freeze_active(kDefault, seq, db->wal()->current_log()));
  ASSERT_TRUE(db->put(2, "m", "x"));
  ASSERT_TRUE(db->put(kSocial, role_key(1, "a"), "adj-a"));
  ASSERT_TRUE(db->put(kSocial, role_key(2, "k"), "v"));

  db->flush_before_close();
  EXPECT_TRUE(db->is_closed());
  EXPECT_EQ(level_files(kDefault), 0u) << "only frozen memtables: left to the log";
  EXPECT_EQ(level_files(2), 1u);
  EXPECT_EQ(db->graph_sst_paths(kSocial).value().size(), 1u);
  EXPECT_EQ(writer->calls().size(), 1u);

  // A second call does nothing at all.
  const size_t before = writer->calls().size();
  db->flush_before_close();
  EXPECT_EQ(writer->calls().size(), before);

  open();
  EXPECT_EQ(get(kDefault, "frozen"), "1");
  EXPECT_EQ(get(2, "m"), "x");
  EXPECT_EQ(graph_get(role_key(2, "k")), "v");
}

// A flush failure at close is logged and ends the visit, but the database
// still closes and the log keeps every row.
TEST_F(DbFlushCloseTest, CloseAfterAFailedFlushStillClosesAndKeepsTheRows) {
  open_graph();
  ASSERT_TRUE(db->put(kDefault, "a", "1"));
  ASSERT_TRUE(db->put(2, "b", "2"));
  fault->inject({.op = util::FaultOp::Open, .path_contains = ".sst", .times = util::kForever});
  db->flush_before_close();
  EXPECT_TRUE(db->is_closed());
  EXPECT_EQ(level_files(kDefault), 0u);
  EXPECT_EQ(level_files(2), 0u) << "the visit ended at the first failure";
  fault->clear_faults();
  open();
  EXPECT_EQ(get(kDefault, "a"), "1");
  EXPECT_EQ(get(2, "b"), "2");
}

TEST_F(DbFlushCloseTest, ForceFlushSkipsDroppedFamiliesAndStopsAtOtherFailures) {
  open();
  ASSERT_TRUE(db->put(kDefault, "a", "1"));
  ASSERT_TRUE(db->put(2, "b", "2"));
  ASSERT_TRUE(db->drop_column_family(2));
  const std::vector<ColumnFamilyId> dropped_then_live{2, kDefault, 77};
  ASSERT_TRUE(db->force_flush_cfs(dropped_then_live));
  EXPECT_EQ(level_files(kDefault), 1u);
  EXPECT_TRUE(db->force_flush_cfs({}).has_value());

  ASSERT_TRUE(db->put(kDefault, "c", "3"));
  fault->inject({.op = util::FaultOp::Open, .path_contains = ".sst"});
  auto st = db->force_flush_cfs(std::vector<ColumnFamilyId>{kDefault});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, DbErrorKind::Io);
  EXPECT_EQ(level_files(kDefault), 1u);
}

// Truncation before a snapshot restore: every table leaves the version in one
// edit, the delete source is empty, the files go to delayed deletion, and a
// reopen sees the family empty.
TEST_F(DbFlushCloseTest, TruncateGraphFamilyRemovesEveryTableAndTheTombstones) {
  open_graph();
  ASSERT_TRUE(db->put(kSocial, role_key(1, "a"), "adj-a"));
  ASSERT_TRUE(db->put(kSocial, role_key(2, "k"), "v"));
  ASSERT_TRUE(db->del(kSocial, role_key(6, be64(42))));
  ASSERT_TRUE(db->flush(kSocial));
  ASSERT_TRUE(db->put(kSocial, role_key(1, "b"), "adj-b"));
  ASSERT_TRUE(db->flush(kSocial));
  ASSERT_TRUE(db->put(kSocial, role_key(2, "unflushed"), "u"));  // flushed by the truncation first
  ASSERT_EQ(db->graph_tombstones(kSocial).value(), (std::unordered_set<uint64_t>{42}));
  const size_t files = level_files(kSocial);
  ASSERT_EQ(files, 3u) << "one key-value table and two graph tables";
  const size_t queued = db->pending_unlink().queued();

  ASSERT_TRUE(db->truncate_graph_cf(kSocial));
  EXPECT_EQ(level_files(kSocial), 0u);
  EXPECT_TRUE(db->graph_sst_paths(kSocial).value().empty());
  EXPECT_TRUE(db->graph_tombstones(kSocial).value().empty());
  EXPECT_EQ(graph_get(role_key(2, "k")), std::nullopt);
  EXPECT_EQ(graph_get(role_key(2, "unflushed")), std::nullopt);
  EXPECT_EQ(db->pending_unlink().queued(), queued + files + 1) << "and the table of the truncation's own flush";
  EXPECT_EQ(db->cf_by_id(kSocial)->level0_file_count(), 0u);

  open();
  EXPECT_EQ(level_files(kSocial), 0u);
  EXPECT_TRUE(db->graph_tombstones(kSocial).value().empty());
  EXPECT_EQ(graph_get(role_key(2, "k")), std::nullopt);

  auto unknown = db->truncate_graph_cf(99);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, DbErrorKind::UnknownColumnFamily);
}

TEST_F(DbFlushCloseTest, PinnedCreationAtAClusterChosenId) {
  open();
  ASSERT_TRUE(db->create_id_pinned_column_family(300, "customers", nullptr, ColumnFamilyType::User));
  auto clash = db->create_id_pinned_column_family(300, "orders", nullptr, ColumnFamilyType::User);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind, DbErrorKind::InvalidArgument);
  EXPECT_EQ(clash.error().message, "cannot create column family 'orders' at id 300: that id already holds 'customers'");

  ASSERT_TRUE(db->create_id_pinned_column_family(301, "orders", nullptr, ColumnFamilyType::User));
  ASSERT_TRUE(db->create_id_pinned_column_family(302, "orders", nullptr, ColumnFamilyType::User));
  EXPECT_EQ(db->cf_by_id(302), nullptr) << "the name lives at 301 already";
  ASSERT_TRUE(db->create_id_pinned_column_family(301, "orders", nullptr, ColumnFamilyType::User));

  ASSERT_TRUE(db->put(301, "o", "1"));
  open();
  EXPECT_EQ(db->column_family_id("orders"), 301u);
  EXPECT_EQ(db->column_family_id("customers"), 300u);
  EXPECT_EQ(get(301, "o"), "1");
}

TEST_F(DbFlushCloseTest, GraphCompactionCoordination) {
  open();
  EXPECT_EQ(db->graph_compaction_context(kSocial), std::nullopt) << "nothing registered yet";
  const GraphFlushConfig config{.dim = 8, .m_max0 = 24};
  db->register_graph_flush_config("social", config);
  db->register_graph_flush_config(std::string("social\x1f") + "3", {.dim = 4});
  EXPECT_EQ(db->graph_flush_config_by_name("social"), config);
  EXPECT_EQ(db->graph_flush_config_by_name(std::string("social\x1f") + "3")->dim, 4u);
  EXPECT_EQ(db->graph_flush_config_by_name("other"), std::nullopt);

  auto ctx = db->graph_compaction_context(kSocial);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->table_dir, db->paths().sst_dir + "/cf-000003");
  EXPECT_EQ(ctx->config, config);
  EXPECT_EQ(db->graph_compaction_context(kDefault), std::nullopt) << "key-value family";
  EXPECT_EQ(db->graph_compaction_context(99), std::nullopt) << "unknown family";

  EXPECT_FALSE(db->graph_rebalance_in_progress(kSocial));
  db->set_graph_rebalance_in_progress(kSocial, true);
  EXPECT_TRUE(db->graph_rebalance_in_progress(kSocial));
  db->set_graph_rebalance_in_progress(kSocial, false);
  EXPECT_FALSE(db->graph_rebalance_in_progress(kSocial));

  // Pinned at the stop trigger with pickable files: the third frozen scan
  // escalates and starts the count again.
  unsetenv("QUORVANE_GRAPH_FROZEN_L0_ESCALATE_TICKS");
  const flush::GraphPickBreakdown pickable{.total_gsst = 4, .pickable = 2};
  std::vector<uint32_t> ticks;
  std::vector<flush::FrozenL0Action> actions;
  for (int scan = 0; scan < 4; ++scan) {
    auto out = db->note_frozen_graph_l0(kSocial, 4, 4, pickable, "tick");
    ticks.push_back(out.ticks);
    actions.push_back(out.action);
  }
  using A = flush::FrozenL0Action;
  EXPECT_EQ(ticks, (std::vector<uint32_t>{1, 2, 3, 1}));
  EXPECT_EQ(actions, (std::vector<A>{A::Counted, A::Counted, A::ClearedPickable, A::Counted}));
  db->clear_frozen_graph_l0(kSocial);
  EXPECT_EQ(db->note_frozen_graph_l0(kSocial, 4, 4, pickable, "tick").ticks, 1u) << "cleared by a plan";
}

}  // namespace
}  // namespace quorvane::db
