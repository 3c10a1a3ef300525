// Types shared by DbSM's snapshot hooks and the snapshot jobs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::raft::sm {

// The digest of a shard's data inside its range at an applied index: the
// wrapping sum of per-entry XXH3-128 hashes, so independent of order and of
// the physical layout of the tables.
struct StateDigest {
  std::string start_key;
  std::string end_key;
  unsigned __int128 digest = 0;
  uint64_t entry_count = 0;
  uint64_t applied_index = 0;
  // The digest as 16 bytes: the low 64 bits first, each half little-endian.
  std::array<uint8_t, 16> digest_bytes() const;
  bool operator==(const StateDigest&) const = default;
};

// Takes one encoded frame, or none for the end of the stream; false when
// the receiving end is gone. May block while the channel is full.
using SnapFrameSink = std::function<bool(std::optional<std::string>)>;

// Test seam: called at each step of an install ("validated", "intent",
// "cleared", "entries", "flushed", "evidence", "done").
using InstallStepHook = std::function<void(std::string_view step)>;

}  // namespace quorvane::raft::sm
