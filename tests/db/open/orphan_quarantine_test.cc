#include "db/open/orphan_quarantine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "db/open/open_test_util.h"
#include "util/fault_fs.h"
#include "util/test_temp_dir.h"

namespace quorvane::db::open {
namespace {

using testing::exists;
using testing::read_bytes;
using testing::write_bytes;

constexpr uint64_t kTag = 1'700'000'000;
constexpr uint64_t kDay = 86'400;

class OrphanQuarantine : public ::testing::Test {
 protected:
  quorvane::testing::TempDir dir{"orphans"};
  std::string sst = dir.file("sst");
  std::string quarantine = sst + "/quarantine";
  std::shared_ptr<util::FileSystem> fs = util::default_file_system();

  OrphanSweep sweep() {
    OrphanSweep s;
    s.sst_dir = sst;
    s.run_tag = kTag;
    s.file_number_floor = 1000;
    return s;
  }
};

TEST_F(OrphanQuarantine, TopLevelFilesAreJudgedAgainstTheUnionOfEveryFolder) {
  write_bytes(sst + "/000042.sst", std::string(42, 'x'));
  write_bytes(sst + "/000043.sst", "live at the top level");
  write_bytes(sst + "/000044.gsst", "live only in a family sub-directory");
  write_bytes(sst + "/000045.del", "delete-source of a family");
  write_bytes(sst + "/000046.del", std::string(6, 'd'));
  OrphanSweep s = sweep();
  add_live_files(s.folders, std::nullopt, {43}, 0);
  add_live_files(s.folders, std::string("cf-000002"), {44}, 45);

  auto report = cleanup_orphans(*fs, s);
  EXPECT_TRUE(report.completed);
  EXPECT_EQ(report.moved.files_moved, 2u);
  EXPECT_EQ(report.moved.bytes_moved, 48u);
  EXPECT_EQ(read_bytes(quarantine + "/1700000000_000042.sst"), std::string(42, 'x'));
  EXPECT_TRUE(exists(quarantine + "/1700000000_000046.del"));
  EXPECT_FALSE(exists(sst + "/000042.sst"));
  for (const char* kept : {"/000043.sst", "/000044.gsst", "/000045.del"}) EXPECT_TRUE(exists(sst + kept)) << kept;
}

TEST_F(OrphanQuarantine, FamilyDirectoriesAreJudgedOnlyAgainstTheirOwnFamilies) {
  write_bytes(sst + "/cf-000002/000050.sst", "live here");
  write_bytes(sst + "/cf-000002/000051.sst", "live only in cf-000003");
  write_bytes(sst + "/cf-000003/000051.sst", "live here");
  write_bytes(sst + "/cf-000009/000060.gsst", "no family uses this directory");
  write_bytes(sst + "/cf-000009/000061.del", "no family uses this directory");
  write_bytes(sst + "/cf-000009/000062.sst", "pinned by a checkpoint");
  write_bytes(sst + "/cf-000009/nested/000063.sst", "directories inside are not entered");
  OrphanSweep s = sweep();
  add_live_files(s.folders, std::string("cf-000002"), {50}, 0);
  add_live_files(s.folders, std::string("cf-000003"), {51}, 0);
  s.pinned = {62};

  auto report = cleanup_orphans(*fs, s);
  EXPECT_EQ(report.moved.files_moved, 3u);
  EXPECT_TRUE(exists(sst + "/cf-000002/000050.sst"));
  EXPECT_FALSE(exists(sst + "/cf-000002/000051.sst"));
  EXPECT_TRUE(exists(sst + "/cf-000003/000051.sst"));
  EXPECT_TRUE(exists(quarantine + "/1700000000_000051.sst"));
  EXPECT_TRUE(exists(quarantine + "/1700000000_000060.gsst"));
  EXPECT_TRUE(exists(quarantine + "/1700000000_000061.del"));
  EXPECT_TRUE(exists(sst + "/cf-000009/000062.sst"));
  EXPECT_TRUE(exists(sst + "/cf-000009/nested/000063.sst"));
}

TEST_F(OrphanQuarantine, TemporariesAreQuarantinedAndOtherNamesLeftAlone) {
  write_bytes(sst + "/000099.sst.tmp", "half a compaction output");
  write_bytes(sst + "/cf-000001/000098.gsst.tmp", "half a graph output");
  write_bytes(sst + "/junk.sst.tmp", "unnumbered temporary");
  for (const char* name : {"/notes.txt", "/12a.sst", "/+.sst", "/-7.sst", "/CURRENT", "/000010.sst.bak"}) {
    write_bytes(sst + name, "keep");
  }
  OrphanSweep s = sweep();
  s.folders[std::string("cf-000001")].insert(98);  // a live number does not save a temporary

  auto report = cleanup_orphans(*fs, s);
  EXPECT_EQ(report.moved.files_moved, 3u);
  EXPECT_TRUE(exists(quarantine + "/1700000000_000099.sst.tmp"));
  EXPECT_TRUE(exists(quarantine + "/1700000000_000098.gsst.tmp"));
  EXPECT_TRUE(exists(quarantine + "/1700000000_junk.sst.tmp"));
  for (const char* name : {"/notes.txt", "/12a.sst", "/+.sst", "/-7.sst", "/CURRENT", "/000010.sst.bak"}) {
    EXPECT_TRUE(exists(sst + name)) << name;
  }
}

TEST_F(OrphanQuarantine, FilesAtOrAboveTheFileNumberFloorBelongToThisRunAndStay) {
  // An in-flight flush of this run: its temporary and its finished table are
  // not yet in any version.
  write_bytes(sst + "/001000.sst.tmp", "flush output being written");
  write_bytes(sst + "/001001.sst", "flush output renamed, not yet installed");
  write_bytes(sst + "/cf-000004/001002.gsst", "graph flush output");
  write_bytes(sst + "/000999.sst", "an orphan of the previous run");
  OrphanSweep s = sweep();  // floor 1000

  auto report = cleanup_orphans(*fs, s);
  EXPECT_EQ(report.moved.files_moved, 1u);
  EXPECT_TRUE(exists(sst + "/001000.sst.tmp"));
  EXPECT_TRUE(exists(sst + "/001001.sst"));
  EXPECT_TRUE(exists(sst + "/cf-000004/001002.gsst"));
  EXPECT_TRUE(exists(quarantine + "/1700000000_000999.sst"));
}

TEST_F(OrphanQuarantine, SameNameFromTwoFoldersNeverOverwritesAQuarantinedFile) {
  write_bytes(sst + "/000070.sst", "top");
  write_bytes(sst + "/cf-000005/000070.sst", "family");
  auto report = cleanup_orphans(*fs, sweep());
  EXPECT_EQ(report.moved.files_moved, 2u);
  const std::string a = read_bytes(quarantine + "/1700000000_000070.sst");
  const std::string b = read_bytes(quarantine + "/1700000000_000070.sst.1");
  EXPECT_EQ((std::set<std::string>{a, b}), (std::set<std::string>{"top", "family"}));
}

TEST_F(OrphanQuarantine, AFailedRenameLeavesTheFileAndIsNotCounted) {
  write_bytes(sst + "/000020.sst", "one");
  write_bytes(sst + "/000021.sst", "two");
  auto fault = std::make_shared<util::FaultFileSystem>(fs);
  fault->inject({.op = util::FaultOp::Rename, .path_contains = "000020"});
  auto report = cleanup_orphans(*fault, sweep());
  EXPECT_TRUE(report.completed);
  EXPECT_EQ(report.moved.files_moved, 1u);
  EXPECT_EQ(report.moved.bytes_moved, 3u);
  EXPECT_TRUE(exists(sst + "/000020.sst"));
  EXPECT_FALSE(exists(sst + "/000021.sst"));
}

TEST_F(OrphanQuarantine, UnusableDirectoriesEndTheStepWithoutMovingAnything) {
  // sst is missing: the quarantine directory is created (with its parents),
  // then... make sst a file so neither step can work.
  write_bytes(dir.file("sst"), "not a directory");
  auto report = cleanup_orphans(*fs, sweep());
  EXPECT_FALSE(report.completed);
  EXPECT_EQ(report.moved.files_moved, 0u);
}

TEST_F(OrphanQuarantine, ExpiryDeletesEntriesOlderThanTheRetention) {
  // Stamps relative to the real clock, so that last-write times compare too.
  const uint64_t now = quarantine_run_tag();
  const auto stamped = [&](int64_t days_ago, const char* rest) {
    return quarantine + "/" + std::to_string(now - days_ago * kDay) + rest;
  };
  write_bytes(stamped(10, "_000001.sst"), std::string(10, 'o'));
  write_bytes(stamped(3, "_000002.sst"), "young");
  write_bytes(stamped(-1, "_000003.sst"), "stamped in the future: age 0");
  write_bytes(quarantine + "/+" + std::to_string(now - 8 * kDay) + "_000004.sst", std::string(4, 'p'));
  write_bytes(quarantine + "/000005.sst", "no stamp: judged by last-write time");
  write_bytes(quarantine + "/-5_000006.sst", "bad stamp: judged by last-write time");
  std::filesystem::last_write_time(quarantine + "/000005.sst",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));

