#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/version/manifest.h"
#include "engine/version/version_set.h"
#include "engine/wal/log_writer.h"
#include "util/fault_fs.h"
#include "util/forwarding_fs.h"
#include "util/test_temp_dir.h"
#include "version_test_util.h"

namespace quorvane::engine::version {
namespace {

using testing::bytes;
using testing::ikey;

// Delegates to the real file system but fails exists() with EACCES for paths
// containing `fail_exists` (a probe that cannot tell).
class ProbeFailingFs final : public util::testing::ForwardingFileSystem {
 public:
  using util::testing::ForwardingFileSystem::ForwardingFileSystem;
  std::string fail_exists;

  util::IoResult<bool> exists(const std::string& p) override {
    if (!fail_exists.empty() && p.find(fail_exists) != std::string::npos) return util::io_error(EACCES);
    return base->exists(p);
  }
};

// The fresh MANIFEST: two FULL records, add cf_system (0, System) and add
// cf_user (1, User), each behind its 7-byte header (CRC-32C, length, type).
const std::string kFreshManifest =
    bytes({0x28, 0x09, 0xA7, 0x61, 0x13, 0x00, 0x01}) + bytes({2, 0, 0, 0, 0, 0, 9, 0, 0, 0}) + "cf_system" +
    bytes({0xB7, 0x88, 0xA1, 0x5A, 0x11, 0x00, 0x01}) + bytes({2, 1, 0, 0, 0, 1, 7, 0, 0, 0}) + "cf_user";

class VersionSetTest : public ::testing::Test {
 protected:
  quorvane::testing::TempDir dir{"version_set"};
  std::shared_ptr<util::FileSystem> fs = util::default_file_system();
  DbPaths paths = DbPaths::for_directory(dir.str());
  sst::TableCachePtr cache = std::make_shared<sst::TableCache>(fs, paths.sst_dir,
                                                               std::make_shared<sst::BlockCache>(1 << 20, 1), nullptr, 8);

  std::shared_ptr<VersionSet> open(std::shared_ptr<util::FileSystem> with = nullptr) {
    auto vs = VersionSet::recover(with ? with : fs, paths, cache);
    EXPECT_TRUE(vs) << vs.error().to_string();
    return vs ? *vs : nullptr;
  }
  std::string manifest() const { return paths.manifest_dir + "/MANIFEST-000001"; }
  std::string read(const std::string& path) { return *util::read_file(*fs, path); }
  void touch(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "table";
  }
  VersionEdit file_edit(ColumnFamilyId cf, uint64_t number, uint8_t level = 0) {
    VersionEdit e;
    e.cf_id = cf;
    e.add_file(level, number, 100, 5, ikey("a"), ikey("z"));
    e.next_file = number;
    e.last_seq = number * 10;
    return e;
  }
};

TEST_F(VersionSetTest, FreshDirectoryWritesTwoRecordsAndCurrent) {
  auto vs = open();
  EXPECT_EQ(read(manifest()), kFreshManifest);
  EXPECT_EQ(read(paths.db_dir + "/CURRENT"), "MANIFEST-000001\n");
  EXPECT_EQ(vs->new_file_number(), 2u);
  auto ids = vs->column_family_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<ColumnFamilyId>{0, 1}));
  EXPECT_EQ((*vs->column_family(0))->name, "cf_system");
  EXPECT_EQ((*vs->column_family(1))->cf_type, ColumnFamilyType::User);
  EXPECT_EQ(vs->published_cf_table()->size(), 2u);
  EXPECT_FALSE(vs->recovery_inconsistent());
}

