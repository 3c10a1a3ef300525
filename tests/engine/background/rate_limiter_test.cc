#include "engine/background/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvane::engine::background {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time moves only when the limiter waits, by exactly the wait asked for.
class FakeClock final : public RateLimiterClock {
 public:
  Clock::time_point now() override { return t; }
  void wait_for(std::unique_lock<std::mutex>&, std::chrono::nanoseconds timeout) override {
    waits.push_back(timeout);
    t += timeout;
  }
  double elapsed_secs() const { return std::chrono::duration<double>(t - start).count(); }

  Clock::time_point start = Clock::time_point(100s);
  Clock::time_point t = start;
  std::vector<std::chrono::nanoseconds> waits;
};

TEST(RateLimiter, FullBucketSequencesWaitForTheMissingTokens) {
  struct Case {
    const char* name;
    uint64_t rate;
    std::vector<uint64_t> requests;
    double expected_secs;  // simulated time after the last request
    double expected_tokens;
  };
  const Case cases[] = {
      {"worked example", 1'000'000, {600'000, 900'000}, 0.5, 0.0},
      {"empty bucket half a second", 1'000, {1'000, 500}, 0.5, 0.0},
      {"within the bucket", 1'000, {200, 300}, 0.0, 500.0},
      {"exactly the bucket", 1'000, {1'000}, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    RateLimiter limiter(c.rate, clock);
    for (uint64_t r : c.requests) limiter.acquire(r);
    EXPECT_NEAR(clock->elapsed_secs(), c.expected_secs, 1e-6);
    EXPECT_NEAR(limiter.tokens_for_test(), c.expected_tokens, 1e-3);
  }
}

TEST(RateLimiter, RequestLargerThanOneSecondIsGrantedFromAFullBucketAndPaidOffLater) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiter limiter(1'000'000, clock);
  // From a full bucket the 3 MB charge is granted at once and leaves a debt.
  limiter.acquire(3'000'000);
  EXPECT_EQ(clock->elapsed_secs(), 0.0);
  EXPECT_NEAR(limiter.tokens_for_test(), -2'000'000.0, 1e-3);

  // The next 3 MB charge waits for the debt and a full bucket: about 3 s.
  limiter.acquire(3'000'000);
  EXPECT_GE(clock->elapsed_secs(), 3.0 - 1e-6);
  EXPECT_LE(clock->elapsed_secs(), 3.0 + 1e-3);
  for (auto w : clock->waits) EXPECT_LE(w, 1s + 1us) << "each wait is capped at one second";
  EXPECT_GE(clock->waits.size(), 3u);
}

TEST(RateLimiter, LargeRequestOnAnEmptyBucketNeverWaitsForever) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiter limiter(1'000, clock);
  limiter.acquire(1'000);
  limiter.acquire(50'000);  // fifty seconds' worth
  EXPECT_NEAR(clock->elapsed_secs(), 1.0, 1e-3);
  limiter.acquire(1);
  EXPECT_NEAR(clock->elapsed_secs(), 1.0 + 49.001, 1e-3);
}

TEST(RateLimiter, ZeroRateAndZeroBytesReturnAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  RateLimiter unlimited(0, clock);
  unlimited.acquire(1ull << 40);
  RateLimiter limited(10, clock);
  limited.acquire(10);
  limited.acquire(0);
  EXPECT_TRUE(clock->waits.empty());
}

// A clock whose wait keeps the limiter's mutex held until released, so that
// a call that took the mutex would block.
class HoldingClock final : public RateLimiterClock {
 public:
  // Time stands still until the waiter is released, then jumps ahead.
  Clock::time_point now() override { return release.load() ? Clock::time_point(100s) : Clock::time_point(1s); }
  void wait_for(std::unique_lock<std::mutex>&, std::chrono::nanoseconds) override {
    waiting.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
    released_waits.fetch_add(1);
  }
  std::atomic<bool> waiting{false};
  std::atomic<bool> release{false};
  std::atomic<int> released_waits{0};
};

TEST(RateLimiter, AcquireZeroDoesNotWaitBehindAWaiter) {
  auto clock = std::make_shared<HoldingClock>();
  auto limiter = std::make_shared<RateLimiter>(100, clock);
  limiter->acquire(100);
  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    limiter->acquire(50);
    granted.store(true);
  });
  while (!clock->waiting.load()) std::this_thread::sleep_for(1ms);
  limiter->acquire(0);  // would block for good if it took the held mutex
  EXPECT_FALSE(granted.load());
  clock->release.store(true);
  waiter.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(clock->released_waits.load(), 1);
}

TEST(RateLimiter, RealClockHoldsTheRateAcrossThreads) {
  // 200 KB beyond the initial full bucket at 1 MB/s takes at least 0.2 s.
  RateLimiter limiter(1'000'000);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 6; ++i) limiter.acquire(50'000);
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(secs, 0.19);
  EXPECT_GE(limiter.tokens_for_test(), -1.0);
}

}  // namespace
}  // namespace quorvane::engine::background
