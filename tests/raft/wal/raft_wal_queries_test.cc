// Small parts of the log around the writer: the free-space cache, the
// staging buffers and their pool, and the index queries over the segment
// summaries.
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "raft/wal/raft_wal.h"
#include "wal_test_util.h"

namespace quorvane::raft::wal {
namespace {

TEST(DiskFreeCache, OneValuePerPathRefreshedOncePerSecond) {
  uint64_t now = 5000;
  std::map<std::string, std::optional<uint64_t>> disk = {{"/a", 100}, {"/b", 200}, {"/c", std::nullopt}};
  std::map<std::string, int> probes;
  DiskFreeCache cache(
      [&](const std::string& p) {
        ++probes[p];
        return disk[p];
      },
      [&] { return now; });

  EXPECT_EQ(cache.get("/a"), 100u);
  EXPECT_EQ(cache.get("/b"), 200u) << "another volume within the same second gets its own value";
  EXPECT_EQ(cache.get("/c"), std::nullopt) << "nothing measured yet";
  disk["/a"] = 150;
  now = 5999;
  EXPECT_EQ(cache.get("/a"), 100u) << "cached within the second";
  EXPECT_EQ(probes["/a"], 1);
  now = 6000;
  EXPECT_EQ(cache.get("/a"), 150u);
  EXPECT_EQ(probes["/a"], 2);
  disk["/a"] = std::nullopt;
  now = 7000;
  EXPECT_EQ(cache.get("/a"), 150u) << "a failed measurement keeps the last value";
  now = 3000;  // the clock went backwards: no refresh
  EXPECT_EQ(cache.get("/b"), 200u);
  EXPECT_EQ(probes["/b"], 1);
  EXPECT_TRUE(cached_disk_free_bytes(::testing::TempDir()).has_value()) << "the real probe measures";
}

class RaftWalQueriesTest : public testing::TempDirTest {
 protected:
  void TearDown() override {
    for (auto& w : opened) w->shutdown();
    ::unsetenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES");
    testing::TempDirTest::TearDown();
  }
  std::shared_ptr<RaftWal> open_wal(const std::string& name, OpenOptions o = {}) {
    auto wal = RaftWal::open(path(name), o);
    EXPECT_TRUE(wal) << wal.error().to_string();
    if (!wal) return nullptr;
    opened.push_back(*wal);
    return *wal;
  }
  std::vector<std::shared_ptr<RaftWal>> opened;
};

TEST_F(RaftWalQueriesTest, StagingBuffersArePreallocatedAndReused) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "I/O thread");
    auto wal = open_wal(direct ? "direct" : "io", {.no_fsync = direct, .no_io_thread = direct});
    ASSERT_TRUE(wal);
    EXPECT_GE(wal->staging_capacity(), kStagingBufferBytes) << "allocated at open, not grown record by record";
    for (uint64_t i = 1; i <= 20; ++i) {
      ASSERT_TRUE(wal->persist_entries(1, std::vector<LogEntry>{{i, 1, std::string(1000, 'x')}}));
      EXPECT_GE(wal->staging_capacity(), kStagingBufferBytes) << "a hand-off swaps in a full-size buffer";
      EXPECT_LE(wal->pooled_buffers(), kBufferPoolMax);
    }
    EXPECT_GE(wal->pooled_buffers(), 1u) << "written buffers come back to the pool";
  }
}

TEST_F(RaftWalQueriesTest, IndexSpansOfEveryShard) {
  auto wal = open_wal("wal");
  ASSERT_TRUE(wal);
  ASSERT_TRUE(wal->persist_hard_state(2, 7, std::nullopt));
  ASSERT_TRUE(wal->persist_entries(1, std::vector<LogEntry>{{1, 3, "a"}, {2, 4, "b"}}));
  ASSERT_TRUE(wal->persist_entries(2, std::vector<LogEntry>{{5, 0, "c"}}));  // no term recorded
  ASSERT_TRUE(wal->persist_entries(3, std::vector<LogEntry>{{9, 2, "d"}}));
  ASSERT_TRUE(wal->persist_entries(3, std::vector<LogEntry>{{8, 5, "e"}}));  // a rewritten suffix
  using Span = std::pair<uint64_t, uint64_t>;
  auto spans = wal->shard_index_spans();
  EXPECT_EQ(spans, (std::map<uint64_t, Span>{{1, {2, 4}}, {2, {5, 0}}, {3, {8, 5}}}));
  EXPECT_EQ(wal->shard_index_span(1), (Span{2, 4}));
  EXPECT_EQ(wal->shard_index_span(2), (Span{5, 7})) << "the single-shard query falls back to the hard state";
  EXPECT_EQ(wal->shard_index_span(3), (Span{8, 5}));
  EXPECT_EQ(wal->shard_index_span(4), (Span{0, 0}));
}

}  // namespace
}  // namespace quorvane::raft::wal
