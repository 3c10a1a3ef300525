#include "util/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "util/env.h"
#include "util/error.h"

namespace quorvane::util {
namespace {

struct Directive {
  std::string target;  // empty: every target
  LogLevel level;
};

struct Filter {
  std::vector<Directive> directives;  // most specific (longest target) first
  LogLevel default_level = LogLevel::Info;
  LogLevel max_level = LogLevel::Info;
};

std::atomic<std::shared_ptr<const Filter>> g_filter{std::make_shared<const Filter>()};
std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(LogLevel::Info)};
std::atomic<bool> g_initialised{false};

std::mutex g_stderr_mutex;
std::mutex g_file_mutex;
std::FILE* g_file = nullptr;

bool parse_level(std::string_view text, LogLevel* out) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"off", LogLevel::Off},     {"error", LogLevel::Error}, {"warn", LogLevel::Warn},
      {"info", LogLevel::Info},   {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (lower == name) {
      *out = level;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool target_matches(std::string_view target, std::string_view prefix) {
  return target.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Off: return "OFF";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return "INFO";
}

void set_log_filter(std::string_view directives) {
  auto filter = std::make_shared<Filter>();
  size_t start = 0;
  while (start <= directives.size()) {
    size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view entry = trim(directives.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    LogLevel level;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(entry, &level)) filter->default_level = level;
      continue;
    }
    if (parse_level(trim(entry.substr(eq + 1)), &level)) {
      filter->directives.push_back({std::string(trim(entry.substr(0, eq))), level});
    }
  }
  std::stable_sort(filter->directives.begin(), filter->directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  LogLevel max = filter->default_level;
  for (const auto& d : filter->directives) max = std::max(max, d.level);
  filter->max_level = max;
  g_max_level.store(static_cast<uint8_t>(max), std::memory_order_relaxed);
  g_filter.store(std::move(filter));
}

bool log_enabled(LogLevel level, std::string_view target) {
  if (static_cast<uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  auto filter = g_filter.load();
  for (const auto& d : filter->directives) {
    if (target_matches(target, d.target)) return level <= d.level && level != LogLevel::Off;
  }
  return level <= filter->default_level && level != LogLevel::Off;
}

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z [{}] {}: {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000,
                     log_level_name(level), target, message);
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  std::string line = format_log_line(level, target, message);
  bool ok;
  {
    std::lock_guard lock(g_stderr_mutex);
    ok = std::fwrite(line.data(), 1, line.size(), stderr) == line.size();
  }
  if (ok) {
    std::lock_guard lock(g_file_mutex);
    if (g_file != nullptr) {
      std::fwrite(line.data(), 1, line.size(), g_file);
      std::fflush(g_file);
    }
  }
}

void init_logging(std::string_view program_name) {
  if (g_initialised.exchange(true)) QV_FATAL("init_logging called twice");
  namespace fs = std::filesystem;
  // A value that is not valid UTF-8 counts as unset.
  if (auto dir_text = env_text("LOG_DIR")) {
    const char* dir = dir_text->c_str();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error(fmt::format("failed to create LOG_DIR: {}", ec.message()));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    std::string path = fmt::format("{}/{}_{}.log", dir, program_name, secs);
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
      throw std::runtime_error(
          fmt::format("failed to open log file {}: {}", path, std::error_code(errno, std::generic_category()).message()));
    }
    fmt::print(stderr, "Logging to {}\n", path);
    std::vector<std::string> names;
    std::string prefix = fmt::format("{}_", program_name);
    bool listed = true;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(".log")) names.push_back(std::move(name));
    }
    if (ec) listed = false;
    if (listed && names.size() > 5) {
      std::sort(names.begin(), names.end());
      for (size_t i = 0; i + 5 < names.size(); ++i) {
        std::error_code rm_ec;
        fs::remove(fmt::format("{}/{}", dir, names[i]), rm_ec);
      }
    }
    std::lock_guard lock(g_file_mutex);
    g_file = file;
  }
  if (const char* directives = std::getenv("QUORVANE_LOG"); directives != nullptr) {
    set_log_filter(directives);
  }
}

}  // namespace quorvane::util