TEST_F(VersionSetTest, RestartRecoversFamiliesFilesAndCounters) {
  {
    auto vs = open();
    auto cf = open_column_family(vs->allocate_node_local_cf_id(), ColumnFamilyType::Graph, "g:people", cache, nullptr);
    ASSERT_TRUE(vs->insert_cf(cf));
    touch(paths.sst_dir + "/000005.sst");
    touch(paths.sst_dir + "/cf-000002/000006.gsst");
    ASSERT_TRUE(vs->log_and_apply({file_edit(1, 5)}, true));
    VersionEdit graph = file_edit(2, 6, 1);
    graph.add_files[0].second.file_type = sst::FileType::GraphSst;
    graph.add_files[0].second.covered_raft_index = 44;
    graph.flush_evidence.push_back({7, 70});
    ASSERT_TRUE(vs->log_and_apply({graph}, false));
    EXPECT_EQ(vs->latest_sequence(), 0u) << "last_seq in edits is not the visible sequence until reopen";
  }
  auto vs = open();
  EXPECT_EQ(vs->current_next_file(), 6u);
  EXPECT_EQ(vs->latest_sequence(), 60u);
  EXPECT_EQ(vs->last_sequence(), 60u);
  auto user = vs->cf_handle(1);
  ASSERT_TRUE(user);
  ASSERT_EQ(user->files(0).size(), 1u);
  EXPECT_EQ(user->files(0)[0]->file_number, 5u);
  auto graph = *vs->column_family(2);
  EXPECT_EQ(graph->graph_name, "people");
  EXPECT_EQ(graph->directory(), "cf-000002");
  EXPECT_TRUE(vs->is_graph_cf(2));
  EXPECT_EQ(vs->graph_covered_raft_index(2), 44u);
  EXPECT_EQ(vs->flush_evidence(2, 7), 70u);
  EXPECT_FALSE(vs->recovery_inconsistent());
  EXPECT_EQ(vs->new_file_number(), 7u);
}

TEST_F(VersionSetTest, TornTailIsCutAndLaterAppendsStayReadable) {
  {
    auto vs = open();
    touch(paths.sst_dir + "/000005.sst");
    ASSERT_TRUE(vs->log_and_apply({file_edit(1, 5)}, true));
  }
  uint64_t good = std::filesystem::file_size(manifest());
  // A record whose last bytes never reached the disk.
  {
    auto vs = open();
    touch(paths.sst_dir + "/000006.sst");
    ASSERT_TRUE(vs->log_and_apply({file_edit(1, 6)}, true));
  }
  std::filesystem::resize_file(manifest(), std::filesystem::file_size(manifest()) - 3);
  {
    auto vs = open();
    EXPECT_EQ(std::filesystem::file_size(manifest()), good);
    EXPECT_EQ(vs->cf_handle(1)->files(0).size(), 1u);
    ASSERT_TRUE(vs->log_and_apply({file_edit(1, 6)}, true));
  }
  // A few bytes of an unfinished header after the last record.
  {
    std::ofstream(manifest(), std::ios::app | std::ios::binary) << bytes({0x11, 0x22, 0x33});
  }
  {
    auto vs = open();
    EXPECT_EQ(vs->cf_handle(1)->files(0).size(), 2u);
    touch(paths.sst_dir + "/000007.sst");
    ASSERT_TRUE(vs->log_and_apply({file_edit(1, 7)}, true));
  }
  auto vs = open();
  EXPECT_EQ(vs->cf_handle(1)->files(0).size(), 3u) << "the record appended after the cut is readable";
}

TEST_F(VersionSetTest, InteriorDamageHaltsTheOpen) {
  {
    auto vs = open();
    touch(paths.sst_dir + "/000005.sst");
    ASSERT_TRUE(vs->log_and_apply({file_edit(1, 5)}, true));
  }
  std::string before = read(manifest());
  std::string damaged = before;
  damaged[20] ^= 0x40;  // inside the first record's payload
  std::ofstream(manifest(), std::ios::binary | std::ios::trunc) << damaged;
  auto vs = VersionSet::recover(fs, paths, cache);
  ASSERT_FALSE(vs);
  EXPECT_EQ(vs.error().to_string(), "Corruption: MANIFEST replay halted at corrupt or truncated record: " + manifest());
  EXPECT_EQ(read(manifest()), damaged) << "the file is not changed";
}

TEST_F(VersionSetTest, MissingTableIsReconciledAndPersisted) {
  {
    auto vs = open();
    touch(paths.sst_dir + "/000005.sst");
    touch(paths.sst_dir + "/000006.sst");
    ASSERT_TRUE(vs->log_and_apply({file_edit(1, 5), file_edit(1, 6)}, true));
  }
  std::filesystem::remove(paths.sst_dir + "/000005.sst");
  {
    auto refused = VersionSet::recover(fs, paths, cache);
    ASSERT_FALSE(refused) << "a listed table is missing: the open must not drop it silently";
    EXPECT_NE(refused.error().to_string().find("000005.sst"), std::string::npos) << refused.error().to_string();
  }
  {
    auto repaired = VersionSet::recover(fs, paths, cache, {}, /*repair_missing_tables=*/true);
    ASSERT_TRUE(repaired) << repaired.error().to_string();
    auto vs = *repaired;
    EXPECT_FALSE(vs->recovery_inconsistent()) << "the correction was persisted";
    ASSERT_EQ(vs->cf_handle(1)->files(0).size(), 1u);
    EXPECT_EQ(vs->cf_handle(1)->files(0)[0]->file_number, 6u);
  }
  uint64_t size = std::filesystem::file_size(manifest());
  auto vs = open();
  EXPECT_EQ(vs->cf_handle(1)->files(0).size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(manifest()), size) << "nothing left to reconcile";
}

