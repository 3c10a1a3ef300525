// A bump arena: allocates downward inside its current chunk and takes a new
// chunk when a request does not fit. Everything is freed at once when the
// arena is destroyed.
//
// Thread safety: allocate() may be called concurrently; a spin lock (held
// only while the pointer moves) serialises it. memory_usage() is safe at any
// time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvane::engine::mem {

class Arena {
 public:
  static constexpr size_t kChunkSize = 1 << 20;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // n bytes aligned to `align` (a power of two, at most 16).
  char* allocate(size_t n, size_t align = 1);

  // Bytes of chunks taken from the heap.
  size_t memory_usage() const { return usage.load(std::memory_order_relaxed); }

 private:
  char* allocate_locked(size_t n, size_t align);

  std::atomic<uint8_t> lock{0};
  std::vector<std::unique_ptr<char[]>> chunks;
  char* chunk_begin = nullptr;
  char* ptr = nullptr;  // next allocation ends here; moves down
  std::atomic<size_t> usage{0};
};

}  // namespace quorvane::engine::mem
