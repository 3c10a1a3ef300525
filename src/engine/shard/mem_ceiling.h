// Memory-ceiling watchdog: an optional guard against runaway memory use of
// the data node.
//
// When QUORVANE_MEM_CEILING_BYTES holds a positive number, a detached thread
// named "mem-ceiling" samples the process's resident memory every 5 seconds
// and ends the whole process at once with exit code 87 when two consecutive
// readable samples are strictly above the ceiling. No shutdown path runs, so
// the dirty-shutdown marker stays armed and the next boot reconciles; that is
// preferred to dragging the machine into swap. A sample that cannot be read
// neither arms nor clears a pending breach.
//
// Thread safety: spawn_mem_ceiling_watchdog is called once per process at
// start-up. The thread shares nothing with the rest of the process and takes
// none of its locks; it is never stopped or joined.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace quorvane::engine::shard {

inline constexpr int kMemCeilingExitCode = 87;
inline constexpr std::chrono::seconds kMemCeilingSamplePeriod{5};

// The ceiling a QUORVANE_MEM_CEILING_BYTES text sets: surrounding white
// space trimmed, an unsigned 64-bit decimal with an optional leading "+".
// Nullopt (watchdog off) when the text does not parse or is 0.
std::optional<uint64_t> parse_mem_ceiling(std::string_view text);
// The same for the variable; unset or not valid UTF-8 is off.
std::optional<uint64_t> mem_ceiling_from_env();

// The resident memory of a process in bytes (the process footprint), or
// nullopt when the process cannot be read.
std::optional<uint64_t> process_memory_bytes(pid_t pid);

// The breach rule, one sample at a time; the thread loop drives it.
// Not thread safe: owned by the watchdog thread (or a test).
class MemCeilingWatchdog {
 public:
  // Reads the memory figure; nullopt when the process cannot be read.
  using Sampler = std::function<std::optional<uint64_t>()>;

  enum class Outcome {
    skipped,  // unreadable sample: breached keeps its value
    below,    // at or below the ceiling: breached cleared
    warned,   // first sample above: warn line, breached set
    fail,     // second consecutive sample above: the process must exit 87
  };

  MemCeilingWatchdog(std::string role, uint64_t ceiling, Sampler sampler);

  // Takes one sample and applies the rule. On Outcome::fail the FAIL-FAST
  // line has been logged and written to standard error; the caller exits.
  Outcome sample();

  bool breached() const { return breached_state; }
  std::string fail_message(uint64_t memory) const;

  const std::string role;
  const uint64_t ceiling;

 private:
  Sampler sampler;
  bool breached_state = false;
};

// Starts the watchdog when QUORVANE_MEM_CEILING_BYTES is set to a positive
// number; otherwise returns without a log line. Called once by the data
// node's start-up with the role text "data-node". A thread that cannot be
// created is fatal ("spawn mem-ceiling watchdog thread").
void spawn_mem_ceiling_watchdog(std::string_view role);

// spawn_mem_ceiling_watchdog with another sample period (tests use a short
// one to see the exit without waiting 10 seconds).
void spawn_mem_ceiling_watchdog_every(std::string_view role, std::chrono::milliseconds period);

}  // namespace quorvane::engine::shard
