#include "engine/mem/arena.h"

#include <immintrin.h>

namespace quorvane::engine::mem {

char* Arena::allocate(size_t n, size_t align) {
  uint8_t expected = 0;
  while (!lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    expected = 0;
    _mm_pause();
  }
  char* out = allocate_locked(n, align);
  lock.store(0, std::memory_order_release);
  return out;
}

char* Arena::allocate_locked(size_t n, size_t align) {
  auto fits = [&]() -> char* {
    if (ptr == nullptr) return nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    if (p - reinterpret_cast<uintptr_t>(chunk_begin) < n) return nullptr;
    p = (p - n) & ~(uintptr_t{align} - 1);
    if (p < reinterpret_cast<uintptr_t>(chunk_begin)) return nullptr;
    return reinterpret_cast<char*>(p);
  };
  if (char* p = fits()) {
    ptr = p;
    return p;
  }
  // Large requests get a chunk of their own and leave the current chunk in
  // place.
  if (n > kChunkSize / 4) {
    chunks.emplace_back(new char[n + align]);
    usage.fetch_add(n + align, std::memory_order_relaxed);
    uintptr_t p = reinterpret_cast<uintptr_t>(chunks.back().get());
    p = (p + align - 1) & ~(uintptr_t{align} - 1);
    return reinterpret_cast<char*>(p);
  }
  chunks.emplace_back(new char[kChunkSize]);
  usage.fetch_add(kChunkSize, std::memory_order_relaxed);
  chunk_begin = chunks.back().get();
  ptr = chunk_begin + kChunkSize;
  char* p = fits();
  ptr = p;
  return p;
}

}  // namespace quorvane::engine::mem
