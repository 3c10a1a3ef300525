// RateLimiter: a token bucket that throttles the bytes flushes and
// compactions write. The bucket holds at most one second of the rate and
// starts full.
//
// Callers charge after writing (a table file's size once it is finished), so
// a single charge can be larger than the bucket. Such a request waits until
// the bucket is full and is then granted whole, leaving the balance below
// zero: the debt is paid by the waits of the requests that follow, so the
// long-run rate still holds and no caller waits forever.
//
// Thread safety: acquire may be called from any number of threads at once.
// The bucket is touched only under its mutex; waiting releases it. There is
// no fairness among waiters: each one refills and tests for itself when it
// wakes, and a request is granted whole or not at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quorvane::engine::background {

// The time source of the limiter; tests substitute one that advances time by
// exactly the waits asked for.
class RateLimiterClock {
 public:
  virtual ~RateLimiterClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Releases held for at most timeout (a timed wait that nothing signals),
  // then holds it again.
  virtual void wait_for(std::unique_lock<std::mutex>& held, std::chrono::nanoseconds timeout) = 0;
};

// The monotonic clock and a condition-variable wait.
std::shared_ptr<RateLimiterClock> steady_rate_limiter_clock();

class RateLimiter {
 public:
  // rate_bytes_per_sec 0 makes every acquire return at once.
  explicit RateLimiter(uint64_t rate_bytes_per_sec,
                       std::shared_ptr<RateLimiterClock> clock = steady_rate_limiter_clock());

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Blocks until bytes may be written. acquire(0) returns at once without
  // taking the mutex. Waits are capped at one second each, so the state is
  // looked at again at least once a second.
  void acquire(uint64_t bytes);

  uint64_t rate_bytes_per_sec() const { return rate; }
  // The current balance (negative while a large request is being paid off),
  // without refilling.
  double tokens_for_test() const;

 private:
  void refill_locked(std::chrono::steady_clock::time_point now);

  const uint64_t rate;
  std::shared_ptr<RateLimiterClock> clock;
  mutable std::mutex lock;
  double tokens;
  std::chrono::steady_clock::time_point last_refill;
};

}  // namespace quorvane::engine::background
