// Reads of the database through memtables and table files together.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_test_util.h"
#include "engine/version/version_set.h"
#include "table_test_util.h"
#include "util/coding.h"

namespace quorvane::db {
namespace {

using engine::ValueType;
using testing::Entries;
using testing::TableHarness;

std::string ik(std::string_view k, uint64_t seq, ValueType t = ValueType::Put) {
  return engine::make_internal_key(k, seq, t);
}
std::string with_expiry(uint64_t expire_at, std::string_view v) {
  std::string out;
  util::put_fixed64(&out, expire_at);
  out.append(v);
  return out;
}

class DbTableReadTest : public testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    open();
    tables = std::make_unique<TableHarness>(util::default_file_system(), root + "/tables");
    db->set_table_source(tables->source);
  }
  void TearDown() override {
    tables.reset();
    DbFixture::TearDown();
  }
  std::vector<std::pair<std::string, std::string>> all(ColumnFamilyId cf, std::optional<uint64_t> snap = {}) {
    auto it = db->new_iterator(cf, snap);
    EXPECT_TRUE(it) << it.error().to_string();
    std::vector<std::pair<std::string, std::string>> out;
    for ((*it)->seek_to_first(); (*it)->valid(); (*it)->next()) out.emplace_back((*it)->key(), (*it)->value());
    EXPECT_TRUE((*it)->status());
    return out;
  }
  // Raises the database's sequences past what hand-built tables use.
  void reserve_sequences(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) db->version_set().take_and_publish_one();
  }

  std::unique_ptr<TableHarness> tables;
};

TEST_F(DbTableReadTest, PointReadsSeeMemtablesOverTables) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->put(1, fmt::format("k{:02}", i), fmt::format("t{}", i)));
  tables->flush(*db, 1);
  ASSERT_TRUE(db->put(1, "k03", "mem"));
  ASSERT_TRUE(db->del(1, "k04"));
  tables->flush(*db, 1);  // the delete now lies in a newer table than the put
  ASSERT_TRUE(db->put(1, "k05", "newest"));

  EXPECT_EQ(get(1, "k00"), "t0");     // only in the oldest table
  EXPECT_EQ(get(1, "k03"), "mem");    // newer table wins
  EXPECT_EQ(get(1, "k04"), std::nullopt);
  EXPECT_EQ(get(1, "k05"), "newest");  // memtable wins
  EXPECT_EQ(get(1, "zz"), std::nullopt);
  auto many = db->multi_get(1, std::vector<std::string>{"k01", "k04", "k05", "nope"});
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, (std::vector<std::optional<std::string>>{"t1", std::nullopt, "newest", std::nullopt}));
  EXPECT_EQ(all(1).size(), 19u);

  // The same after merging every table into level 1.
  tables->compact_all(1);
  EXPECT_EQ(tables->version(1)->files(0).size(), 0u);
  EXPECT_EQ(get(1, "k00"), "t0");
  EXPECT_EQ(get(1, "k03"), "mem");
  EXPECT_EQ(get(1, "k04"), std::nullopt);
  EXPECT_EQ(all(1).size(), 19u);
}

TEST_F(DbTableReadTest, SnapshotsReadOlderVersionsFromTables) {
  ASSERT_TRUE(db->put(1, "k", "v1"));
  const uint64_t s1 = db->snapshot();
  ASSERT_TRUE(db->put(1, "k", "v2"));
  ASSERT_TRUE(db->put(1, "new", "x"));
  tables->flush(*db, 1);
  ASSERT_TRUE(db->del(1, "k"));
  tables->flush(*db, 1);
  EXPECT_EQ(get(1, "k"), std::nullopt);
  EXPECT_EQ(*db->get_at_seq(1, "k", s1), "v1");
  EXPECT_EQ(all(1, s1), (std::vector<std::pair<std::string, std::string>>{{"k", "v1"}}));
  EXPECT_EQ(all(1), (std::vector<std::pair<std::string, std::string>>{{"new", "x"}}));
  auto with_seq = db->get_with_seq(1, "k");
  ASSERT_TRUE(with_seq);
  EXPECT_EQ(with_seq->first, std::nullopt);
  EXPECT_EQ(with_seq->second, s1 + 4);  // the delete (after a memtable switch took one), found in a table
  db->release_snapshot(s1);
}

