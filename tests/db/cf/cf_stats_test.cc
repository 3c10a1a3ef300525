#include "db/cf/cf_stats.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/cf/delete_source_paths.h"
#include "db/cf/scratch_dir.h"
#include "engine/shard/vlog.h"
#include "engine/version/version.h"
#include "engine/version/version_edit.h"

namespace quorvane::db::cf {
namespace {

using engine::ColumnFamilyType;
using engine::mem::CfMemTables;
using engine::mem::CfTable;
using engine::mem::MemTable;
using engine::shard::Vlog;
using engine::shard::VlogRegistry;
using engine::version::ColumnFamilyPtr;
using engine::version::Version;
using engine::version::VersionEdit;
using testing::ScratchDir;
namespace stdfs = std::filesystem;

// A family whose current version holds the given (level, number, size,
// entries, graph?) files.
struct TableShape {
  uint8_t level;
  uint64_t number;
  uint64_t size;
  uint64_t entries;
  bool graph;
};

void install(const ColumnFamilyPtr& cf, const std::vector<TableShape>& files) {
  VersionEdit edit;
  edit.cf_id = cf->id;
  for (const auto& f : files) {
    edit.add_file(f.level, f.number, f.size, f.entries, "a", "z");
    if (f.graph) edit.add_files.back().second.file_type = engine::sst::FileType::GraphSst;
  }
  cf->install(Version::apply(*cf->current(), edit));
}

ColumnFamilyPtr family(engine::ColumnFamilyId id, ColumnFamilyType type, std::string name) {
  auto cf = engine::version::open_column_family(id, type, std::move(name), nullptr, nullptr);
  return cf;
}

void write_file(const std::string& path, size_t bytes) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path) << std::string(bytes, 'x');
}

TEST(CfScanStatsTest, CountsMemtablesTablesAndValueLogs) {
  ScratchDir dir;
  VlogRegistry registry;
  auto user = family(1, ColumnFamilyType::User, "cf_user");
  auto graph = family(42, ColumnFamilyType::Graph, "g:people");
  ASSERT_EQ(graph->directory(), "cf-000042");
  install(user, {{0, 5, 100, 10, false}, {1, 6, 200, 20, false}, {2, 7, 50, 3, true}});

  auto active = std::make_shared<MemTable>(1, 0);
  active->skiplist().add_charge(100, 1);
  auto frozen = std::make_shared<MemTable>(1, 0);
  frozen->skiplist().add_charge(30, 2);
  ASSERT_GT(active->approximate_bytes(), 0u);
  auto tables = std::make_shared<CfMemTables>();
  tables->active = active;
  tables->frozen.push_back(frozen);
  tables->flushing.push_back(frozen);
  CfTable memtables{{1, tables}};

  // Graph value logs: partition directory "0" closed (two files, one of
  // them inside a sub-directory that does not count), "+7" closed, "tmp"
  // ignored.
  const std::string vlog_root = dir.path + "/cf-000042/vlog";
  write_file(vlog_root + "/0/000001.vlog", 10);
  write_file(vlog_root + "/0/000002.vlog", 5);
  write_file(vlog_root + "/0/nested/000003.vlog", 1000);
  write_file(vlog_root + "/+7/000001.vlog", 7);
  write_file(vlog_root + "/tmp/000001.vlog", 1000);

  CfScanStatsCollector collector;
  auto stats = collector.collect({user, graph}, &memtables, registry, dir.path);
  ASSERT_EQ(stats.size(), 2u);
  const auto& u = stats[0];
  EXPECT_EQ(u.cf_name, "cf_user");
  EXPECT_EQ(u.cf_id, 1u);
  EXPECT_EQ(u.cf_type, 1);
  EXPECT_EQ(u.memtable_memory_bytes, active->approximate_bytes() + 2 * frozen->approximate_bytes());
  EXPECT_EQ(u.memtable_entry_count, 1u + 2 * 2u);
  EXPECT_EQ(u.sst_file_count, 2u);
  EXPECT_EQ(u.sst_total_bytes, 300u);
  EXPECT_EQ(u.gsst_file_count, 1u);
  EXPECT_EQ(u.gsst_total_bytes, 50u);
  EXPECT_EQ(u.sst_entry_count, 33u) << "graph tables' entries count too";
  EXPECT_EQ(u.vlog_file_count, 0u);

  const auto& g = stats[1];
  EXPECT_EQ(g.cf_type, 2);
  EXPECT_EQ(g.memtable_memory_bytes, 0u) << "no memtables in the map";
  EXPECT_EQ(g.memtable_entry_count, 0u);
  EXPECT_EQ(g.vlog_file_count, 3u);
  EXPECT_EQ(g.vlog_total_bytes, 22u);
}

