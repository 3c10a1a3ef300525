#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "util/log.h"
#include "util/test_temp_dir.h"

namespace quorvane::util {
namespace {

TEST(LogLine, FormatIsTimestampLevelTargetMessage) {
  struct Case {
    LogLevel level;
    const char* name;
  };
  const Case cases[] = {{LogLevel::Error, "ERROR"}, {LogLevel::Warn, "WARN"}, {LogLevel::Info, "INFO"},
                        {LogLevel::Debug, "DEBUG"}, {LogLevel::Trace, "TRACE"}};
  const std::regex line(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z \[([A-Z]+)\] ([^ ]+): (.*)\n$)");
  for (const auto& c : cases) {
    std::string text = format_log_line(c.level, "quorvane::boot::data_node", "acquired lock: x");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_EQ(m[1], c.name) << "the level is not widened to a fixed width";
    EXPECT_EQ(m[2], "quorvane::boot::data_node");
    EXPECT_EQ(m[3], "acquired lock: x");
  }
}

TEST(LogLine, TimestampIsCurrentUtc) {
  auto before = std::chrono::system_clock::now();
  std::string text = format_log_line(LogLevel::Info, "t", "m");
  auto after = std::chrono::system_clock::now();
  std::tm tm{};
  ASSERT_NE(strptime(text.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << text;
  auto secs = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_GE(secs, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(secs, after);
}

TEST(LogFilter, DirectivesSelectLevelsPerTargetPrefix) {
  set_log_filter("warn,quorvane::engine=debug,quorvane::engine::mem=off");
  struct Case {
    LogLevel level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {LogLevel::Warn, "quorvane::boot", true},
      {LogLevel::Info, "quorvane::boot", false},
      {LogLevel::Debug, "quorvane::engine::sst", true},
      {LogLevel::Trace, "quorvane::engine::sst", false},
      {LogLevel::Error, "quorvane::engine::mem::memtable_set", false},  // longest prefix wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_enabled(c.level, c.target), c.enabled) << c.target << " " << log_level_name(c.level);
  }
  set_log_filter("");
  EXPECT_TRUE(log_enabled(LogLevel::Info, "anything"));
  EXPECT_FALSE(log_enabled(LogLevel::Debug, "anything")) << "DEBUG needs the filter to enable it";
}

std::set<std::string> log_files(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// init_logging may run once per process, so each case runs in a forked
// child (the "fast" death-test style: the child shares the parent's temp dir).
class InitLogging : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(InitLogging, CreatesNestedDirWritesFileAndKeepsFiveNewest) {
  quorvane::testing::TempDir tmp("log_init");
  auto dir = tmp.path / "a" / "b";
  std::filesystem::create_directories(dir);
  const char* older[] = {"qvprog_1000000001.log", "qvprog_1000000002.log", "qvprog_1000000003.log",
                         "qvprog_1000000004.log", "qvprog_1000000005.log", "qvprog_1000000006.log",
                         "qvprog_1000000007.log"};
  for (const char* name : older) std::ofstream(dir / name) << "old\n";
  std::ofstream(dir / "other_1000000001.log") << "x";   // another program
  std::ofstream(dir / "qvprog_1000000000.txt") << "x";  // not a log name
  EXPECT_EXIT(
      {
        setenv("LOG_DIR", dir.c_str(), 1);
        unsetenv("QUORVANE_LOG");
        init_logging("qvprog");
        QV_LOG_INFO("quorvane::test", "hello {}", 7);
        QV_LOG_DEBUG("quorvane::test", "not shown");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "Logging to .*qvprog_[0-9]+\\.log");
  auto names = log_files(dir);
  std::string newest;
  for (const auto& n : names) {
    if (n.starts_with("qvprog_") && n.ends_with(".log")) newest = n;  // sorted: last is newest
  }
  EXPECT_EQ(names.count("other_1000000001.log"), 1u);
  EXPECT_EQ(names.count("qvprog_1000000000.txt"), 1u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(names.count(older[i - 1]), 0u) << older[i - 1];
  for (int i = 4; i <= 7; ++i) EXPECT_EQ(names.count(older[i - 1]), 1u) << older[i - 1];
  ASSERT_FALSE(newest.empty());
  ASSERT_NE(newest, "qvprog_1000000007.log");
  std::ifstream in(dir / newest);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(content.find("[INFO] quorvane::test: hello 7\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("not shown"), std::string::npos);
}

TEST_F(InitLogging, MissingNestedDirIsCreatedAndUnsetDirCreatesNothing) {
  quorvane::testing::TempDir tmp("log_nested");
  auto dir = tmp.path / "x" / "y" / "z";
  EXPECT_EXIT(
      {
        setenv("LOG_DIR", dir.c_str(), 1);
        init_logging("qvprog");
        std::exit(std::filesystem::is_directory(dir) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "Logging to");
  EXPECT_EQ(log_files(dir).size(), 1u);
  EXPECT_EXIT(
      {
        unsetenv("LOG_DIR");
        init_logging("qvprog");
        QV_LOG_INFO("quorvane::test", "only on stderr");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^[^L]*only on stderr");
}

TEST_F(InitLogging, SecondCallIsBrokenInvariant) {
  EXPECT_EXIT(
      {
        unsetenv("LOG_DIR");
        init_logging("qvprog");
        try {
          init_logging("qvprog");
        } catch (const std::logic_error&) {
          std::exit(0);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(InitLogging, UncreatableDirIsFatal) {
  quorvane::testing::TempDir tmp("log_bad");
  std::ofstream(tmp.path / "file") << "x";
  auto dir = tmp.path / "file" / "sub";  // a regular file in the way
  EXPECT_EXIT(
      {
        setenv("LOG_DIR", dir.c_str(), 1);
        try {
          init_logging("qvprog");
        } catch (const std::runtime_error& e) {
          fprintf(stderr, "%s\n", e.what());
          std::exit(5);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(5), "failed to create LOG_DIR");
}

}  // namespace
}  // namespace quorvane::util