TEST_F(VersionSetTest, FileRecordedWithTheWrongTypeIsRetyped) {
  {
    auto vs = open();
    touch(paths.sst_dir + "/000005.gsst");
    ASSERT_TRUE(vs->log_and_apply({file_edit(1, 5)}, true));
  }
  auto vs = open();
  EXPECT_FALSE(vs->recovery_inconsistent());
  ASSERT_EQ(vs->cf_handle(1)->files(0).size(), 1u);
  EXPECT_EQ(vs->cf_handle(1)->files(0)[0]->file_type, sst::FileType::GraphSst);
  vs.reset();
  auto again = open();
  EXPECT_EQ(again->cf_handle(1)->files(0)[0]->file_type, sst::FileType::GraphSst) << "the retype is in the MANIFEST";
}

TEST_F(VersionSetTest, LostCurrentIsRecovered) {
  {
    auto vs = open();
    touch(paths.sst_dir + "/000005.sst");
    ASSERT_TRUE(vs->log_and_apply({file_edit(1, 5)}, true));
  }
  std::filesystem::remove(paths.db_dir + "/CURRENT");
  auto vs = open();
  EXPECT_EQ(read(paths.db_dir + "/CURRENT"), "MANIFEST-000001\n");
  EXPECT_EQ(vs->cf_handle(1)->files(0).size(), 1u);
}

TEST_F(VersionSetTest, FailedProbeNeverTakesTheFreshPathOrDropsFiles) {
  {
    auto vs = open();
    touch(paths.sst_dir + "/000005.sst");
    ASSERT_TRUE(vs->log_and_apply({file_edit(1, 5)}, true));
  }
  std::string before = read(manifest());
  auto probe_fs = std::make_shared<ProbeFailingFs>(fs);

  std::filesystem::remove(paths.db_dir + "/CURRENT");
  probe_fs->fail_exists = "MANIFEST-000001";
  auto no_current = VersionSet::recover(probe_fs, paths, cache);
  ASSERT_FALSE(no_current);
  EXPECT_EQ(no_current.error().kind, DbErrorKind::Io);
  EXPECT_EQ(read(manifest()), before) << "the live MANIFEST was not recreated";

  ASSERT_TRUE(set_current_file(*fs, paths.db_dir, "MANIFEST-000001"));
  probe_fs->fail_exists = "000005.sst";
  auto table_probe = VersionSet::recover(probe_fs, paths, cache);
  ASSERT_FALSE(table_probe);
  EXPECT_EQ(table_probe.error().kind, DbErrorKind::Io);
  auto vs = open();
  EXPECT_EQ(vs->cf_handle(1)->files(0).size(), 1u) << "the table was not dropped";
}

TEST_F(VersionSetTest, RecreatedBuiltInFamiliesAreRecorded) {
  // A MANIFEST holding only cf_system (the cf_user record was lost).
  {
    auto w = ManifestWriter::create(fs, manifest());
    ASSERT_TRUE(w);
    VersionEdit sys;
    sys.cf_id = 0;
    sys.cf_type = ColumnFamilyType::System;
    sys.is_cf_add = true;
    sys.cf_name = "cf_system";
    ASSERT_TRUE((*w)->write_edit(sys));
    ASSERT_TRUE((*w)->sync());
    ASSERT_TRUE(set_current_file(*fs, paths.db_dir, "MANIFEST-000001"));
  }
  {
    auto vs = open();
    ASSERT_TRUE(vs->find_column_family(1));
    touch(paths.sst_dir + "/000005.sst");
    ASSERT_TRUE(vs->log_and_apply({file_edit(1, 5)}, true));
  }
  auto vs = open();  // would fail with UnknownColumnFamily if cf_user lived in memory only
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->cf_handle(1)->files(0).size(), 1u);
}

