#include "engine/shard/mem_ceiling.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/env.h"
#include "util/error.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvane::engine::shard {
namespace {

constexpr const char* kLogTarget = "quorvane::util::mem_ceiling";

// Writes all of text to standard error with plain write(2): it must survive
// logging being off and be out before the immediate exit.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<uint64_t> parse_mem_ceiling(std::string_view text) {
  auto value = util::parse_unsigned_decimal(util::trim_unicode_whitespace(text), UINT64_MAX);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::optional<uint64_t> mem_ceiling_from_env() {
  auto text = util::env_text("QUORVANE_MEM_CEILING_BYTES");
  if (!text) return std::nullopt;
  return parse_mem_ceiling(*text);
}

std::optional<uint64_t> process_memory_bytes(pid_t pid) {
  // /proc/<pid>/statm: total and resident sizes in pages, then more fields.
  std::string path = fmt::format("/proc/{}/statm", pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof(buf) - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  unsigned long long total_pages = 0;
  unsigned long long resident_pages = 0;
  if (std::sscanf(buf, "%llu %llu", &total_pages, &resident_pages) != 2) return std::nullopt;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return static_cast<uint64_t>(resident_pages) * static_cast<uint64_t>(page);
}

MemCeilingWatchdog::MemCeilingWatchdog(std::string role, uint64_t ceiling, Sampler sampler)
    : role(std::move(role)), ceiling(ceiling), sampler(std::move(sampler)) {}

std::string MemCeilingWatchdog::fail_message(uint64_t memory) const {
  return fmt::format(
      "[{}] FAIL-FAST: process memory {} bytes exceeded the QUORVANE_MEM_CEILING_BYTES ceiling ({}) on consecutive "
      "samples — exiting {} rather than dragging the whole box into swap. The dirty-shutdown marker stays armed; the "
      "next boot reconciles.",
      role, memory, ceiling, kMemCeilingExitCode);
}

MemCeilingWatchdog::Outcome MemCeilingWatchdog::sample() {
  std::optional<uint64_t> memory = sampler();
  if (!memory) return Outcome::skipped;
  if (*memory <= ceiling) {
    breached_state = false;
    return Outcome::below;
  }
  if (breached_state) {
    std::string message = fail_message(*memory);
    QV_LOG_ERROR(kLogTarget, "{}", message);
    write_stderr(message + "\n");
    return Outcome::fail;
  }
  QV_LOG_WARN(kLogTarget,
              "[{}] process memory {} bytes exceeds the QUORVANE_MEM_CEILING_BYTES ceiling ({}); one more "
              "consecutive breach fails fast",
              role, *memory, ceiling);
  breached_state = true;
  return Outcome::warned;
}

void spawn_mem_ceiling_watchdog(std::string_view role) {
  spawn_mem_ceiling_watchdog_every(role, std::chrono::duration_cast<std::chrono::milliseconds>(kMemCeilingSamplePeriod));
}

void spawn_mem_ceiling_watchdog_every(std::string_view role, std::chrono::milliseconds period) {
  std::optional<uint64_t> ceiling = mem_ceiling_from_env();
  if (!ceiling) return;
  // getpid cannot fail on Linux, so the watchdog is never disabled for want
  // of its own id.
  const pid_t pid = ::getpid();
  QV_LOG_INFO(kLogTarget,
              "[{}] mem-ceiling watchdog armed: exit({}) if the process footprint exceeds {} bytes on two consecutive "
              "{}s samples (QUORVANE_MEM_CEILING_BYTES=0 disables)",
              role, kMemCeilingExitCode, *ceiling,
              period.count() % 1000 == 0 ? fmt::format("{}", period.count() / 1000)
                                         : fmt::format("{}", static_cast<double>(period.count()) / 1000.0));

  MemCeilingWatchdog watchdog(std::string(role), *ceiling, [pid] { return process_memory_bytes(pid); });
  try {
    std::thread thread([watchdog = std::move(watchdog), period]() mutable {
      ::pthread_setname_np(::pthread_self(), "mem-ceiling");
      for (;;) {
        std::this_thread::sleep_for(period);
        if (watchdog.sample() == MemCeilingWatchdog::Outcome::fail) std::_Exit(kMemCeilingExitCode);
      }
    });
    thread.detach();
  } catch (const std::system_error&) {
    QV_FATAL("spawn mem-ceiling watchdog thread");
  }
}

}  // namespace quorvane::engine::shard
