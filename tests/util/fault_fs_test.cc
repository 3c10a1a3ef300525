#include "util/fault_fs.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::util {
namespace {

class FaultFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("qv_fault_fs_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(fs->create_dirs(dir.string()));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string content(const std::string& name) {
    auto c = read_file(*fs, path(name));
    EXPECT_TRUE(c) << name;
    return c ? *c : std::string();
  }

  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>(default_file_system());
  std::filesystem::path dir;
};

TEST_F(FaultFsTest, CrashDropsEveryUnsyncedByteAndKillsOldHandles) {
  auto a = fs->new_writable_file(path("a"));
  auto b = fs->new_writable_file(path("b"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->append("synced"));
  ASSERT_TRUE((*a)->sync());
  ASSERT_TRUE((*a)->append("-lost"));
  ASSERT_TRUE((*b)->append("never synced"));
  EXPECT_EQ(content("a"), "synced-lost") << "appended bytes are visible before a sync";
  EXPECT_EQ(fs->durable_size(path("a")), 6u);

  EXPECT_EQ(fs->crash(), 5u + 12u);
  EXPECT_EQ(content("a"), "synced");
  EXPECT_EQ(content("b"), "");

  auto dead = (*a)->append("x");
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error(), std::errc::io_error);
  EXPECT_FALSE((*a)->sync());

  auto again = fs->new_appendable_file(path("a"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->size(), 6u);
  ASSERT_TRUE((*again)->append("+new"));
  EXPECT_EQ(content("a"), "synced+new");
}

TEST_F(FaultFsTest, SeededCrashKeepsARandomPrefixOfTheUnsyncedTail) {
  std::set<uint64_t> kept;
  for (uint64_t seed = 0; seed < 20; ++seed) {
    auto f = fs->new_writable_file(path("f"));
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->append("0123"));
    ASSERT_TRUE((*f)->sync());
    ASSERT_TRUE((*f)->append("456789"));
    fs->crash({.seed = seed});
    std::string c = content("f");
    ASSERT_GE(c.size(), 4u);
    ASSERT_LE(c.size(), 10u);
    EXPECT_EQ(c, std::string("0123456789").substr(0, c.size()));
    kept.insert(c.size());
  }
  EXPECT_GT(kept.size(), 2u) << "the cut point must vary with the seed";
}

struct AppendFaultCase {
  const char* name;
  Fault fault;
  // For appends of "a", "b", "c", "d" to file "x.log": which ones fail.
  std::string outcome;  // one char per append: '.' ok, 'E' EIO, 'S' ENOSPC
};

TEST_F(FaultFsTest, AppendFaultsTable) {
  const AppendFaultCase cases[] = {
      {"next append fails", {.op = FaultOp::Append}, "E..."},
      {"skip two then fail once", {.op = FaultOp::Append, .skip = 2}, "..E."},
      {"out of space forever", {.op = FaultOp::Append, .error = ENOSPC, .skip = 1, .times = kForever}, ".SSS"},
      {"other path unaffected", {.op = FaultOp::Append, .path_contains = "FLOORS", .times = kForever}, "...."},
      {"sync faults leave appends alone", {.op = FaultOp::Sync}, "...."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs->clear_faults();
    auto f = fs->new_writable_file(path("x.log"));
    ASSERT_TRUE(f);
    fs->inject(c.fault);
    std::string expected_content;
    std::string letters = "abcd";
    for (size_t i = 0; i < 4; ++i) {
      auto st = (*f)->append(letters.substr(i, 1));
      if (c.outcome[i] == '.') {
        EXPECT_TRUE(st) << i;
        expected_content += letters[i];
      } else {
        ASSERT_FALSE(st) << i;
        EXPECT_EQ(st.error().value(), c.outcome[i] == 'S' ? ENOSPC : EIO) << i;
      }
    }
    EXPECT_EQ(content("x.log"), expected_content) << "a failed append writes nothing";
  }
}

TEST_F(FaultFsTest, TornAppendWritesUpToTheChosenOffsetThenFails) {
  auto f = fs->new_writable_file(path("seg"));
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->append("head:"));
  fs->inject({.op = FaultOp::Append, .tear_at = 9});
  auto st = (*f)->append("0123456789");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), std::errc::io_error);
  EXPECT_EQ(content("seg"), "head:0123");
  ASSERT_TRUE((*f)->sync());
  EXPECT_EQ(fs->durable_size(path("seg")), 9u) << "torn bytes count as written";
}