TEST_F(DbTableReadTest, MergeOperandsFoldAcrossMemtablesAndTables) {
  ASSERT_TRUE(db->put(2, "m", "base"));
  ASSERT_TRUE(db->merge(2, "m", "1"));
  tables->flush(*db, 2);
  ASSERT_TRUE(db->merge(2, "m", "2"));
  tables->flush(*db, 2);
  ASSERT_TRUE(db->merge(2, "m", "3"));
  EXPECT_EQ(get(2, "m"), "base123");
  EXPECT_EQ(all(2), (std::vector<std::pair<std::string, std::string>>{{"m", "base123"}}));
  tables->compact_all(2);
  EXPECT_EQ(get(2, "m"), "base123");
  // Operands only, in tables: folded by partial merge.
  ASSERT_TRUE(db->merge(2, "o", "a"));
  tables->flush(*db, 2);
  ASSERT_TRUE(db->merge(2, "o", "b"));
  tables->flush(*db, 2);
  EXPECT_EQ(get(2, "o"), "ab");
}

TEST_F(DbTableReadTest, ExpiryIsJudgedOnTableValues) {
  ASSERT_TRUE(db->put(1, "gone", "older"));
  ASSERT_TRUE(db->put_with_ttl(1, "gone", "x", 1));  // long expired: hides the older put
  ASSERT_TRUE(db->put_with_ttl(1, "live", "y", UINT64_MAX));
  tables->flush(*db, 1);
  EXPECT_EQ(get(1, "gone"), std::nullopt);
  EXPECT_EQ(get(1, "live"), "y");
  auto e = db->get_with_expiry(1, "live");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (std::optional<std::pair<std::string, uint64_t>>{{"y", 0}}));  // key-value families report 0
  EXPECT_EQ(all(1), (std::vector<std::pair<std::string, std::string>>{{"live", "y"}}));
  ASSERT_TRUE(db->put(1, "gone", "back"));
  tables->flush(*db, 1);
  EXPECT_EQ(get(1, "gone"), "back");
  EXPECT_EQ(all(1), (std::vector<std::pair<std::string, std::string>>{{"gone", "back"}, {"live", "y"}}));
}

TEST_F(DbTableReadTest, SstLatestSeqLooksOnlyAtTables) {
  reserve_sequences(20);
  tables->add_table(1, 1, {{ik("k", 5), "v"}});
  tables->add_table(1, 0, {{ik("k", 9, ValueType::Delete), ""}, {ik("l", 8), "l"}});
  ASSERT_TRUE(db->put(1, "memonly", "x"));
  struct Case {
    std::string key;
    std::optional<uint64_t> expect;
  } cases[] = {{"k", 9}, {"l", 8}, {"memonly", std::nullopt}, {"absent", std::nullopt}};
  for (const auto& tc : cases) {
    auto r = db->sst_latest_seq(1, tc.key);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, tc.expect) << tc.key;
  }
  EXPECT_EQ(db->sst_latest_seq(99, "k").error().kind, DbErrorKind::UnknownColumnFamily);
}

