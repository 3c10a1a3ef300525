#include "engine/background/rate_limiter.h"

#include <algorithm>

namespace quorvane::engine::background {
namespace {

class SteadyClock final : public RateLimiterClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void wait_for(std::unique_lock<std::mutex>& held, std::chrono::nanoseconds timeout) override {
    // Nothing signals this variable: it is a sleep that releases the mutex.
    idle.wait_for(held, timeout);
  }

 private:
  std::condition_variable idle;
};

}  // namespace

std::shared_ptr<RateLimiterClock> steady_rate_limiter_clock() { return std::make_shared<SteadyClock>(); }

RateLimiter::RateLimiter(uint64_t rate_bytes_per_sec, std::shared_ptr<RateLimiterClock> clock)
    : rate(rate_bytes_per_sec),
      clock(std::move(clock)),
      tokens(static_cast<double>(rate_bytes_per_sec)),
      last_refill(this->clock->now()) {}

void RateLimiter::refill_locked(std::chrono::steady_clock::time_point now) {
  if (now <= last_refill) return;
  const double elapsed = std::chrono::duration<double>(now - last_refill).count();
  tokens = std::min(tokens + elapsed * static_cast<double>(rate), static_cast<double>(rate));
  last_refill = now;
}

void RateLimiter::acquire(uint64_t bytes) {
  if (bytes == 0) return;
  std::unique_lock held(lock);
  if (rate == 0) return;
  const double need = static_cast<double>(bytes);
  const double capacity = static_cast<double>(rate);
  // A request above the capacity can never be covered: it is granted once the
  // bucket is full and leaves the balance in debt.
  const double threshold = std::min(need, capacity);
  while (true) {
    refill_locked(clock->now());
    if (tokens >= threshold) {
      tokens -= need;
      return;
    }
    const double wait_secs = std::min((threshold - tokens) / capacity, 1.0);
    clock->wait_for(held, std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::duration<double>(wait_secs)) +
                              std::chrono::nanoseconds(1));
  }
}

double RateLimiter::tokens_for_test() const {
  std::lock_guard held(lock);
  return tokens;
}

}  // namespace quorvane::engine::background
