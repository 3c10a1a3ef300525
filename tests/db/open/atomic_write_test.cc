// Whole-file replacement of small files (markers, options, CURRENT): a
// reader sees the old content or the new, never a mix, and a failure leaves
// no temporary file.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "db/open/forwarding_fs.h"
#include "db/open/open_test_util.h"
#include "util/fault_fs.h"
#include "util/fs.h"
#include "util/test_temp_dir.h"

namespace quorvane::db::open {
namespace {

using testing::exists;
using testing::read_bytes;
using testing::write_bytes;

class AtomicWrite : public ::testing::Test {
 protected:
  quorvane::testing::TempDir dir{"atomic"};
  std::string path = dir.file("dirty_shutdown.marker");
  std::string tmp = path + ".tmp";
  std::shared_ptr<util::FileSystem> fs = util::default_file_system();
};

TEST_F(AtomicWrite, ReplacesAnExistingFileCompletely) {
  write_bytes(path, std::string(100, 'o'));
  ASSERT_TRUE(util::atomic_write_file(*fs, path, "armed\n").has_value());
  EXPECT_EQ(read_bytes(path), "armed\n");
  EXPECT_FALSE(exists(tmp));
}

TEST_F(AtomicWrite, SyncsTheFileAndItsDirectory) {
  auto fault = std::make_shared<util::FaultFileSystem>(fs);
  ASSERT_TRUE(util::atomic_write_file(*fault, path, "armed\n").has_value());
  EXPECT_EQ(fault->sync_count(), 1u) << "the content was synced before the rename";
  // A failing directory sync is reported: the rename is not yet durable.
  fault->inject({.op = util::FaultOp::SyncDir});
  auto st = util::atomic_write_file(*fault, path, "second\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(fault->pending_faults(), 0u);
}

TEST_F(AtomicWrite, FailuresBeforeTheRenameLeaveTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    util::Fault fault;
  };
  const Case cases[] = {
      {"write fails half-way", {.op = util::FaultOp::Append, .path_contains = ".tmp", .error = ENOSPC, .tear_at = 3}},
      {"write fails outright", {.op = util::FaultOp::Append, .path_contains = ".tmp"}},
      {"file sync fails", {.op = util::FaultOp::Sync, .path_contains = ".tmp"}},
      {"rename fails", {.op = util::FaultOp::Rename}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, "old content");
    auto fault = std::make_shared<util::FaultFileSystem>(fs);
    fault->inject(c.fault);
    EXPECT_FALSE(util::atomic_write_file(*fault, path, "new content that is longer").has_value());
    EXPECT_EQ(read_bytes(path), "old content");
    EXPECT_FALSE(exists(tmp));
  }
}

TEST_F(AtomicWrite, AKillBeforeTheRenameLeavesTheOldFileIntact) {
  write_bytes(path, "old content");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto hooked = std::make_shared<testing::ForwardingFileSystem>(util::default_file_system());
    hooked->on_rename = [](const std::string&, const std::string&) -> util::IoStatus {
      ::raise(SIGKILL);
      return {};
    };
    (void)util::atomic_write_file(*hooked, path, "new content");
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(read_bytes(path), "old content");
  // The synced temporary is what a later write truncates and replaces.
  EXPECT_EQ(read_bytes(tmp), "new content");
  ASSERT_TRUE(util::atomic_write_file(*fs, path, "third").has_value());
  EXPECT_EQ(read_bytes(path), "third");
  EXPECT_FALSE(exists(tmp));
}

}  // namespace
}  // namespace quorvane::db::open