TEST_F(DbTableReadTest, GraphKeyValueReadsUseTablesOnly) {
  reserve_sequences(20);
  tables->add_table(3, 1, {{ik("a", 2), "old-a"}, {ik("c", 2, ValueType::PutWithTTL), with_expiry(1, "c")}});
  tables->add_table(3, 0, {{ik("b", 4), "b"}});
  tables->add_table(3, 0, {{ik("a", 6, ValueType::Delete), ""}});
  ASSERT_TRUE(db->put(3, "d", "memtable only"));
  auto many = db->graph_kv_multi_get(3, std::vector<std::string>{"a", "b", "c", "d"});
  ASSERT_TRUE(many) << many.error().to_string();
  // The newest file holding a key decides; stored values keep their prefix
  // and expiry is not judged; memtables are not consulted.
  EXPECT_EQ(*many, (std::vector<std::optional<std::string>>{std::nullopt, "b", with_expiry(1, "c"), std::nullopt}));
  EXPECT_EQ(*db->graph_kv_point_get(3, "b"), "b");
  EXPECT_EQ(*db->graph_kv_point_get(3, "a"), std::nullopt);
  EXPECT_EQ(db->graph_kv_multi_get(3, std::vector<std::string>{}).value().size(), 0u);
  EXPECT_EQ(db->graph_kv_multi_get(99, std::vector<std::string>{"a"}).value(),
            (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(DbTableReadTest, GraphTablesAreIgnoredByKeyValueReads) {
  reserve_sequences(20);
  tables->add_table(1, 0, {{ik("a", 3), "kv"}});
  tables->add_table(1, 0, {{ik("a", 7), "graph"}, {ik("b", 6), "graph"}}, engine::sst::FileType::GraphSst);
  EXPECT_EQ(all(1), (std::vector<std::pair<std::string, std::string>>{{"a", "kv"}}));
  EXPECT_EQ(*db->sst_latest_seq(1, "a"), 3u);
}

TEST_F(DbTableReadTest, MissingTableFailsReadsInsteadOfSkippingIt) {
  ASSERT_TRUE(db->put(1, "a", "1"));
  tables->flush(*db, 1);
  const uint64_t number = tables->version(1)->files(0).front()->file_number;
  std::filesystem::remove(tables->path(number));
  auto it = db->new_iterator(1, std::nullopt);
  ASSERT_FALSE(it);
  EXPECT_EQ(it.error().kind, DbErrorKind::Io);
  EXPECT_TRUE(it.error().to_string().starts_with(
      fmt::format("IO error: scan aborted: SST file {} in the live version failed to open (", number)))
      << it.error().to_string();
  EXPECT_TRUE(it.error().to_string().ends_with(
      "); skipping it would resurrect deleted keys or return stale values"));
  auto page = db->scan(1, "", "", 10, db->latest_sequence());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().to_string(), it.error().to_string());
  EXPECT_FALSE(db->get(1, "a"));
}

TEST_F(DbTableReadTest, DamagedBlockSurfacesAsAnError) {
  auto small = std::make_unique<TableHarness>(util::default_file_system(), root + "/small", 128);
  db->set_table_source(small->source);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(db->put(1, fmt::format("k{:03}", i), std::string(40, 'v')));
  small->flush(*db, 1);
  const uint64_t number = small->version(1)->files(0).front()->file_number;
  {
    // Damage a byte in the middle of the data blocks.
    std::fstream f(small->path(number), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2000);
    f.put('\x55');
  }
  auto it = db->new_iterator(1, std::nullopt);
  ASSERT_TRUE(it);
  size_t seen = 0;
  for ((*it)->seek_to_first(); (*it)->valid(); (*it)->next()) ++seen;
  EXPECT_LT(seen, 100u);
  auto st = (*it)->status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, DbErrorKind::Corruption);
  auto page = db->scan(1, "k", "", 1000, db->latest_sequence());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, DbErrorKind::Corruption);
  auto removed = db->delete_by_prefix(1, "k");
  ASSERT_FALSE(removed);
  EXPECT_EQ(get(1, "k000"), std::string(40, 'v'));  // nothing was deleted
}

TEST_F(DbTableReadTest, TablesInstalledThroughTheVersionSet) {
  engine::version::DbPaths paths = engine::version::DbPaths::for_directory(root + "/vs");
  auto fs = util::default_file_system();
  ASSERT_TRUE(fs->create_dirs(paths.sst_dir));
  auto cache = std::make_shared<engine::sst::TableCache>(fs, paths.sst_dir,
                                                         std::make_shared<engine::sst::BlockCache>(1 << 20, 4),
                                                         engine::sst::BloomFilterPolicy::default_policy(), 16);
  auto vs = engine::version::VersionSet::recover(fs, paths, cache);
  ASSERT_TRUE(vs) << vs.error().to_string();
  TableHarness files(fs, paths.sst_dir);
  files.next_file = (*vs)->new_file_number();
  reserve_sequences(10);
  files.add_table(1, 0, {{ik("a", 4), "from-manifest"}, {ik("b", 3), "b"}});
  engine::version::VersionEdit edit;
  edit.cf_id = 1;
  edit.add_files.emplace_back(0, *files.version(1)->files(0).front());
  ASSERT_TRUE((*vs)->log_and_apply({edit}, true));
  db->set_table_source(std::make_shared<VersionSetTableSource>(*vs));
  ASSERT_TRUE(db->del(1, "b"));
  EXPECT_EQ(get(1, "a"), "from-manifest");
  EXPECT_EQ(get(1, "b"), std::nullopt);
  EXPECT_EQ(all(1), (std::vector<std::pair<std::string, std::string>>{{"a", "from-manifest"}}));
}

}  // namespace
}  // namespace quorvane::db
