#include "engine/background/auto_tuner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace quorvane::engine::background {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PoolTuner, GrowsOnBacklogAndShrinksAfterAnIdlePeriod) {
  struct Step {
    int at_secs;
    uint64_t backlog;
    uint64_t live;
    std::optional<uint64_t> target;
  };
  struct Case {
    const char* name;
    uint64_t min, max, scale_up_at;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"grow by one per tick up to max", 1, 3, 1, {{0, 5, 1, 2}, {5, 5, 2, 3}, {10, 5, 3, std::nullopt}}},
      {"backlog below scale_up_at", 1, 4, 3, {{0, 2, 1, std::nullopt}, {5, 3, 1, 2}}},
      {"idle shrink after 60s, one per period",
       1,
       4,
       1,
       {{0, 0, 3, std::nullopt}, {59, 0, 3, std::nullopt}, {60, 0, 3, 2}, {65, 0, 2, std::nullopt}, {120, 0, 2, 1},
        {300, 0, 1, std::nullopt}}},
      {"work resets the idle period", 1, 4, 1, {{0, 0, 2, std::nullopt}, {50, 1, 4, std::nullopt}, {100, 0, 4, std::nullopt},
                                                {159, 0, 4, std::nullopt}, {160, 0, 4, 3}}},
      {"scale_up_at 0 grows even when idle", 1, 2, 0, {{0, 0, 1, 2}, {5, 0, 2, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolTuner tuner("compaction-kv", c.min, c.max);
    const auto base = Clock::time_point(1000s);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.at_secs);
      EXPECT_EQ(tuner.decide(s.backlog, s.live, c.scale_up_at, 60s, base + std::chrono::seconds(s.at_secs)), s.target);
    }
  }
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name); }

 private:
  const char* name;
};

TEST(AutoTunerSettings, DefaultsAndEnvironment) {
  auto d = AutoTunerSettings::from_env();
  EXPECT_EQ(d.tick, 5s);
  EXPECT_EQ(d.flush_min, 1u);
  EXPECT_EQ(d.flush_max, 4u);
  EXPECT_EQ(d.kv_min, 2u);
  EXPECT_EQ(d.kv_max, 8u);
  EXPECT_EQ(d.graph_min, 1u);
  EXPECT_EQ(d.graph_max, 8u);
  EXPECT_EQ(d.scale_up_at, 1u);
  EXPECT_EQ(d.scale_down_after, 60s);

  ScopedEnv a("QUORVANE_TUNER_KV_MAX", "+12");
  ScopedEnv b("QUORVANE_TUNER_SCALE_UP_AT", "0");  // 0 is kept
  ScopedEnv c("QUORVANE_TUNER_FLUSH_MAX", "lots");  // invalid: default
  ScopedEnv e("QUORVANE_TUNER_SCALE_DOWN_AFTER_SECS", "7");
  auto s = AutoTunerSettings::from_env();
  EXPECT_EQ(s.kv_max, 12u);
  EXPECT_EQ(s.scale_up_at, 0u);
  EXPECT_EQ(s.flush_max, 4u);
  EXPECT_EQ(s.scale_down_after, 7s);
}

TEST(AutoTuner, TickResizesThePoolsFromTheirBacklog) {
  auto worker = BackgroundWorker::create(1, 4);  // flush 1, kv 3, graph 1
  AutoTunerSettings settings;
  settings.kv_min = 2;
  settings.kv_max = 8;
  settings.scale_down_after = 60s;
  auto tuner = AutoTuner::manual(worker, settings);

  // Keep the three kv threads busy and one job queued: backlog 4.
  std::mutex lock;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  for (int i = 0; i < 4; ++i) {
    worker->kv().submit([&] {
      entered.fetch_add(1);
      std::unique_lock held(lock);
      cv.wait(held, [&] { return release; });
    });
  }
  while (entered.load() < 3) std::this_thread::sleep_for(1ms);
  const auto t0 = Clock::now();
  ASSERT_TRUE(tuner->tick(t0));
  EXPECT_EQ(worker->live_thread_counts().kv, 4u);
  EXPECT_EQ(worker->live_thread_counts().flush, 1u) << "no flush backlog, already at its minimum";
  {
    std::lock_guard held(lock);
    release = true;
  }
  cv.notify_all();
  while (worker->kv().active_count() + worker->kv().queue_len() > 0) std::this_thread::sleep_for(1ms);

  ASSERT_TRUE(tuner->tick(t0 + 1s));    // idle period starts
  ASSERT_TRUE(tuner->tick(t0 + 61s));   // idle for 60 s: 4 -> 3
  const auto deadline = Clock::now() + 5s;
  while (worker->live_thread_counts().kv != 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(worker->live_thread_counts().kv, 3u);

  worker->shutdown();
  EXPECT_FALSE(tuner->tick(t0 + 200s)) << "a shut-down worker ends the tuner";
}

TEST(AutoTuner, SpawnHonoursTheDisableSwitchAndStopsPromptly) {
  auto worker = BackgroundWorker::create(1, 1);
  {
    ScopedEnv off("QUORVANE_TUNER_DISABLE", "1");
    EXPECT_EQ(AutoTuner::spawn(worker, AutoTunerSettings{}), nullptr);
  }
  {
    ScopedEnv not_off("QUORVANE_TUNER_DISABLE", "true");  // only the exact text "1" disables
    auto tuner = AutoTuner::spawn(worker, AutoTunerSettings{.tick = 3600s});
    ASSERT_NE(tuner, nullptr);
    const auto start = Clock::now();
    tuner.reset();  // stops and joins without waiting for the hour-long tick
    EXPECT_LT(Clock::now() - start, 1800s);
  }
  worker->shutdown();
}

}  // namespace
}  // namespace quorvane::engine::background
