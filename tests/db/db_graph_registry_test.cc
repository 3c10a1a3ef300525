// What the graph engine registers with an open database (writer settings per
// index group, piggyback-flush hooks, the graph table writer) reaching the
// database's graph flushes.
#include <cstdlib>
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

}  // namespace
}  // namespace quorvane::db
