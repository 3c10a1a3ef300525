// Manual flushes racing writers: every merge operand written must be read
// back exactly once, before and after a reopen.
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

class DbFlushRaceTest : public DbFixture {};

TEST_F(DbFlushRaceTest, OperandsSurviveConcurrentManualFlushesExactlyOnce) {
  options.enable_write_ahead_log = true;
  open();
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 1500;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        ASSERT_TRUE(db->merge(2, fmt::format("k{}", w), "x"));
      }
    });
  }
  std::thread flusher([&] {
    while (!done.load()) ASSERT_TRUE(db->flush(2));
  });
  for (auto& t : writers) t.join();
  done = true;
  flusher.join();

  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(get(2, fmt::format("k{}", w)).value_or("").size(), size_t{kPerWriter}) << w;
  }
  ASSERT_TRUE(db->close());
  open();
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(get(2, fmt::format("k{}", w)).value_or("").size(), size_t{kPerWriter}) << "after reopen " << w;
  }
}

// Replicated applies insert without the write gate and without a local log:
// a memtable frozen under them must not lose a row that was being inserted.
TEST_F(DbFlushRaceTest, ReplicatedAppliesRacingFreezesLoseNothing) {
  options.enable_write_ahead_log = false;
  options.write_buffer_size = 4096;  // applies freeze memtables too
  open();
  constexpr int kAppliers = 4;
  constexpr int kPerApplier = 1500;
  std::atomic<bool> done{false};
  std::vector<std::thread> appliers;
  for (int a = 0; a < kAppliers; ++a) {
    appliers.emplace_back([&, a] {
      for (int i = 0; i < kPerApplier; ++i) {
        WriteBatch b;
        b.merge(2, fmt::format("k{}", a), "x");
        ASSERT_TRUE(db->resolve_conditional_entry(std::move(b), engine::mem::LogStamp{uint64_t(a) + 1, uint64_t(i) + 1}));
      }
    });
  }
  std::thread flusher([&] {
    while (!done.load()) ASSERT_TRUE(db->flush(2));
  });
  for (auto& t : appliers) t.join();
  done = true;
  flusher.join();
  for (int a = 0; a < kAppliers; ++a) {
    EXPECT_EQ(get(2, fmt::format("k{}", a)).value_or("").size(), size_t{kPerApplier}) << a;
  }
}

}  // namespace
}  // namespace quorvane::db