  auto report = expire_quarantine(*fs, quarantine, now, 7 * kDay);
  EXPECT_EQ(report.files_deleted, 3u);
  EXPECT_EQ(report.bytes_deleted, 10u + 4u + 35u);
  EXPECT_FALSE(exists(stamped(10, "_000001.sst")));
  EXPECT_TRUE(exists(stamped(3, "_000002.sst")));
  EXPECT_TRUE(exists(stamped(-1, "_000003.sst")));
  EXPECT_FALSE(exists(quarantine + "/000005.sst"));
  EXPECT_TRUE(exists(quarantine + "/-5_000006.sst"));
  EXPECT_EQ(expire_quarantine(*fs, dir.file("no-such-dir"), now, 1).files_deleted, 0u);
}

TEST_F(OrphanQuarantine, FilesMovedByThisOpenAreNeverExpiredByIt) {
  write_bytes(sst + "/000001.sst", "orphan");
  OrphanSweep s = sweep();
  s.retain_secs = 1;
  auto report = cleanup_orphans(*fs, s);
  EXPECT_EQ(report.moved.files_moved, 1u);
  EXPECT_EQ(report.expired.files_deleted, 0u);
  EXPECT_TRUE(exists(quarantine + "/1700000000_000001.sst"));
}

TEST_F(OrphanQuarantine, AClockBeforeTheEpochGivesTagZeroAndNothingExpires) {
  const auto before_epoch = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_EQ(quarantine_run_tag(before_epoch), 0u);
  EXPECT_EQ(quarantine_run_tag(std::chrono::system_clock::time_point(std::chrono::seconds(kTag))), kTag);
  write_bytes(sst + "/000001.sst", "orphan");
  write_bytes(quarantine + "/100_000002.sst", "stamped later than tag 0");
  OrphanSweep s = sweep();
  s.run_tag = 0;
  auto report = cleanup_orphans(*fs, s);
  EXPECT_EQ(report.moved.files_moved, 1u);
  EXPECT_TRUE(exists(quarantine + "/0_000001.sst"));
  EXPECT_EQ(report.expired.files_deleted, 0u);
}

TEST(QuarantineRetain, EnvironmentSetting) {
  struct Case {
    const char* value;
    uint64_t secs;
  };
  const Case cases[] = {{nullptr, 604800}, {"0", 604800}, {"60", 60}, {"+60", 60}, {"sixty", 604800}, {" 60", 604800}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("QUORVANE_QUARANTINE_RETAIN_SECS", c.value, 1);
    } else {
      ::unsetenv("QUORVANE_QUARANTINE_RETAIN_SECS");
    }
    EXPECT_EQ(quarantine_retain_secs(), c.secs) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QUORVANE_QUARANTINE_RETAIN_SECS");
}

}  // namespace
}  // namespace quorvane::db::open

