// The process-wide logger.
//
// One line per record on standard error, and when LOG_DIR is set also
// appended to "{LOG_DIR}/{program}_{unix_seconds}.log":
//
//   2026-12-16T15:39:34.123Z [INFO] quorvane::boot::data_node: message
//
// The level filter is INFO for every target unless QUORVANE_LOG holds
// directives: a comma-separated list of a level (off, error, warn, info,
// debug, trace) for all targets, or target=level for targets beginning with
// that module path. Records logged before init_logging use the default filter
// and go to standard error only.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvane::util {

enum class LogLevel : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view log_level_name(LogLevel level);

// Installs the process-wide logger: opens the LOG_DIR file, prints
// "Logging to {}" and keeps the five newest files of the program. Throws
// std::runtime_error with "failed to create LOG_DIR: ..." or
// "failed to open log file {}: {}" when the directory or file cannot be made.
// A second call is a broken invariant.
void init_logging(std::string_view program_name);

// True when a record of this level and target would be written.
bool log_enabled(LogLevel level, std::string_view target);

// Formats and writes one record (no filter test: callers use the macros).
void log_write(LogLevel level, std::string_view target, std::string_view message);

// The formatted line for a record at the current time, with the line feed.
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message);

// Parses filter directives (the QUORVANE_LOG syntax) and installs them; used
// by init_logging and by tests.
void set_log_filter(std::string_view directives);

}  // namespace quorvane::util

#define QV_LOG(level, target, ...)                                              \
  do {                                                                          \
    if (::quorvane::util::log_enabled((level), (target))) {                     \
      ::quorvane::util::log_write((level), (target), fmt::format(__VA_ARGS__)); \
    }                                                                           \
  } while (0)

#define QV_LOG_ERROR(target, ...) QV_LOG(::quorvane::util::LogLevel::Error, target, __VA_ARGS__)
#define QV_LOG_WARN(target, ...) QV_LOG(::quorvane::util::LogLevel::Warn, target, __VA_ARGS__)
#define QV_LOG_INFO(target, ...) QV_LOG(::quorvane::util::LogLevel::Info, target, __VA_ARGS__)
#define QV_LOG_DEBUG(target, ...) QV_LOG(::quorvane::util::LogLevel::Debug, target, __VA_ARGS__)
#define QV_LOG_TRACE(target, ...) QV_LOG(::quorvane::util::LogLevel::Trace, target, __VA_ARGS__)
