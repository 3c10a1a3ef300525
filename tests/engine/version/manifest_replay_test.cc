#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/version/manifest.h"
#include "engine/version/version_set.h"
#include "util/test_temp_dir.h"
#include "version_test_util.h"

namespace quorvane::engine::version {
namespace {

using testing::ikey;

VersionEdit add_cf(ColumnFamilyId id, std::string name, ColumnFamilyType type = ColumnFamilyType::User) {
  VersionEdit e;
  e.cf_id = id;
  e.cf_type = type;
  e.is_cf_add = true;
  e.cf_name = std::move(name);
  return e;
}

VersionEdit add_file(ColumnFamilyId id, uint64_t number) {
  VersionEdit e;
  e.cf_id = id;
  e.add_file(0, number, 10, 1, ikey("a"), ikey("b"));
  return e;
}

VersionEdit checkpoint(uint64_t anchor, uint64_t covers) {
  VersionEdit e;
  e.op_stream_checkpoint = OpStreamCheckpoint{5, anchor, covers, {}};
  return e;
}

class ManifestReplayTest : public ::testing::Test {
 protected:
  quorvane::testing::TempDir dir{"manifest_replay"};
  std::shared_ptr<util::FileSystem> fs = util::default_file_system();
  DbPaths paths = DbPaths::for_directory(dir.str());

  std::string manifest() const { return paths.manifest_dir + "/MANIFEST-000001"; }
  void write_manifest(const std::vector<VersionEdit>& edits) {
    auto w = ManifestWriter::create(fs, manifest());
    ASSERT_TRUE(w);
    for (const auto& e : edits) ASSERT_TRUE((*w)->write_edit(e));
    ASSERT_TRUE((*w)->sync());
    ASSERT_TRUE(set_current_file(*fs, paths.db_dir, "MANIFEST-000001"));
  }
  void touch(uint64_t number) {
    std::filesystem::create_directories(paths.sst_dir);
    std::ofstream(paths.sst_dir + "/" + sst::table_file_name(number, sst::FileType::Sst)) << "t";
  }
  DbResult<std::shared_ptr<VersionSet>> open() { return VersionSet::recover(fs, paths, nullptr); }
};

TEST_F(ManifestReplayTest, RepeatedAddKeepsTheFirstFamily) {
  touch(5);
  write_manifest({add_cf(0, "cf_system", ColumnFamilyType::System), add_cf(1, "cf_user"), add_cf(4, "first"),
                  add_cf(4, "second"), add_file(4, 5)});
  auto vs = open();
  ASSERT_TRUE(vs) << vs.error().to_string();
  auto cf = *(*vs)->column_family(4);
  EXPECT_EQ(cf->name, "first");
  EXPECT_EQ(cf->current()->files(0).size(), 1u);
}

TEST_F(ManifestReplayTest, FileEditForAnUnknownFamilyFails) {
  write_manifest({add_cf(0, "cf_system", ColumnFamilyType::System), add_file(7, 5)});
  auto vs = open();
  ASSERT_FALSE(vs);
  EXPECT_EQ(vs.error().kind, DbErrorKind::UnknownColumnFamily);
  EXPECT_EQ(vs.error().message, "7");
}

// Written by a flush that finished after its family was dropped (before the
// version set refused such edits): the MANIFEST must still open, without the
// file; a family added again under the id takes file edits as before.
TEST_F(ManifestReplayTest, FileEditsOfADroppedFamilyAreSkipped) {
  touch(6);
  VersionEdit drop;
  drop.cf_id = 4;
  drop.is_cf_drop = true;
  write_manifest({add_cf(0, "cf_system", ColumnFamilyType::System), add_cf(1, "cf_user"), add_cf(4, "gone"), drop,
                  add_file(4, 5), add_cf(4, "again"), add_file(4, 6)});
  auto vs = open();
  ASSERT_TRUE(vs) << vs.error().to_string();
  auto cf = *(*vs)->column_family(4);
  EXPECT_EQ(cf->name, "again");
  ASSERT_EQ(cf->current()->files(0).size(), 1u);
  EXPECT_EQ(cf->current()->files(0)[0]->file_number, 6u);
}

// The version set refuses file edits of a family it no longer holds, and
// writes nothing for them.
TEST_F(ManifestReplayTest, FileEditsOfADroppedFamilyAreRefused) {
  auto vs = open();
  ASSERT_TRUE(vs) << vs.error().to_string();
  const uint64_t before = std::filesystem::file_size(manifest());
  auto refused = (*vs)->log_and_apply({add_file(9, 5)}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DbErrorKind::UnknownColumnFamily);
  EXPECT_EQ(std::filesystem::file_size(manifest()), before);
}

TEST_F(ManifestReplayTest, CheckpointsWithEqualCoversTakeTheLaterOne) {
  write_manifest({add_cf(0, "cf_system", ColumnFamilyType::System), add_cf(1, "cf_user"), checkpoint(1, 10),
                  checkpoint(2, 10), checkpoint(3, 9)});
  auto vs = open();
  ASSERT_TRUE(vs);
  auto cp = (*vs)->op_digest_checkpoint(5);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->op_anchor, 2u);
  EXPECT_EQ(cp->op_covers, 10u);
}

TEST_F(ManifestReplayTest, DamagedLastRecordIsATornTail) {
  touch(5);
  write_manifest({add_cf(0, "cf_system", ColumnFamilyType::System), add_cf(1, "cf_user"), add_file(1, 5)});
  uint64_t before_last = 0;
  {
    // Length up to the end of the second record: replay the first two.
    auto w = ManifestWriter::create(fs, paths.db_dir + "/probe");
    ASSERT_TRUE((*w)->write_edit(add_cf(0, "cf_system", ColumnFamilyType::System)));
    ASSERT_TRUE((*w)->write_edit(add_cf(1, "cf_user")));
    before_last = (*w)->file_size();
  }
  std::string bytes = *util::read_file(*fs, manifest());
  bytes[bytes.size() - 2] ^= 0x20;  // inside the last record
  std::ofstream(manifest(), std::ios::binary | std::ios::trunc) << bytes;
  auto vs = open();
  ASSERT_TRUE(vs) << vs.error().to_string();
  EXPECT_TRUE((*vs)->cf_handle(1)->files(0).empty()) << "the damaged record is dropped";
  EXPECT_EQ(std::filesystem::file_size(manifest()), before_last);
}

}  // namespace
}  // namespace quorvane::engine::version
