#include "engine/version/compaction/merge_arena.h"

#include <cstring>

namespace quorvane::engine::version::compaction {

namespace {
class SpinGuard {
 public:
  explicit SpinGuard(std::atomic_flag& f) : flag(f) {
    while (flag.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~SpinGuard() { flag.clear(std::memory_order_release); }

 private:
  std::atomic_flag& flag;
};
}  // namespace

char* MergeArena::allocate_locked(size_t n) {
  if (n == 0) return nullptr;
  if (n > remaining) {
    // Large copies get a block of their own so the current block keeps its room.
    if (n > block_size / 4) {
      blocks.push_back(std::make_unique<char[]>(n));
      allocated += n;
      return blocks.back().get();
    }
    blocks.push_back(std::make_unique<char[]>(block_size));
    allocated += block_size;
    cursor = blocks.back().get();
    remaining = block_size;
  }
  char* out = cursor;
  cursor += n;
  remaining -= n;
  return out;
}

std::string_view MergeArena::copy(std::string_view bytes) {
  SpinGuard guard(lock);
  char* p = allocate_locked(bytes.size());
  if (p == nullptr) return {};
  std::memcpy(p, bytes.data(), bytes.size());
  return {p, bytes.size()};
}

std::string_view MergeArena::copy2(std::string_view a, std::string_view b) {
  SpinGuard guard(lock);
  char* p = allocate_locked(a.size() + b.size());
  if (p == nullptr) return {};
  if (!a.empty()) std::memcpy(p, a.data(), a.size());
  if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
  return {p, a.size() + b.size()};
}

}  // namespace quorvane::engine::version::compaction
