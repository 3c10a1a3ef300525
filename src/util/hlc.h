// Hybrid logical clock: timestamps that never go backwards within a process,
// even when the wall clock stalls or steps back, while staying close to
// wall-clock time.
//
// A timestamp is (physical_ms, logical): milliseconds since the Unix epoch and
// a 16-bit counter. Its packed form, used wherever a timestamp is stored or
// sent as one number, is physical_ms << 16 | logical; packed values order
// exactly as the pairs do (the top 16 bits of physical_ms fall away, harmless
// for any date before the year 10000).
//
// Thread safety: Hlc::now may be called from any thread; concurrent callers
// receive distinct, strictly increasing timestamps in lock order.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvane::util {

struct HlcTimestamp {
  uint64_t physical_ms = 0;
  uint16_t logical = 0;

  uint64_t packed() const { return (physical_ms << 16) | logical; }
  auto operator<=>(const HlcTimestamp&) const = default;
};

class Hlc {
 public:
  // Milliseconds since the Unix epoch; a clock before the epoch reads 0.
  using WallClock = std::function<uint64_t()>;

  explicit Hlc(uint64_t id);
  // For tests: a clock that reads the given wall clock instead of the system's.
  Hlc(uint64_t id, WallClock wall_clock);

  Hlc(const Hlc&) = delete;
  Hlc& operator=(const Hlc&) = delete;

  // The next timestamp, strictly greater than every one this clock returned
  // before. When the wall clock has not passed the last timestamp the logical
  // counter rises; at 65535 it rolls over into the next millisecond.
  HlcTimestamp now();

  // Set at creation (the process-wide clock has 0); not read by now().
  const uint64_t id;

  // The system wall clock in whole milliseconds since the Unix epoch.
  static uint64_t system_wall_ms();

 private:
  const WallClock wall_clock;
  std::mutex mutex;
  uint64_t last_physical_ms = 0;  // guarded by mutex
  uint16_t logical = 0;           // guarded by mutex
};

// The one process-wide clock, created on first use with the id passed then
// (every caller passes 0); later calls return the same clock whatever they pass.
std::shared_ptr<Hlc> global_hlc(uint64_t id);

}  // namespace quorvane::util