TEST_F(FaultFsTest, FailedSyncDoesNotAdvanceTheDurableLength) {
  auto f = fs->new_writable_file(path("w"));
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->append("abc"));
  ASSERT_TRUE((*f)->sync());
  ASSERT_TRUE((*f)->append("def"));
  fs->inject({.op = FaultOp::Sync, .path_contains = "w"});
  EXPECT_FALSE((*f)->sync());
  EXPECT_EQ(fs->durable_size(path("w")), 3u);
  EXPECT_EQ(fs->sync_count(), 1u);
  fs->crash();
  EXPECT_EQ(content("w"), "abc");
}

TEST_F(FaultFsTest, RenameCarriesDurabilityAndFileOpsCanFail) {
  auto tmp = fs->new_writable_file(path("M.tmp"));
  ASSERT_TRUE(tmp);
  ASSERT_TRUE((*tmp)->append("manifest"));
  ASSERT_TRUE((*tmp)->sync());
  ASSERT_TRUE(fs->rename(path("M.tmp"), path("M")));
  EXPECT_EQ(fs->durable_size(path("M")), 8u);
  EXPECT_FALSE(fs->durable_size(path("M.tmp")));

  fs->inject({.op = FaultOp::Rename});
  EXPECT_FALSE(fs->rename(path("M"), path("N")));
  fs->inject({.op = FaultOp::Truncate, .error = ENOSPC});
  auto tr = fs->truncate(path("M"), 2);
  ASSERT_FALSE(tr);
  EXPECT_EQ(tr.error().value(), ENOSPC);
  fs->inject({.op = FaultOp::Open});
  EXPECT_FALSE(fs->new_appendable_file(path("M")));
  fs->inject({.op = FaultOp::SyncDir});
  EXPECT_FALSE(fs->sync_dir(dir.string()));
  EXPECT_EQ(fs->pending_faults(), 0u);

  ASSERT_TRUE(fs->truncate(path("M"), 4));
  EXPECT_EQ(fs->durable_size(path("M")), 4u);
  fs->crash();
  EXPECT_EQ(content("M"), "mani");
}

TEST_F(FaultFsTest, PreexistingFilesCountAsDurable) {
  {
    auto plain = default_file_system()->new_writable_file(path("old"));
    ASSERT_TRUE(plain);
    ASSERT_TRUE((*plain)->append("before"));
    ASSERT_TRUE((*plain)->close());
  }
  auto f = fs->new_appendable_file(path("old"));
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->append(" after"));
  fs->crash();
  EXPECT_EQ(content("old"), "before");
}

}  // namespace
}  // namespace quorvane::util

namespace quorvane::util {
namespace {

TEST_F(FaultFsTest, HooksHoldACallAndErrorZeroLetsItThrough) {
  auto f = fs->new_writable_file(path("h"));
  ASSERT_TRUE(f);
  int calls = 0;
  fs->inject({.op = FaultOp::Sync, .error = 0, .hook = [&] { ++calls; }});
  fs->inject({.op = FaultOp::Append, .error = ENOSPC, .hook = [&] { calls += 10; }});
  EXPECT_FALSE((*f)->append("x"));
  ASSERT_TRUE((*f)->append("y"));
  ASSERT_TRUE((*f)->sync()) << "error 0: the sync proceeds after the hook";
  EXPECT_EQ(calls, 11);
  EXPECT_EQ(fs->durable_size(path("h")), 1u);
}

}  // namespace
}  // namespace quorvane::util
