#include "engine/shard/mem_ceiling.h"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane::engine::shard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Outcome = MemCeilingWatchdog::Outcome;

TEST(MemCeilingSetting, ParsesTheCeiling) {
  struct Case {
    const char* text;
    std::optional<uint64_t> ceiling;
  };
  std::vector<Case> cases = {
      {"1000000", 1000000},
      {"  1000000 ", 1000000},
      {"\t+1000000\n", 1000000},
      {"+1000000", 1000000},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"0", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"10 MB", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_mem_ceiling(c.text), c.ceiling) << '"' << c.text << '"';
}

// Runs the rule over a scripted list of samples (nullopt = unreadable).
struct Script {
  explicit Script(std::vector<std::optional<uint64_t>> samples) : samples(samples.begin(), samples.end()) {}
  MemCeilingWatchdog::Sampler sampler() {
    return [this]() {
      auto s = samples.front();
      samples.pop_front();
      return s;
    };
  }
  std::deque<std::optional<uint64_t>> samples;
};

TEST(MemCeilingRule, SampleSequences) {
  constexpr uint64_t kCeiling = 1000;
  struct Case {
    const char* name;
    std::vector<std::optional<uint64_t>> samples;
    std::vector<Outcome> outcomes;
  };
  std::vector<Case> cases = {
      {"above below above", {1001, 900, 1500}, {Outcome::warned, Outcome::below, Outcome::warned}},
      {"above above", {1001, 2000}, {Outcome::warned, Outcome::fail}},
      {"above unreadable above", {1500, std::nullopt, 1500}, {Outcome::warned, Outcome::skipped, Outcome::fail}},
      {"equal clears a breach", {1500, 1000, 1500}, {Outcome::warned, Outcome::below, Outcome::warned}},
      {"unreadable does not arm", {std::nullopt, 1500, 900}, {Outcome::skipped, Outcome::warned, Outcome::below}},
      {"equal is not a breach", {1000, 1000}, {Outcome::below, Outcome::below}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script(c.samples);
    MemCeilingWatchdog watchdog("data-node", kCeiling, script.sampler());
    std::vector<Outcome> got;
    ::testing::internal::CaptureStderr();
    for (size_t i = 0; i < c.samples.size(); ++i) got.push_back(watchdog.sample());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.outcomes);
  }
}

TEST(MemCeilingRule, LinesOfAWarningAndAFailure) {
  Script script({5000, 6000});
  MemCeilingWatchdog watchdog("data-node", 4096, script.sampler());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(watchdog.sample(), Outcome::warned);
  std::string warn = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(warn, HasSubstr("[WARN] quorvane::util::mem_ceiling: [data-node] process memory 5000 bytes exceeds the "
                              "QUORVANE_MEM_CEILING_BYTES ceiling (4096); one more consecutive breach fails fast"));
  EXPECT_TRUE(watchdog.breached());

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(watchdog.sample(), Outcome::fail);
  std::string fail = ::testing::internal::GetCapturedStderr();
  const std::string message =
      "[data-node] FAIL-FAST: process memory 6000 bytes exceeded the QUORVANE_MEM_CEILING_BYTES ceiling (4096) on "
      "consecutive samples — exiting 87 rather than dragging the whole box into swap. The dirty-shutdown marker stays "
      "armed; the next boot reconciles.";
  EXPECT_EQ(watchdog.fail_message(6000), message);
  EXPECT_THAT(fail, HasSubstr("[ERROR] quorvane::util::mem_ceiling: " + message + "\n")) << "on the log";
  EXPECT_THAT(fail, HasSubstr("\n" + message + "\n")) << "and on its own line on standard error";
}

TEST(MemCeilingProcess, ReadsTheOwnFootprint) {
  auto own = process_memory_bytes(::getpid());
  ASSERT_TRUE(own);
  EXPECT_GT(*own, 1u << 20) << "a test process holds more than a megabyte";
  // A child that has been reaped no longer exists.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(process_memory_bytes(child), std::nullopt);
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(MemCeilingSpawn, BadOrMissingSettingStartsNothingAndLogsNothing) {
  for (const char* value : {static_cast<const char*>(nullptr), "0", "abc", "-5", ""}) {
    SCOPED_TRACE(value ? value : "<unset>");
    if (value) {
      ::setenv("QUORVANE_MEM_CEILING_BYTES", value, 1);
    } else {
      ::unsetenv("QUORVANE_MEM_CEILING_BYTES");
    }
    size_t before = thread_count();
    ::testing::internal::CaptureStderr();
    spawn_mem_ceiling_watchdog("data-node");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(thread_count(), before);
  }
  ::unsetenv("QUORVANE_MEM_CEILING_BYTES");
}

// The whole watchdog in a child process: a 1-byte ceiling is breached by any
// process, so the second sample ends the child with status 87 and the
// FAIL-FAST line on standard error.
TEST(MemCeilingDeathTest, ChildAboveATinyCeilingExits87) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("QUORVANE_MEM_CEILING_BYTES", " +1 ", 1);
        spawn_mem_ceiling_watchdog_every("data-node", std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::exit(0);
      },
      ::testing::ExitedWithCode(87),
      "mem-ceiling watchdog armed: exit\\(87\\) if the process footprint exceeds 1 bytes(.|\n)*"
      "process memory [0-9]+ bytes exceeds the QUORVANE_MEM_CEILING_BYTES ceiling \\(1\\)(.|\n)*"
      "FAIL-FAST: process memory [0-9]+ bytes exceeded the QUORVANE_MEM_CEILING_BYTES ceiling \\(1\\)");
}

TEST(MemCeilingDeathTest, ChildBelowAHighCeilingKeepsRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("QUORVANE_MEM_CEILING_BYTES", "18446744073709551615", 1);
        spawn_mem_ceiling_watchdog_every("data-node", std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "mem-ceiling watchdog armed");
}

}  // namespace
}  // namespace quorvane::engine::shard
