#include "util/hlc.h"

#include <chrono>
#include <limits>

namespace quorvane::util {

Hlc::Hlc(uint64_t id) : Hlc(id, &Hlc::system_wall_ms) {}

Hlc::Hlc(uint64_t id, WallClock wall_clock) : id(id), wall_clock(std::move(wall_clock)) {}

uint64_t Hlc::system_wall_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

HlcTimestamp Hlc::now() {
  // Read before taking the lock: a caller that waited may get a timestamp
  // based on an older reading, which the comparison below keeps monotonic.
  const uint64_t wall = wall_clock();
  std::lock_guard lock(mutex);
  if (last_physical_ms >= wall) {
    if (logical == std::numeric_limits<uint16_t>::max()) {
      if (last_physical_ms != std::numeric_limits<uint64_t>::max()) ++last_physical_ms;
      logical = 0;
    } else {
      ++logical;
    }
  } else {
    last_physical_ms = wall;
    logical = 0;
  }
  return HlcTimestamp{last_physical_ms, logical};
}

std::shared_ptr<Hlc> global_hlc(uint64_t id) {
  static const std::shared_ptr<Hlc> clock = std::make_shared<Hlc>(id);
  return clock;
}

}  // namespace quorvane::util
