#include "engine/version/snapshot_list.h"

namespace quorvane::engine::version {

void SnapshotList::acquire(uint64_t sequence) {
  std::lock_guard lock(mutex);
  ++pins[sequence];
}

void SnapshotList::release(uint64_t sequence) {
  std::lock_guard lock(mutex);
  auto it = pins.find(sequence);
  if (it == pins.end()) return;
  if (--it->second == 0) pins.erase(it);
}

uint64_t SnapshotList::oldest() const {
  std::lock_guard lock(mutex);
  return pins.empty() ? std::numeric_limits<uint64_t>::max() : pins.begin()->first;
}

std::vector<uint64_t> SnapshotList::pinned_sequences() const {
  std::lock_guard lock(mutex);
  std::vector<uint64_t> out;
  out.reserve(pins.size());
  for (const auto& [seq, count] : pins) out.push_back(seq);
  return out;
}

}  // namespace quorvane::engine::version
