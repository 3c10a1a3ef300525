// An asynchronous counting semaphore with owned permits.
//
// acquire(n) suspends the calling coroutine until n permits are free and
// returns a SemaphorePermit that gives them back when it is destroyed (or
// when release() is called). A permit holds the semaphore alive, so it may
// outlive every other handle. Waiters are served first come, first served: a
// large request at the head of the queue is not overtaken by smaller ones.
//
// close() wakes every waiter with no permit and makes every later acquire
// fail; permits already handed out stay valid and are returned normally.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "util/async_wait.h"

namespace quorvane::util {

class AsyncSemaphore;

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  size_t count() const { return count_held; }
  // Gives the permits back now; the permit is then empty.
  void release();

 private:
  friend class AsyncSemaphore;
  SemaphorePermit(std::shared_ptr<AsyncSemaphore> owner, size_t count);

  std::shared_ptr<AsyncSemaphore> owner;
  size_t count_held = 0;
};

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  static std::shared_ptr<AsyncSemaphore> create(size_t permits);

  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore();

  // n permits, waiting for them when necessary; nullopt once the semaphore is
  // closed. Asking for 0 permits succeeds at once with an empty permit.
  asio::awaitable<std::optional<SemaphorePermit>> acquire(size_t n = 1);
  // n permits when they are free now and nobody is queued; else nullopt.
  std::optional<SemaphorePermit> try_acquire(size_t n = 1);

  // Adds permits (wakes waiters that now fit).
  void add_permits(size_t n);
  void close();

  size_t available() const;
  bool is_closed() const;

 private:
  explicit AsyncSemaphore(size_t permits);
  friend class SemaphorePermit;

  struct Waiter {
    size_t wanted;
    Resume<bool> resume;  // true: the permits were granted; false: closed
  };

  // Returns permits and grants queued waiters in order; called without mutex.
  void give_back(size_t n);
  // Grants head-of-queue waiters that fit; mutex held.
  void grant_waiters_locked();

  mutable std::mutex mutex;
  size_t permits;              // guarded by mutex
  bool closed = false;         // guarded by mutex
  std::deque<Waiter> waiters;  // guarded by mutex
};

}  // namespace quorvane::util
