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

// `jobs` jobs submitted to a pool that wait until released; the constructor
// returns once `running` of them have started. The jobs use this object:
// drain or shut down the pool before it goes away.
class HeldJobs {
 public:
  HeldJobs(CompactionPool& pool, int jobs, int running) {
    for (int i = 0; i < jobs; ++i) {
      pool.submit([this] {
        entered.fetch_add(1);
        std::unique_lock held(lock);
        cv.wait(held, [this] { return released; });
      });
    }
    while (entered.load() < running) std::this_thread::sleep_for(1ms);
  }
  ~HeldJobs() { release(); }
  void release() {
    {
      std::lock_guard held(lock);
      released = true;
    }
    cv.notify_all();
  }

 private:
  std::mutex lock;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> entered{0};
};

TEST(PoolTuner, GrowsOnQueueAndShrinksAfterAnIdlePeriod) {
  struct Step {
    int at_secs;
    uint64_t queue;
    uint64_t busy;
    uint64_t threads;
    std::optional<uint64_t> target;
  };
  struct Case {
    const char* name;
    uint64_t min, max, scale_up_at;
    std::vector<Step> steps;
  };
  // Every pool's idle clock starts at the tuner's start (second 0).
  const Case cases[] = {
      {"grow by one per tick up to max", 1, 3, 1, {{0, 5, 5, 1, 2}, {5, 5, 5, 2, 3}, {10, 5, 5, 3, std::nullopt}}},
      {"queue below scale_up_at", 1, 4, 3, {{0, 2, 2, 1, std::nullopt}, {5, 3, 3, 1, 2}}},
      {"idle shrink after 60s, one per period",
       1,
       4,
       1,
       {{0, 0, 0, 3, std::nullopt},
        {59, 0, 0, 3, std::nullopt},
        {60, 0, 0, 3, 2},
        {65, 0, 0, 2, std::nullopt},
        {120, 0, 0, 2, 1},
        {300, 0, 0, 1, std::nullopt}}},
      {"work restarts the idle clock at the last busy tick",
       1,
       4,
       1,
       {{0, 0, 0, 2, std::nullopt},
        {50, 1, 1, 4, std::nullopt},
        {100, 0, 0, 4, std::nullopt},
        {109, 0, 0, 4, std::nullopt},
        {110, 0, 0, 4, 3}}},
      {"running jobs with an empty queue: busy, neither grows nor shrinks",
       1,
       4,
       1,
       {{0, 0, 2, 2, std::nullopt}, {60, 0, 2, 2, std::nullopt}, {119, 0, 0, 2, std::nullopt}, {120, 0, 0, 2, 1}}},
      {"flush pool counts only queued jobs: shrinks while a long flush runs",
       1,
       4,
       1,
       {{0, 0, 0, 2, std::nullopt}, {60, 0, 0, 2, 1}}},
      {"queue at max: no change", 1, 2, 1, {{0, 9, 9, 2, std::nullopt}, {5, 9, 9, 2, std::nullopt}}},
      {"scale_up_at 0 grows even when idle and never shrinks",
       1,
       2,
       0,
       {{0, 0, 0, 1, 2}, {5, 0, 0, 2, std::nullopt}, {600, 0, 0, 2, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = Clock::time_point(1000s);
    PoolTuner tuner("kv", c.min, c.max, base);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.at_secs);
      EXPECT_EQ(tuner.decide({s.queue, s.busy, s.threads}, c.scale_up_at, 60s, base + std::chrono::seconds(s.at_secs)),
                s.target);
    }
  }
}

TEST(PoolTuner, LogLinesNameThePoolByItsLabel) {
  const auto base = Clock::time_point(1000s);
  PoolTuner graph("graph", 1, 8, base);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(graph.decide({3, 3, 1}, 1, 60s, base), 2u);
  EXPECT_EQ(graph.decide({0, 0, 2}, 1, 60s, base + 60s), 1u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[auto-tuner] graph: queue=3 ≥ scale_up_at=1, scaling 1 → 2"), std::string::npos) << err;
  EXPECT_NE(err.find("[auto-tuner] graph: idle ≥ 60s, scaling 2 → 1"), std::string::npos) << err;
}

TEST(AutoTunerBounds, EffectiveBoundsFromTheStartupCarve) {
  struct Case {
    const char* name;
    AutoTunerSettings settings;
    uint64_t carve_kv, carve_graph;
    TunerBounds expected;
  };
  AutoTunerSettings defaults;
  AutoTunerSettings maxes_set = defaults;
  maxes_set.kv_max_set = maxes_set.graph_max_set = true;
  AutoTunerSettings kv_min_not_a_number = defaults;  // the variable held a text: default 2, used as is
  kv_min_not_a_number.kv_min_set = true;
  AutoTunerSettings small_mins = defaults;
  small_mins.kv_min = 0;
  small_mins.graph_min = 0;
  small_mins.flush_min = 2;
  small_mins.flush_max = 3;
  const Case cases[] = {
      {"defaults, kv 3 graph 1: both pools pinned to their startup size", defaults, 3, 1, {1, 4, 3, 3, 1, 1}},
      {"maxima set: kv 3..8, graph 1..8", maxes_set, 3, 1, {1, 4, 3, 8, 1, 8}},
      {"kv_min set to a non-number: 2 without the carve", kv_min_not_a_number, 3, 1, {1, 4, 2, 3, 1, 2}},
      {"budget 8 (kv 6, graph 2)", defaults, 6, 2, {1, 4, 6, 6, 2, 2}},
      {"small carve: mins from the settings, maxima from the budget", small_mins, 1, 1, {2, 3, 1, 1, 1, 1}},
      {"carve below the minima: budget cannot shrink the maxima below them", defaults, 1, 0, {1, 4, 2, 2, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_tuner_bounds(c.settings, c.carve_kv, c.carve_graph), c.expected) << c.name;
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
  EXPECT_FALSE(d.kv_min_set || d.kv_max_set || d.graph_min_set || d.graph_max_set);

  ScopedEnv a("QUORVANE_TUNER_KV_MAX", "+12");
  ScopedEnv b("QUORVANE_TUNER_SCALE_UP_AT", "0");  // 0 is kept
  ScopedEnv c("QUORVANE_TUNER_FLUSH_MAX", "lots");  // invalid: default
  ScopedEnv e("QUORVANE_TUNER_SCALE_DOWN_AFTER_SECS", "7");
  auto s = AutoTunerSettings::from_env();
  EXPECT_EQ(s.kv_max, 12u);
  EXPECT_EQ(s.scale_up_at, 0u);
  EXPECT_EQ(s.flush_max, 4u);
  EXPECT_EQ(s.scale_down_after, 7s);
  EXPECT_TRUE(s.kv_max_set);
  EXPECT_FALSE(s.kv_min_set);

  ScopedEnv f("QUORVANE_TUNER_GRAPH_MIN", "many");  // present: counts as set, with the default value
  auto g = AutoTunerSettings::from_env();
  EXPECT_TRUE(g.graph_min_set);
  EXPECT_EQ(g.graph_min, 1u);
}

TEST(AutoTuner, TickResizesThePoolsFromTheirBacklog) {
  auto worker = BackgroundWorker::create(1, 4);  // flush 1, kv 3, graph 1
  AutoTunerSettings settings;
  settings.kv_min = 2;
  settings.kv_max = 8;
  settings.kv_min_set = true;
  settings.kv_max_set = true;
  settings.scale_down_after = 60s;
  auto tuner = AutoTuner::manual(worker, settings);
  EXPECT_EQ(tuner->bounds().kv_min, 2u);
  EXPECT_EQ(tuner->bounds().kv_max, 8u);

  // Keep the three kv threads busy and one job queued: backlog 4.
  HeldJobs held(worker->kv(), 4, 3);
  const auto t0 = Clock::now();
  ASSERT_TRUE(tuner->tick(t0));
  EXPECT_EQ(worker->live_thread_counts().kv, 4u);
  EXPECT_EQ(worker->live_thread_counts().flush, 1u) << "no flush backlog, already at its minimum";
  held.release();
  while (worker->kv().active_count() + worker->kv().queue_len() > 0) std::this_thread::sleep_for(1ms);

  ASSERT_TRUE(tuner->tick(t0 + 1s));    // idle period starts
  ASSERT_TRUE(tuner->tick(t0 + 61s));   // idle for 60 s: 4 -> 3
  const auto deadline = Clock::now() + 5s;
  while (worker->live_thread_counts().kv != 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(worker->live_thread_counts().kv, 3u);

  worker->shutdown();
  EXPECT_FALSE(tuner->tick(t0 + 200s)) << "a shut-down worker ends the tuner";
}

TEST(AutoTuner, DefaultBoundsKeepTheCompactionPoolsAtTheirStartupSize) {
  auto worker = BackgroundWorker::create(1, 4);  // flush 1, kv 3, graph 1
  ::testing::internal::CaptureStderr();
  auto tuner = AutoTuner::manual(worker, AutoTunerSettings{});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[auto-tuner] effective bounds kv=3..3 graph=1..1 (startup carve kv=3 graph=1, budget=4)"),
            std::string::npos)
      << err;

  // Three running kv jobs and one queued: the queue reaches scale_up_at, but
  // the pool is already at its effective maximum.
  HeldJobs held(worker->kv(), 4, 3);
  ASSERT_TRUE(tuner->tick(Clock::now()));
  EXPECT_EQ(worker->live_thread_counts().kv, 3u);
  held.release();
  worker->shutdown();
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
