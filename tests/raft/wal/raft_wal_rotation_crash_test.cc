// Segment rotation with the I/O thread: a failure at a step of the switch,
// then a power loss (every unsynced byte dropped) and a restart. Every
// acknowledged entry and hard state must come back from the replay.
#include <cstdlib>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "raft/wal/files.h"
#include "raft/wal/raft_wal.h"
#include "wal_test_util.h"

namespace quorvane::raft::wal {
namespace {

using util::Fault;
using util::FaultOp;

constexpr uint64_t kShard = 9;
constexpr uint64_t kVoter = 1;

class RotationCrashTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    testing::TempDirTest::SetUp();
    ::setenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576", 1);
  }
  void TearDown() override {
    fault->clear_faults();
    ::unsetenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES");
    testing::TempDirTest::TearDown();
  }
  std::string dir() const { return path("wal"); }
};

TEST_F(RotationCrashTest, FailedStepThenPowerLossKeepsAcknowledgedState) {
  struct Case {
    const char* name;
    Fault fault;  // injected before the write that fills segment 1
    bool switched;
  };
  const std::vector<Case> cases = {
      {"new segment cannot be opened", {.op = FaultOp::Open, .path_contains = "000002.log", .times = 2}, false},
      {"directory sync fails", {.op = FaultOp::SyncDir, .times = util::kForever}, true},
      // The first fsync of the new segment is the one of the carried hard
      // states: they are cut off again, and collection must not delete the
      // segment holding the only durable copy.
      {"carried hard states cannot be synced", {.op = FaultOp::Sync, .path_contains = "000002.log"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    fault->clear_faults();
    std::map<uint64_t, std::string> acked;
    {
      auto opened = RaftWal::open(dir(), {.fs = fault});
      ASSERT_TRUE(opened) << opened.error().to_string();
      auto wal = *opened;
      ASSERT_TRUE(wal->persist_hard_state(kVoter, 5, 2));
      for (uint64_t i = 1; i <= 4; ++i) {
        if (i == 4) fault->inject(c.fault);
        std::string data = fmt::format("e{}-{}", i, std::string(300000, static_cast<char>('a' + i)));
        ASSERT_TRUE(wal->persist_entries(kShard, std::vector<LogEntry>{{i, 1, data}})) << "entry " << i;
        acked[i] = data;
      }
      EXPECT_EQ(wal->active_info().seq, c.switched ? 2u : 1u);
      // A failed sync fails waiters at once; the writer heals right after.
      for (int i = 0; i < 5000 && wal->writer_broken(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_FALSE(wal->writer_broken());
      // A durable truncate raises the floor past every entry of segment 1.
      ASSERT_TRUE(wal->persist_truncate(kShard, 4, 1));
      std::string data5 = "e5";
      ASSERT_TRUE(wal->persist_entries(kShard, std::vector<LogEntry>{{5, 1, data5}}));
      acked[5] = data5;
      wal->shutdown(/*skip_final_sync=*/true);
    }
    fault->crash();
    fault->clear_faults();
    auto reopened = RaftWal::open(dir(), {.fs = fault});
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    auto groups = (*reopened)->replay();
    ASSERT_TRUE(groups) << groups.error().to_string();
    ASSERT_TRUE(groups->count(kVoter)) << "the voter's hard state was lost";
    EXPECT_EQ(groups->at(kVoter).current_term, 5u);
    EXPECT_EQ(groups->at(kVoter).voted_for, 2u);
    const auto& g = groups->at(kShard);
    EXPECT_EQ(g.snapshot_index, 4u);
    ASSERT_EQ(g.entries.size(), 1u);
    EXPECT_EQ(g.entries[0].index, 5u);
    EXPECT_EQ(g.entries[0].data, acked[5]);
    (*reopened)->shutdown();
  }
}

}  // namespace
}  // namespace quorvane::raft::wal
