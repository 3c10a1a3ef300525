// SnapshotList: the sequence numbers pinned by readers, with a pin count
// each. Reads at a snapshot see nothing newer; compaction keeps what the
// pinned sequences can still see.
//
// Thread safety: every method may be called from any thread (one mutex).
// No method fails.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace quorvane::engine::version {

class SnapshotList {
 public:
  void acquire(uint64_t sequence);
  // Releasing a sequence that is not pinned changes nothing.
  void release(uint64_t sequence);
  // The smallest pinned sequence, or u64 max when nothing is pinned.
  uint64_t oldest() const;
  // Every pinned sequence once, ascending.
  std::vector<uint64_t> pinned_sequences() const;

 private:
  mutable std::mutex mutex;
  std::map<uint64_t, uint64_t> pins;
};

}  // namespace quorvane::engine::version