TEST(CfScanStatsTest, TableCountsAreCachedUntilTheVersionChanges) {
  ScratchDir dir;
  VlogRegistry registry;
  auto user = family(1, ColumnFamilyType::User, "cf_user");
  install(user, {{0, 5, 100, 10, false}});
  CfScanStatsCollector collector;
  auto first = collector.collect({user}, nullptr, registry, dir.path);
  auto second = collector.collect({user}, nullptr, registry, dir.path);
  EXPECT_EQ(first, second);
  EXPECT_EQ(collector.table_walks(), 1u) << "no version change: the version is not walked again";

  install(user, {{0, 8, 40, 4, false}});
  auto third = collector.collect({user}, nullptr, registry, dir.path);
  EXPECT_EQ(collector.table_walks(), 2u);
  EXPECT_EQ(third[0].sst_file_count, 2u);
  EXPECT_EQ(third[0].sst_total_bytes, 140u);
}

TEST(CfScanStatsTest, AnOpenLogIsReadFromItsStoreNotTheDirectoryCache) {
  ScratchDir dir;
  VlogRegistry registry;
  auto graph = family(42, ColumnFamilyType::Graph, "g:people");
  const std::string partition_dir = dir.path + "/cf-000042/vlog/0";
  write_file(partition_dir + "/000001.vlog", 0);
  CfScanStatsCollector collector;
  auto closed = collector.collect({graph}, nullptr, registry, dir.path);
  EXPECT_EQ(closed[0].vlog_file_count, 1u);

  auto log = Vlog::registry_open(registry, 42, std::nullopt, partition_dir);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->append(1, 1, std::string(8, '\0')));
  const auto store = (*log)->file_stats();
  auto open = collector.collect({graph}, nullptr, registry, dir.path);
  EXPECT_EQ(open[0].vlog_file_count, store.segment_files);
  EXPECT_EQ(open[0].vlog_total_bytes, store.total_bytes);
  EXPECT_EQ(open[0].vlog_total_bytes, 34u) << "one record of 8 payload bytes";
}

TEST(CfDirTest, GraphFamiliesGetTheirOwnDirectory) {
  ScratchDir dir;
  auto graph = family(42, ColumnFamilyType::Graph, "g:people");
  auto user = family(1, ColumnFamilyType::User, "cf_user");
  EXPECT_EQ(cf_dir_name(graph.get()), "cf-000042");
  EXPECT_EQ(cf_dir_name(user.get()), std::nullopt);
  EXPECT_EQ(cf_dir_name(nullptr), std::nullopt) << "unknown id";
  const std::string path = cf_dir(dir.path, cf_dir_name(graph.get()));
  EXPECT_EQ(path, dir.path + "/cf-000042");
  EXPECT_TRUE(stdfs::is_directory(path));
  EXPECT_EQ(cf_dir(dir.path, cf_dir_name(user.get())), dir.path);
}

TEST(CheckpointPinsTest, UnionOfRegisteredCheckpoints) {
  CheckpointPins pins;
  EXPECT_TRUE(pins.pinned_files().empty());
  auto a = pins.add({3, 5});
  auto b = pins.add({5, 9});
  EXPECT_EQ(pins.pinned_files(), (std::set<uint64_t>{3, 5, 9}));
  pins.release(a);
  EXPECT_EQ(pins.pinned_files(), (std::set<uint64_t>{5, 9}));
  pins.release(b);
  EXPECT_TRUE(pins.pinned_files().empty());
}

TEST(CfDeleteSourcePathTest, FamilyDirectoryOrTableDirectory) {
  EXPECT_EQ(cf_delete_source_path("/db/sst", 17, std::string("cf-000042")), "/db/sst/cf-000042/000017.del");
  EXPECT_EQ(cf_delete_source_path("/db/sst", 17, std::nullopt), "/db/sst/000017.del");
  EXPECT_EQ(cf_delete_source_path("/db/sst", 1234567, std::nullopt), "/db/sst/1234567.del");
}

}  // namespace
}  // namespace quorvane::db::cf