TEST_F(VersionSetTest, FailedAppendLeavesNoPartialRecord) {
  auto fault = std::make_shared<util::FaultFileSystem>(fs);
  {
    auto vs = open(fault);
    touch(paths.sst_dir + "/000005.sst");
    touch(paths.sst_dir + "/000006.sst");
    uint64_t size = std::filesystem::file_size(manifest());
    fault->inject({.op = util::FaultOp::Append, .path_contains = "MANIFEST", .tear_at = size + 10});
    auto failed = vs->log_and_apply({file_edit(1, 5)}, true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, DbErrorKind::Io);
    EXPECT_TRUE(vs->cf_handle(1)->files(0).empty()) << "nothing applied";
    EXPECT_EQ(std::filesystem::file_size(manifest()), size) << "the torn bytes were cut";
    ASSERT_TRUE(vs->log_and_apply({file_edit(1, 6)}, true));
  }
  auto vs = open();
  ASSERT_EQ(vs->cf_handle(1)->files(0).size(), 1u);
  EXPECT_EQ(vs->cf_handle(1)->files(0)[0]->file_number, 6u);
}

TEST_F(VersionSetTest, WriterThatCannotCutBackRefusesFurtherAppends) {
  auto fault = std::make_shared<util::FaultFileSystem>(fs);
  auto vs = open(fault);
  uint64_t size = std::filesystem::file_size(manifest());
  fault->inject({.op = util::FaultOp::Append, .path_contains = "MANIFEST", .tear_at = size + 10});
  fault->inject({.op = util::FaultOp::Truncate, .path_contains = "MANIFEST"});
  ASSERT_FALSE(vs->log_and_apply({file_edit(1, 5)}, true));
  auto refused = vs->log_and_apply({file_edit(1, 6)}, true);
  ASSERT_FALSE(refused) << "no record may follow the torn bytes";
  EXPECT_EQ(refused.error().kind, DbErrorKind::Io);
  EXPECT_NE(refused.error().message.find("unusable"), std::string::npos) << refused.error().message;
  EXPECT_GT(std::filesystem::file_size(manifest()), size) << "the torn bytes stay until the next open";
  vs.reset();
  // The next open treats the torn bytes as a torn tail and cuts them.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::filesystem::file_size(manifest()), size);
}

TEST_F(VersionSetTest, FailedSyncOfAddRecordLeavesRegistryUnchanged) {
  auto fault = std::make_shared<util::FaultFileSystem>(fs);
  auto vs = open(fault);
  fault->inject({.op = util::FaultOp::Sync, .path_contains = "MANIFEST"});
  auto failed = vs->insert_cf(open_column_family(2, ColumnFamilyType::User, "two", cache, nullptr));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(vs->find_column_family(2));
  EXPECT_EQ(vs->published_cf_table()->size(), 2u);
  ASSERT_TRUE(vs->insert_cf(open_column_family(2, ColumnFamilyType::User, "two", cache, nullptr)));
  vs.reset();
  auto again = open();
  EXPECT_TRUE(again->find_column_family(2));
}

TEST_F(VersionSetTest, DroppedIdsAreNeverReused) {
  {
    auto vs = open();
    ColumnFamilyId id = vs->allocate_node_local_cf_id();
    EXPECT_EQ(id, 2u);
    ASSERT_TRUE(vs->insert_cf(open_column_family(id, ColumnFamilyType::User, "temp", cache, nullptr)));
    ASSERT_TRUE(vs->remove_cf(id));
    auto twice = vs->remove_cf(id);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().to_string(), "Unknown column family: ColumnFamilyId 2 not found");
  }
  auto vs = open();
  EXPECT_FALSE(vs->find_column_family(2));
  EXPECT_EQ(vs->allocate_node_local_cf_id(), 3u);
}

