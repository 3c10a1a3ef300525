#include "engine/background/compaction_tick.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::engine::background {
namespace {

using namespace std::chrono_literals;

// A database whose compaction registrations age by the real clock (or by a
// fixed age set by the test) and which records the tick's calls.
class FakeTickHost final : public TickHost {
 public:
  struct Registration {
    ColumnFamilyId cf = 0;
    std::vector<uint64_t> files;
    std::chrono::steady_clock::time_point since;
    std::optional<uint64_t> fixed_age;
  };

  bool is_closed() const override { return closed.load(); }
  std::vector<StaleRegistration> stale_compactions(std::chrono::seconds min_age) override {
    std::lock_guard held(lock);
    std::vector<StaleRegistration> out;
    for (const auto& r : registrations) {
      const uint64_t age = r.fixed_age.value_or(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - r.since).count()));
      if (age >= static_cast<uint64_t>(min_age.count())) out.push_back({age, r.cf, r.files});
    }
    return out;
  }
  bool force_finish_compaction(ColumnFamilyId cf, const std::vector<uint64_t>& files) override {
    std::lock_guard held(lock);
    const auto before = registrations.size();
    std::erase_if(registrations, [&](const Registration& r) { return r.cf == cf && r.files == files; });
    cleared.push_back(cf);
    return registrations.size() != before;
  }
  uint64_t sweep_pending_unlink() override { return record("sweep", 0); }
  uint64_t sync_vlogs() override { return record("sync", 0); }
  AdjSweep sweep_adj_l0() override {
    record("adj", 0);
    return {};
  }
  std::pair<uint64_t, uint64_t> vlog_gc_tick(uint64_t budget) override {
    record("gc:" + std::to_string(budget), 0);
    return {0, 0};
  }
  uint64_t compaction_scan(std::string_view reason) override {
    std::lock_guard held(lock);
    calls.push_back("scan:" + std::string(reason));
    scans += 1;
    if (waiting_after_scans.empty()) return 0;
    const uint64_t w = waiting_after_scans.front();
    waiting_after_scans.erase(waiting_after_scans.begin());
    return w;
  }

  uint64_t record(std::string call, uint64_t result) {
    std::lock_guard held(lock);
    calls.push_back(std::move(call));
    return result;
  }
  std::vector<std::string> calls_snapshot() {
    std::lock_guard held(lock);
    return calls;
  }
  std::vector<ColumnFamilyId> cleared_snapshot() {
    std::lock_guard held(lock);
    return cleared;
  }

  std::mutex lock;
  std::vector<Registration> registrations;
  std::vector<std::string> calls;
  std::vector<ColumnFamilyId> cleared;
  std::vector<uint64_t> waiting_after_scans;
  uint64_t scans = 0;
  std::atomic<bool> closed{false};
};

