// ReadMostlyPtr<T>: a shared_ptr slot read on every point read and replaced
// rarely (a published family table, a family's current version).
//
// std::atomic<std::shared_ptr> makes every load two read-modify-writes of the
// slot's lock word plus a reference count change on the object's one control
// block, so readers on many cores fight over two cache lines: 8 threads of
// readrandom spent about 40% of their time in four such loads. Here each of
// kStripes cache-line-sized stripes holds its own aliasing copy of the
// pointer (its own control block that owns one reference to the object), and
// a thread only ever touches the stripe it is assigned to.
//
// Ordering: store() locks every stripe (in index order), replaces every copy,
// then unlocks, so any load that returns the new pointer is ordered after all
// stripes hold it and no later load, on any thread, returns the old one: the
// same guarantee as one atomic slot. Stores allocate one small block per
// stripe and are meant for rare changes.
//
// Lifetime: the object lives while the slot or any pointer a load returned
// refers to it; nothing is kept by idle threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace quorvane::engine::mem {

template <typename T>
class ReadMostlyPtr {
 public:
  ReadMostlyPtr() = default;
  explicit ReadMostlyPtr(std::shared_ptr<T> value) { store(std::move(value)); }
  ReadMostlyPtr(const ReadMostlyPtr&) = delete;
  ReadMostlyPtr& operator=(const ReadMostlyPtr&) = delete;

  // The memory-order argument is accepted for drop-in use; loads and stores
  // are always sequentially consistent through the stripe locks.
  std::shared_ptr<T> load(std::memory_order = std::memory_order_seq_cst) const {
    Stripe& s = stripes[stripe_of_this_thread()];
    std::lock_guard lock(s.mutex);
    return s.copy;
  }

  void store(std::shared_ptr<T> value, std::memory_order = std::memory_order_seq_cst) {
    std::array<std::shared_ptr<T>, kStripes> fresh;
    if (value) {
      for (auto& f : fresh) {
        auto owner = std::make_shared<std::shared_ptr<T>>(value);
        T* raw = owner->get();
        f = std::shared_ptr<T>(std::move(owner), raw);
      }
    }
    for (auto& s : stripes) s.mutex.lock();
    for (size_t i = 0; i < kStripes; ++i) stripes[i].copy.swap(fresh[i]);
    for (auto& s : stripes) s.mutex.unlock();
    // The old copies are released here, outside the locks.
  }

 private:
  static constexpr size_t kStripes = 16;

  struct alignas(64) Stripe {
    std::mutex mutex;
    std::shared_ptr<T> copy;
  };

  static size_t stripe_of_this_thread() {
    static std::atomic<size_t> next_thread{0};
    thread_local const size_t index = next_thread.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return index;
  }

  mutable std::array<Stripe, kStripes> stripes;
};

}  // namespace quorvane::engine::mem