TEST_F(VersionSetTest, RegistryErrorsAndIdBands) {
  auto vs = open();
  auto dup = vs->insert_cf(open_column_family(1, ColumnFamilyType::User, "again", cache, nullptr));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "Column family exists: ColumnFamilyId 1 already exists");
  EXPECT_EQ(vs->column_family(42).error().to_string(), "Invalid column family: CF id 42 not found");
  EXPECT_FALSE(vs->is_graph_cf(42));

  ASSERT_TRUE(vs->insert_cf(open_column_family(1000, ColumnFamilyType::User, "pinned", cache, nullptr)));
  EXPECT_EQ(vs->next_cf_id_for_test(), 1001u);
  EXPECT_EQ(vs->next_local_cf_id_for_test(), 2u);
  ASSERT_TRUE(vs->insert_cf(open_column_family(200, ColumnFamilyType::User, "low", cache, nullptr)));
  EXPECT_EQ(vs->next_local_cf_id_for_test(), 201u);
  for (ColumnFamilyId want = 201; want < 256; ++want) ASSERT_EQ(vs->allocate_node_local_cf_id(), want);
  EXPECT_EQ(vs->allocate_node_local_cf_id(), 1001u) << "band full: the global counter";
}

TEST_F(VersionSetTest, UnknownFamilyEditsRaiseCountersAndCheckpointsKeepHighestCovers) {
  auto vs = open();
  VersionEdit orphan;
  orphan.cf_id = 77;
  orphan.next_file = 50;
  orphan.min_log = 9;
  OpStreamCheckpoint a{1, 5, 10, {}};
  OpStreamCheckpoint b{1, 6, 9, {}};
  VersionEdit ca;
  ca.op_stream_checkpoint = a;
  VersionEdit cb;
  cb.op_stream_checkpoint = b;
  ASSERT_TRUE(vs->log_and_apply({orphan, ca, cb}, false));
  EXPECT_EQ(vs->current_next_file(), 50u);
  EXPECT_EQ(vs->min_log_number(), 9u);
  EXPECT_EQ(vs->op_digest_checkpoint(1)->op_covers, 10u);
  vs.reset();
  auto again = open();
  EXPECT_EQ(again->current_next_file(), 50u);
  EXPECT_EQ(again->op_digest_checkpoint(1)->op_anchor, 5u);
}

TEST_F(VersionSetTest, MissingDeleteSourceIsTreatedAsEmpty) {
  {
    auto vs = open();
    ASSERT_TRUE(vs->insert_cf(open_column_family(2, ColumnFamilyType::Graph, "g:x", cache, nullptr)));
    VersionEdit gen;
    gen.cf_id = 2;
    gen.cf_type = ColumnFamilyType::Graph;
    gen.extra_u64 = 9;
    ASSERT_TRUE(vs->log_and_apply({gen}, true));
    // And a loadable one for a second family.
    ASSERT_TRUE(vs->insert_cf(open_column_family(3, ColumnFamilyType::Graph, "g:y", cache, nullptr)));
    DeleteSource ds;
    ds.insert(std::nullopt, 42);
    std::filesystem::create_directories(paths.sst_dir + "/cf-000003");
    std::ofstream(paths.sst_dir + "/cf-000003/000010.del", std::ios::binary) << ds.encode();
    VersionEdit gen3 = gen;
    gen3.cf_id = 3;
    gen3.extra_u64 = 10;
    ASSERT_TRUE(vs->log_and_apply({gen3}, true));
  }
  auto vs = open();
  auto x = *vs->column_family(2);
  EXPECT_EQ(x->delete_source_gen.load(), 9u);
  EXPECT_TRUE(x->delete_source.entries.empty());
  auto y = *vs->column_family(3);
  ASSERT_EQ(y->delete_source.entries.size(), 1u);
  EXPECT_EQ(y->delete_source.entries[0].node_id, 42u);
  EXPECT_TRUE(y->delete_source.graph_flag);
}

TEST(ManifestFilesTest, CurrentReadingAndAppendOffset) {
  quorvane::testing::TempDir dir("manifest_files");
  auto fs = util::default_file_system();
  struct Case {
    std::string contents;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"MANIFEST-000001\n\n", "MANIFEST-000001"},
      {"MANIFEST-000001\r\n", "MANIFEST-000001\r"},
      {"\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.file("CURRENT"), std::ios::binary | std::ios::trunc) << c.contents;
    auto r = read_current_file(*fs, dir.str());
    if (c.name) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.name);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "Corruption: CURRENT is empty");
    }
  }
  std::ofstream(dir.file("MANIFEST-000001"), std::ios::binary) << std::string(40000, '\0');
  auto w = ManifestWriter::open_for_append(fs, dir.file("MANIFEST-000001"));
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->block_offset(), 7232u);
}

}  // namespace
}  // namespace quorvane::engine::version
