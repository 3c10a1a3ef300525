// Graph flush through the database with the real graph table writers: one
// row per key reaches the table, files survive a restart and read back.
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "db/flush/flush_test_util.h"
#include "engine/sst/graph_sst/flush.h"
#include "engine/sst/graph_sst/reader.h"
#include "graph_sst_test_util.h"

namespace quorvane::engine::sst::graph_sst::testing {
namespace {

using engine::ValueType;

std::string adjacency(std::vector<uint64_t> ids) {
  std::string v;
  put32(&v, static_cast<uint32_t>(ids.size()));
  for (uint64_t id : ids) put64(&v, id);
  return v;
}
std::string role_key(uint8_t role, std::string_view payload) { return std::string(1, static_cast<char>(role)) + std::string(payload); }

std::map<uint64_t, std::vector<uint64_t>> hot_lists(util::FileSystem& fs, const std::string& path) {
  auto index = GraphSst::open_v1(fs, path);
  EXPECT_TRUE(index.has_value()) << index.error().to_string();
  std::map<uint64_t, std::vector<uint64_t>> out;
  if (!index) return out;
  auto hot = GraphSst::read_hot_zone(*index);
  EXPECT_TRUE(hot.has_value()) << hot.error().to_string();
  for (auto& e : hot.value_or(std::vector<HotEntry>{})) out[e.node_id] = e.neighbours;
  return out;
}

// Put, overwrite, delete and re-add across three memtables flushed together:
// each key's newest version alone reaches the table, and a key whose newest
// version is a Delete is absent (before, the oldest version won and a
// deleted row came back).
TEST(GraphFlushThroughDbTest, OneRowPerKeyAcrossMemtables) {
  db::flush::testing::FlushDb db;
  constexpr db::ColumnFamilyId kCf = 12;
  const std::string kDir = "cf-000012";
  db.add_cf(kCf, "g:people", engine::ColumnFamilyType::Graph);
  db.registry->register_config("people", {.dim = 2, .m_max0 = 16});
  db.flusher->set_graph_writer(std::make_shared<GraphSstTableWriter>());
  auto adj = [](uint64_t node) { return role_key(1, be64(node)); };

  db.put(kCf, adj(1), adjacency({10}));
  db.put(kCf, adj(2), adjacency({20}));
  db.put(kCf, adj(4), adjacency({40}));
  auto m1 = db.freeze(kCf);
  db.put(kCf, adj(1), adjacency({11}));
  db.put(kCf, adj(2), "", ValueType::Delete);
  db.put(kCf, adj(3), adjacency({30}));
  db.put(kCf, adj(4), "", ValueType::Delete);
  db.put(kCf, adj(4), adjacency({44}));
  auto m2 = db.freeze(kCf);
  db.put(kCf, adj(2), adjacency({22}));
  db.put(kCf, adj(3), "", ValueType::Delete);
  auto m3 = db.freeze(kCf);
  const engine::mem::MemTablePtr list[] = {m1, m2, m3};
  ASSERT_TRUE(db.flusher->flush_graph(list));

  std::vector<std::string> gsst;
  for (const auto& name : db.files_in(kDir)) {
    if (name.ends_with(".gsst")) gsst.push_back(name);
  }
  ASSERT_EQ(gsst.size(), 1u);
  const std::string path = db.paths.sst_dir + "/" + kDir + "/" + gsst[0];
  EXPECT_EQ(hot_lists(*db.fs, path),
            (std::map<uint64_t, std::vector<uint64_t>>{{1, {11}}, {2, {22}}, {4, {44}}}));
}

constexpr db::ColumnFamilyId kSocial = 3;  // "g:social"

class GraphDbTest : public db::testing::DbFixture {
 protected:
  void open_graph(db::GraphFlushConfig config = {.dim = 2, .m_max0 = 16}) {
    open();
    db->install_graph_table_writer(std::make_shared<GraphSstTableWriter>());
    db->register_graph_flush_config("social", config);
  }
  std::map<std::string, std::string> scan(std::string_view prefix) {
    std::map<std::string, std::string> out;
    auto st = db->graph_kv_scan(kSocial, prefix, [&](std::string_view k, std::string_view v) { out[std::string(k)] = v; });
    EXPECT_TRUE(st.has_value()) << st.error().to_string();
    return out;
  }
};

// Graph writes flush to a graph table file, survive a restart and read
// back; a 256-id neighbour list is cut to its 255 smallest ids; deleted
// nodes become the file's tombstones; key-value roles stay readable through
// graph_kv_scan.
TEST_F(GraphDbTest, FlushRestartAndReadBack) {
  open_graph();
  std::vector<uint64_t> wide;
  for (uint64_t i = 0; i < 256; ++i) wide.push_back(1000 - i);
  ASSERT_TRUE(db->put(kSocial, role_key(1, be64(1)), adjacency(wide)));
  ASSERT_TRUE(db->put(kSocial, role_key(1, be64(2)), adjacency({1})));
  ASSERT_TRUE(db->put(kSocial, role_key(2, be64(1)), "vec-1"));
  ASSERT_TRUE(db->put(kSocial, role_key(6, be64(2)), "props-2"));
  ASSERT_TRUE(db->put(kSocial, role_key(6, be64(9)), "props-9"));
  ASSERT_TRUE(db->flush(kSocial));
  ASSERT_TRUE(db->del(kSocial, role_key(6, be64(9))));
  ASSERT_TRUE(db->put(kSocial, role_key(6, be64(2)), "props-2b"));
  ASSERT_TRUE(db->put(kSocial, role_key(1, be64(3)), adjacency({2})));
  ASSERT_TRUE(db->flush(kSocial));

  auto check = [&] {
    auto paths = db->graph_sst_paths(kSocial);
    ASSERT_TRUE(paths.has_value());
    ASSERT_EQ(paths->size(), 2u);
    auto first = hot_lists(*fault, (*paths)[0]);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].size(), 255u);
    EXPECT_EQ(first[1].front(), 745u);
    EXPECT_EQ(first[1].back(), 999u) << "the largest id is the one cut";
    EXPECT_EQ(first[2], std::vector<uint64_t>{1});
    auto second = GraphSst::open_v1(*fault, (*paths)[1]);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->tombstones, std::vector<uint64_t>{9});
    EXPECT_EQ(GraphSst::read_hot_zone(*second).value().size(), 1u);
    EXPECT_TRUE(db->graph_tombstones(kSocial).value().contains(9));
    // The newest version over the key-value tables: props-2 overwritten, 9 deleted.
    EXPECT_EQ(scan(std::string(1, '\x06')),
              (std::map<std::string, std::string>{{role_key(6, be64(2)), "props-2b"}}));
    EXPECT_EQ(scan(std::string(1, '\x02')), (std::map<std::string, std::string>{{role_key(2, be64(1)), "vec-1"}}));
    EXPECT_TRUE(scan(std::string(1, '\x01')).empty()) << "index rows live in the graph tables";
  };
  check();
  open_graph();
  check();
}

// A version-2 family: posting rows flush into the ivf zone.
TEST_F(GraphDbTest, Version2FlushThroughTheDatabase) {
  open_graph({.dim = 2, .pq_num_sub = 3, .version = db::GraphTableVersion::V2});
  ASSERT_TRUE(db->put(kSocial, role_key(1, be32(4) + be64(8)), "abc"));
  ASSERT_TRUE(db->put(kSocial, role_key(1, be32(4) + be64(7)), "xyz"));
  ASSERT_TRUE(db->flush(kSocial));
  open_graph({.dim = 2, .pq_num_sub = 3, .version = db::GraphTableVersion::V2});
  auto paths = db->graph_sst_paths(kSocial).value();
  ASSERT_EQ(paths.size(), 1u);
  auto index = GraphSst::open_v2(*fault, paths[0]);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  using Cluster = std::pair<uint32_t, std::vector<PostingEntry>>;
  EXPECT_EQ(GraphSst::read_ivf_zone(*index, 8).value(), (std::vector<Cluster>{{4, {{7, "xyz"}, {8, "abc"}}}}));
}

}  // namespace
}  // namespace quorvane::engine::sst::graph_sst::testing