TEST(TickSettingsTest, ParsesEveryVariable) {
  using Env = std::map<std::string, std::string>;
  auto parse = [](const Env& env) {
    return TickSettings::parse([&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  const TickSettings defaults = parse({});
  EXPECT_FALSE(defaults.disabled);
  EXPECT_EQ(defaults.startup_retry_ms, 1000u);
  EXPECT_EQ(defaults.startup_retry_attempts, 30u);
  EXPECT_EQ(defaults.tick_secs, 30u);
  EXPECT_EQ(defaults.zombie_warn_secs, 300u);
  EXPECT_EQ(defaults.zombie_clear_secs, 1800u);
  EXPECT_EQ(defaults.vlog_gc_tick_segments, 4u);

  EXPECT_TRUE(parse({{"QUORVANE_COMPACTION_TICK_DISABLE", "1"}}).disabled);
  for (const char* other : {"true", "0", "", " 1", "01"}) {
    EXPECT_FALSE(parse({{"QUORVANE_COMPACTION_TICK_DISABLE", other}}).disabled) << '"' << other << '"';
  }

  struct Case {
    std::string value;
    uint64_t tick_secs;
  };
  for (const auto& c : std::vector<Case>{{"+5", 5}, {"0", 0}, {"", 30}, {"-1", 30}, {"5s", 30},
                                         {"18446744073709551616", 30}, {"18446744073709551615", UINT64_MAX}}) {
    EXPECT_EQ(parse({{"QUORVANE_COMPACTION_TICK_SECS", c.value}}).tick_secs, c.tick_secs) << c.value;
  }
  EXPECT_EQ(parse({{"QUORVANE_COMPACTION_STARTUP_RETRY_ATTEMPTS", "4294967296"}}).startup_retry_attempts, 30u)
      << "above u32: the default";
  const TickSettings all = parse({{"QUORVANE_COMPACTION_STARTUP_RETRY_MS", "7"},
                                  {"QUORVANE_COMPACTION_STARTUP_RETRY_ATTEMPTS", "0"},
                                  {"QUORVANE_COMPACTION_ZOMBIE_WARN_SECS", "1"},
                                  {"QUORVANE_COMPACTION_ZOMBIE_CLEAR_SECS", "2"},
                                  {"QUORVANE_VLOG_GC_TICK_SEGMENTS", "9"}});
  EXPECT_EQ(all.startup_retry_ms, 7u);
  EXPECT_EQ(all.startup_retry_attempts, 0u);
  EXPECT_EQ(all.zombie_warn_secs, 1u);
  EXPECT_EQ(all.zombie_clear_secs, 2u);
  EXPECT_EQ(all.vlog_gc_tick_segments, 9u);
}

TEST(TickRoundTest, ZombiesAreWarnedThenClearedAtTheClearAge) {
  FakeTickHost host;
  const auto now = std::chrono::steady_clock::now();
  host.registrations = {{1, {5}, now, 299}, {2, {6, 7}, now, 400}, {3, {8}, now, 1800}};
  const TickSettings defaults;
  ::testing::internal::CaptureStderr();
  const auto outcomes = run_tick_round(host, defaults);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcomes, (std::vector<ZombieOutcome>{{2, 400, ZombieAction::Warned}, {3, 1800, ZombieAction::Cleared}}));
  EXPECT_EQ(host.cleared_snapshot(), (std::vector<ColumnFamilyId>{3}));
  EXPECT_NE(err.find("[DB] compaction zombie cf=2 age=400s files=[6, 7] (clear at 1800s)"), std::string::npos) << err;
  EXPECT_NE(err.find("[DB] compaction zombie cf=3 age=1800s files=[8] — force clearing"), std::string::npos) << err;
  EXPECT_EQ(host.calls_snapshot(), (std::vector<std::string>{"sweep", "sync", "adj", "gc:4", "scan:tick"}))
      << "the round's steps in order";
}

TEST(TickThreadTest, WarnsAndClearsAZombieAtOneSecondTicks) {
  auto host = std::make_shared<FakeTickHost>();
  host->registrations = {{9, {41, 42}, std::chrono::steady_clock::now(), std::nullopt}};
  TickSettings settings;
  settings.tick_secs = 1;
  settings.zombie_warn_secs = 1;
  settings.zombie_clear_secs = 2;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(start_compaction_tick_thread(host, settings));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (host->cleared_snapshot().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  host->closed = true;
  // The thread holds its reference until it notices the closed flag.
  while (host.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(host->cleared_snapshot(), (std::vector<ColumnFamilyId>{9}));
  EXPECT_EQ(host.use_count(), 1) << "the thread ended after the close";
  EXPECT_NE(err.find("[DB] compaction-tick thread started (every 1s, zombie warn=1s clear=2s)"), std::string::npos);
  EXPECT_NE(err.find("[DB] compaction zombie cf=9 age=1s files=[41, 42] (clear at 2s)"), std::string::npos) << err;
  EXPECT_NE(err.find("[DB] compaction zombie cf=9 age=2s files=[41, 42] — force clearing"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[DB] compaction-tick exiting (db closed)"), std::string::npos) << err;
}

TEST(TickThreadTest, DisabledStartsNeitherThread) {
  auto host = std::make_shared<FakeTickHost>();
  TickSettings settings;
  settings.disabled = true;
  EXPECT_FALSE(start_compaction_tick_thread(host, settings));
  EXPECT_FALSE(start_compaction_startup_retry_thread(host, 3, settings));
  EXPECT_FALSE(start_compaction_startup_retry_thread(host, 0, TickSettings{})) << "nothing waiting: no thread";
  EXPECT_EQ(host.use_count(), 1);
}

TEST(StartupRetryTest, EndsOnSuccessBudgetOrClose) {
  struct Case {
    std::string name;
    uint32_t attempts;
    std::vector<uint64_t> waiting;
    bool closed;
    uint64_t scans;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {"all registered on the second scan", 5, {2, 0}, false, 2, "all graph CF configs registered"},
      {"budget exhausted", 3, {1, 1, 1, 1}, false, 3, "budget exhausted; periodic tick will continue"},
      {"no attempts", 0, {}, false, 0, "budget exhausted; periodic tick will continue"},
      {"closed", 5, {1}, true, 0, "compaction-startup-retry started (2 graph CF(s) awaiting flush config, every "
                                  "1000ms, up to 5 attempts)"},
  };
  for (const auto& c : cases) {
    FakeTickHost host;
    host.waiting_after_scans = c.waiting;
    host.closed = c.closed;
    TickSettings settings;
    settings.startup_retry_attempts = c.attempts;
    std::vector<std::chrono::milliseconds> sleeps;
    ::testing::internal::CaptureStderr();
    const uint64_t scans = run_startup_retry(host, 2, settings, [&](auto d) { sleeps.push_back(d); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(scans, c.scans) << c.name;
    EXPECT_EQ(host.scans, c.scans) << c.name;
    for (auto d : sleeps) EXPECT_EQ(d, 1000ms) << c.name;
    EXPECT_NE(err.find(c.last_line), std::string::npos) << c.name << ": " << err;
    if (c.closed) EXPECT_EQ(err.find("budget exhausted"), std::string::npos) << c.name << ": ends silently";
  }
}

}  // namespace
}  // namespace quorvane::engine::background
