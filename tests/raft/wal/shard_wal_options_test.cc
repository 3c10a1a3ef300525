// The lane options of a data node: fsync stays on unless the operator opts
// out explicitly.
#include <cstdlib>

#include <gtest/gtest.h>

#include "raft/wal/raft_wal.h"
#include "util/fs.h"

namespace quorvane::raft::wal {
namespace {

constexpr const char* kVar = "QUORVANE_SHARD_WAL_NO_FSYNC";

TEST(ShardWalOptions, FsyncStaysOnUnlessOptedIn) {
  struct Case {
    const char* value;  // nullptr: unset
  };
  for (const Case& c : {Case{nullptr}, Case{""}, Case{"false"}, Case{"0"}, Case{"off"}, Case{"ture"}}) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    if (c.value) {
      ::setenv(kVar, c.value, 1);
    } else {
      ::unsetenv(kVar);
    }
    auto fs = util::default_file_system();
    OpenOptions o = shard_wal_open_options(fs);
    EXPECT_FALSE(o.no_fsync);
    EXPECT_FALSE(o.no_io_thread) << "the I/O thread and its fsyncs run";
    EXPECT_EQ(o.fs, fs);
  }
  ::unsetenv(kVar);
}

TEST(ShardWalOptions, BothSwitchesFollowTheSetting) {
  for (bool no_fsync : {false, true}) {
    OpenOptions o = lane_open_options(no_fsync);
    EXPECT_EQ(o.no_fsync, no_fsync);
    EXPECT_EQ(o.no_io_thread, no_fsync) << "a log without fsync never runs an I/O thread";
    EXPECT_EQ(o.fs, nullptr);
  }
}

}  // namespace
}  // namespace quorvane::raft::wal
