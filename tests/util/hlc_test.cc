#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/hlc.h"

namespace quorvane::util {
namespace {

// A wall clock the test moves by hand.
struct ManualWall {
  std::atomic<uint64_t> ms{1'000'000};
  Hlc::WallClock clock() {
    return [this] { return ms.load(); };
  }
};

TEST(Hlc, SameMillisecondRaisesLogicalCounter) {
  ManualWall wall;
  Hlc hlc(0, wall.clock());
  EXPECT_EQ(hlc.now(), (HlcTimestamp{1'000'000, 0}));
  EXPECT_EQ(hlc.now(), (HlcTimestamp{1'000'000, 1}));
  wall.ms = 1'000'001;
  EXPECT_EQ(hlc.now(), (HlcTimestamp{1'000'001, 0}));
}

TEST(Hlc, WallClockSteppingBackKeepsTimestampsRising) {
  ManualWall wall;
  Hlc hlc(0, wall.clock());
  EXPECT_EQ(hlc.now(), (HlcTimestamp{1'000'000, 0}));
  wall.ms = 999'000;  // one second back
  EXPECT_EQ(hlc.now(), (HlcTimestamp{1'000'000, 1}));
  EXPECT_EQ(hlc.now(), (HlcTimestamp{1'000'000, 2}));
  wall.ms = 1'000'000;  // caught up but not past
  EXPECT_EQ(hlc.now(), (HlcTimestamp{1'000'000, 3}));
  wall.ms = 1'000'005;
  EXPECT_EQ(hlc.now(), (HlcTimestamp{1'000'005, 0}));
}

TEST(Hlc, LogicalCounterRollsOverIntoNextMillisecond) {
  ManualWall wall;
  Hlc hlc(0, wall.clock());
  EXPECT_EQ(hlc.now(), (HlcTimestamp{1'000'000, 0}));
  for (uint32_t i = 1; i <= 65535; ++i) ASSERT_EQ(hlc.now().logical, i);
  // The 65537th call after (t, 0) runs ahead of the wall clock.
  EXPECT_EQ(hlc.now(), (HlcTimestamp{1'000'001, 0}));
  EXPECT_EQ(hlc.now(), (HlcTimestamp{1'000'001, 1}));
}

TEST(Hlc, PhysicalPartSaturatesAtLargestValue) {
  Hlc hlc(0, [] { return UINT64_MAX; });
  EXPECT_EQ(hlc.now(), (HlcTimestamp{UINT64_MAX, 0}));
  for (uint32_t i = 1; i <= 65535; ++i) (void)hlc.now();
  EXPECT_EQ(hlc.now(), (HlcTimestamp{UINT64_MAX, 0})) << "no wrap to 0";
}

TEST(Hlc, PackedForm) {
  EXPECT_EQ((HlcTimestamp{123456, 5}).packed(), 123456ull * 65536 + 5);
  EXPECT_EQ((HlcTimestamp{0, 0xFFFF}).packed(), 0xFFFFull);
  EXPECT_LT((HlcTimestamp{7, 0xFFFF}).packed(), (HlcTimestamp{8, 0}).packed());
}

TEST(Hlc, SystemClockIsNearWallTime) {
  Hlc hlc(0);
  uint64_t before = Hlc::system_wall_ms();
  HlcTimestamp t = hlc.now();
  uint64_t after = Hlc::system_wall_ms();
  EXPECT_GE(t.physical_ms, before);
  EXPECT_LE(t.physical_ms, after + 1);
}

TEST(Hlc, StrictlyIncreasingAcrossSixteenThreads) {
  // A frozen wall clock forces every timestamp through the logical counter
  // and its roll-over, the paths where a race would hand out duplicates.
  ManualWall wall;
  Hlc hlc(0, wall.clock());
  constexpr int kThreads = 16;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      seen[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        if (t == 0 && i % 5000 == 0) wall.ms += 1;  // the wall clock creeps on meanwhile
        seen[t].push_back(hlc.now().packed());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint64_t> all;
  for (const auto& v : seen) {
    for (size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]) << "one thread saw time go back";
    all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "duplicate timestamp";
}

TEST(Hlc, GlobalClockIsCreatedOnceWithFirstId) {
  auto a = global_hlc(0);
  auto b = global_hlc(99);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(b->id, 0u);
}

}  // namespace
}  // namespace quorvane::util
