// What the graph engine registers with an open database (writer settings per
// index group, piggyback-flush hooks, the graph table writer) reaching the
// database's graph flushes.
#include <cstdlib>
#include <set>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "db/flush/flush_test_util.h"

namespace quorvane::db {
namespace {

using flush::GraphTableVersion;
using flush::testing::FakeGraphTableWriter;
using testing::DbFixture;

constexpr ColumnFamilyId kSocial = 3;  // "g:social"

// Role 1 rows are adjacency rows: they go to the graph table writer, bucket 0.
std::string role_key(uint8_t role, std::string_view payload) {
  return std::string(1, static_cast<char>(role)) + std::string(payload);
}

class DbGraphRegistryTest : public DbFixture {
 protected:
  void TearDown() override {
    unsetenv("QUORVANE_GRAPH_MIN_FLUSH_BYTES");
    unsetenv("QUORVANE_GRAPH_SUBCOMPACTIONS");
    DbFixture::TearDown();
  }
  std::shared_ptr<FakeGraphTableWriter> writer = std::make_shared<FakeGraphTableWriter>();
};

TEST_F(DbGraphRegistryTest, FlushUsesTheSettingsRegisteredLast) {
  open();
  db->install_graph_table_writer(writer);
  ASSERT_TRUE(db->put(kSocial, role_key(1, "a"), "adj-a"));

  // Nothing registered: the flush refuses before writing anything.
  EXPECT_EQ(db->graph_flush_config_for_cf(kSocial), std::nullopt);
  auto refused = db->flush(kSocial);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, DbErrorKind::InvalidArgument);
  EXPECT_EQ(refused.error().message, "no graph flush config registered for group 'social'");
  EXPECT_TRUE(writer->calls().empty());

  db->register_graph_flush_config("social", {.dim = 4});
  const GraphFlushConfig second{.dim = 8, .m_max0 = 32, .version = GraphTableVersion::V2};
  db->register_graph_flush_config("social", second);
  EXPECT_EQ(db->graph_flush_config_for_cf(kSocial), second);
  EXPECT_EQ(db->graph_flush_config_for_cf(1), std::nullopt) << "not a graph family";
  EXPECT_EQ(db->graph_flush_config_for_cf(99), std::nullopt) << "unknown family";

  ASSERT_TRUE(db->flush(kSocial));
  auto calls = writer->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].version, GraphTableVersion::V2);
  EXPECT_EQ(calls[0].config, second);
  EXPECT_EQ(calls[0].buckets, (flush::RoleBuckets{{0, {{"a", "adj-a"}}}}));
  EXPECT_EQ(db->graph_sst_paths(kSocial).value().size(), 1u);
}

TEST_F(DbGraphRegistryTest, WithoutAWriterAGraphFlushFailsAndKeepsItsRows) {
  open();
  db->register_graph_flush_config("social", {.dim = 2});
  ASSERT_TRUE(db->put(kSocial, role_key(1, "a"), "adj-a"));
  auto st = db->flush(kSocial);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, DbErrorKind::Unavailable);
  EXPECT_TRUE(db->graph_sst_paths(kSocial).value().empty());

  // Installed later, the next flush writes the rows still held in memory.
  db->install_graph_table_writer(writer);
  ASSERT_TRUE(db->flush(kSocial));
  ASSERT_EQ(writer->calls().size(), 1u);
  EXPECT_EQ(writer->calls()[0].buckets, (flush::RoleBuckets{{0, {{"a", "adj-a"}}}}));
}

// A key-value flush takes due graph families along (piggyback); only the
// hooks registered last for the graph run around it, with one token.
TEST_F(DbGraphRegistryTest, PiggybackFlushRunsTheHooksRegisteredLast) {
  setenv("QUORVANE_GRAPH_MIN_FLUSH_BYTES", "1", 1);
  open();
  db->install_graph_table_writer(writer);
  db->register_graph_flush_config("social", {.dim = 2});
  std::vector<std::string> events;
  db->register_graph_hooks(
      "social", [&](ColumnFamilyId) { events.push_back("first before"); return uint64_t{1}; },
      [&](ColumnFamilyId, uint64_t) { events.push_back("first after"); });
  db->register_graph_hooks(
      "social",
      [&](ColumnFamilyId cf) {
        events.push_back("before cf=" + std::to_string(cf));
        return uint64_t{77};
      },
      [&](ColumnFamilyId cf, uint64_t token) {
        events.push_back("after cf=" + std::to_string(cf) + " token=" + std::to_string(token));
      });

  ASSERT_TRUE(db->put(kSocial, role_key(1, "a"), "adj-a"));
  ASSERT_TRUE(db->put(1, "k", "v"));
  ASSERT_TRUE(db->flush(1));

  EXPECT_EQ(events, (std::vector<std::string>{"before cf=3", "after cf=3 token=77"}));
  EXPECT_EQ(writer->calls().size(), 1u);
  EXPECT_EQ(db->graph_sst_paths(kSocial).value().size(), 1u);
}

std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return s;
}
// Node tombstone row (role 6) of shared sub-index `sub`.
std::string sub_tombstone_key(uint32_t sub, uint64_t node) {
  std::string k = "\xFE" + be64(sub).substr(4);
  k.push_back(6);
  return k + be64(node);
}