namespace quorvane::db::open {
namespace {

// A crash loop must not grow the quarantine without bound: orphans below the
// MANIFEST's recorded file number are obsolete and deleted, the rest is
// quarantined, and the quarantine is cut to its cap oldest first.
TEST_F(OrphanQuarantine, ObsoleteOrphansAreDeletedAndTheQuarantineIsCapped) {
  write_bytes(sst + "/000010.sst", std::string(10, 'o'));      // a compaction input waiting for deletion
  write_bytes(sst + "/000011.sst.tmp", std::string(11, 't'));  // a flush that died before its rename
  write_bytes(sst + "/cf-000003/000012.gsst", std::string(12, 'g'));
  write_bytes(sst + "/000020.sst", "live");
  write_bytes(sst + "/000030.sst", std::string(30, 'n'));  // never handed out by the MANIFEST: kept aside
  write_bytes(quarantine + "/" + std::to_string(kTag - 3 * kDay) + "_000001.sst", std::string(100, 'a'));
  write_bytes(quarantine + "/" + std::to_string(kTag - 2 * kDay) + "_000002.sst", std::string(100, 'b'));
  write_bytes(quarantine + "/" + std::to_string(kTag - 1 * kDay) + "_000003.sst", std::string(100, 'c'));
  OrphanSweep s = sweep();
  add_live_files(s.folders, std::nullopt, {20}, 0);
  add_live_files(s.folders, std::string("cf-000003"), {}, 0);
  s.obsolete_below = 25;
  s.max_quarantine_bytes = 200;

  auto report = cleanup_orphans(*fs, s);
  ASSERT_TRUE(report.completed);
  EXPECT_EQ(report.moved.files_deleted, 3u);
  EXPECT_EQ(report.moved.bytes_deleted, 33u);
  EXPECT_EQ(report.moved.files_moved, 1u);
  for (const char* gone : {"/000010.sst", "/000011.sst.tmp", "/cf-000003/000012.gsst"}) {
    EXPECT_FALSE(exists(sst + gone)) << gone;
  }
  for (const char* name : {"_000010.sst", "_000011.sst.tmp", "_000012.gsst"}) {
    EXPECT_FALSE(exists(quarantine + "/" + std::to_string(kTag) + name)) << "obsolete file quarantined: " << name;
  }
  EXPECT_TRUE(exists(sst + "/000020.sst"));
  EXPECT_TRUE(exists(quarantine + "/" + std::to_string(kTag) + "_000030.sst"));
  // 330 bytes against a 200-byte cap: the two oldest entries go.
  EXPECT_EQ(report.capped.files_deleted, 2u);
  EXPECT_FALSE(exists(quarantine + "/" + std::to_string(kTag - 3 * kDay) + "_000001.sst"));
  EXPECT_FALSE(exists(quarantine + "/" + std::to_string(kTag - 2 * kDay) + "_000002.sst"));
  EXPECT_TRUE(exists(quarantine + "/" + std::to_string(kTag - 1 * kDay) + "_000003.sst"));
}

}  // namespace
}  // namespace quorvane::db::open