// Deleted node ids land in the family's delete source tagged by index group:
// 0 for the main group, sub-index + 1 for a shared sub-index. Graph table
// files are listed by ascending file number.
TEST_F(DbGraphRegistryTest, TombstonesAndGraphTablesAfterFlushes) {
  open();
  db->install_graph_table_writer(writer);
  db->register_graph_flush_config("social", {.dim = 2});
  ASSERT_TRUE(db->del(kSocial, role_key(6, be64(10))));
  ASSERT_TRUE(db->del(kSocial, sub_tombstone_key(0, 20)));
  ASSERT_TRUE(db->del(kSocial, sub_tombstone_key(2, 30)));
  ASSERT_TRUE(db->put(kSocial, role_key(1, "a"), "adj-a"));
  ASSERT_TRUE(db->flush(kSocial));
  ASSERT_TRUE(db->del(kSocial, role_key(6, be64(11))));
  ASSERT_TRUE(db->put(kSocial, role_key(1, "b"), "adj-b"));
  ASSERT_TRUE(db->flush(kSocial));

  using Ids = std::unordered_set<uint64_t>;
  EXPECT_EQ(db->graph_tombstones(kSocial).value(), (Ids{10, 11}));
  EXPECT_EQ(db->graph_tombstones_for_partition(kSocial, 0).value(), (Ids{20}));
  EXPECT_EQ(db->graph_tombstones_for_partition(kSocial, 2).value(), (Ids{30}));
  EXPECT_EQ(db->graph_tombstones_for_partition(kSocial, 1).value(), Ids{});
  EXPECT_EQ(db->graph_tombstones(99).value(), Ids{}) << "unknown family";

  auto list = db->graph_sst_file_list(kSocial).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_LT(list[0].second->file_number, list[1].second->file_number);
  for (const auto& [path, meta] : list) {
    EXPECT_EQ(meta->file_type, engine::sst::FileType::GraphSst);
    EXPECT_TRUE(path.ends_with(fmt::format("/cf-000003/{:06}.gsst", meta->file_number))) << path;
  }
  auto paths = db->graph_sst_paths(kSocial).value();
  EXPECT_EQ(paths, (std::vector<std::string>{list[0].first, list[1].first}));
  EXPECT_TRUE(db->graph_sst_file_list(1).value().empty()) << "key-value tables are not graph tables";
  EXPECT_TRUE(db->graph_sst_file_list(99).value().empty());
}

TEST(GraphSubcompactions, SettingTable) {
  const struct {
    const char* value;  // nullptr: unset
    uint64_t want;
  } cases[] = {{nullptr, 1}, {"", 1}, {"0", 1}, {"abc", 1}, {"1", 1}, {"5", 5}, {"8", 8}, {"12", 8}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("QUORVANE_GRAPH_SUBCOMPACTIONS", c.value, 1);
    } else {
      unsetenv("QUORVANE_GRAPH_SUBCOMPACTIONS");
    }
    EXPECT_EQ(graph_subcompactions_from_env(), c.want) << (c.value ? c.value : "unset");
  }
  unsetenv("QUORVANE_GRAPH_SUBCOMPACTIONS");
}

// A graph compaction's context: reserved output numbers, then the job's own,
// all fresh; the graph tables of the requested partition only.
TEST_F(DbGraphRegistryTest, CompactionJobContextReservesNumbersAndPicksThePartitionsTables) {
  setenv("QUORVANE_GRAPH_SUBCOMPACTIONS", "3", 1);
  open();
  db->install_graph_table_writer(writer);
  db->register_graph_flush_config("social", {.dim = 2});
  db->register_graph_flush_config(flush::sub_index_config_name("social", 2), {.dim = 2});
  std::string sub_key = "\xFE" + be64(2).substr(4);
  sub_key.push_back(1);
  sub_key += "s";
  ASSERT_TRUE(db->put(kSocial, role_key(1, "a"), "adj-a"));
  ASSERT_TRUE(db->put(kSocial, sub_key, "adj-s"));
  ASSERT_TRUE(db->flush(kSocial));
  auto list = db->graph_sst_file_list(kSocial).value();
  ASSERT_EQ(list.size(), 2u);
  const uint64_t main_file = list[0].second->graph_sub ? list[1].second->file_number : list[0].second->file_number;
  const uint64_t sub_file = list[0].second->graph_sub ? list[0].second->file_number : list[1].second->file_number;

  engine::background::CompactionRequest request{kSocial, std::string("a"), std::nullopt};
  auto ctx = db->graph_compaction_job_context(kSocial, std::nullopt, request);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().to_string();
  EXPECT_EQ(ctx->table_dir, options.path + "/sst");
  EXPECT_EQ(ctx->cf_dir, options.path + "/sst/cf-000003");
  ASSERT_EQ(ctx->reserved_outputs.size(), 3u);
  EXPECT_GT(ctx->reserved_outputs[0], std::max(main_file, sub_file));
  EXPECT_EQ(ctx->reserved_outputs[1], ctx->reserved_outputs[0] + 1);
  EXPECT_EQ(ctx->reserved_outputs[2], ctx->reserved_outputs[1] + 1);
  EXPECT_EQ(ctx->job_file_number, ctx->reserved_outputs[2] + 1);
  EXPECT_EQ(ctx->live_graph_files, (std::set<uint64_t>{main_file}));
  EXPECT_EQ(ctx->request.begin, std::optional<std::string>("a"));
  EXPECT_EQ(ctx->cf_id, kSocial);
  EXPECT_EQ(ctx->sequence, db->latest_sequence());
  EXPECT_EQ(ctx->db.lock(), db);

  auto sub = db->graph_compaction_job_context(kSocial, 2, request);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->live_graph_files, (std::set<uint64_t>{sub_file}));
  EXPECT_GT(sub->reserved_outputs[0], ctx->job_file_number) << "numbers are never handed out twice";
  EXPECT_TRUE(db->graph_compaction_job_context(kSocial, 7, request)->live_graph_files.empty());

  auto unknown = db->graph_compaction_job_context(99, std::nullopt, request);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, DbErrorKind::UnknownColumnFamily);
}

}  // namespace
}  // namespace quorvane::db
