// A watch: one versioned value that receivers read and wait on.
//
// The sender replaces the value; each replacement raises the version by one.
// A receiver remembers the version it has seen: changed() completes as soon as
// a newer version exists (at once when one already does) and marks it seen.
// Only the newest value is kept; intermediate ones may be skipped.
//
// When the sender is destroyed, changed() reports false once every version
// has been seen; borrow() keeps returning the last value.
//
// Thread safety: sender and receivers may be used from any thread; one
// receiver object is used by one coroutine at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/async_wait.h"

namespace quorvane::util {

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  uint64_t version = 0;
  bool closed = false;
  std::vector<Resume<bool>> waiting;

  void wake_all_locked() {
    for (auto& r : waiting) r(true);
    waiting.clear();
  }
};

}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state->mutex);
    return state->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state->mutex);
    seen = state->version;
    return state->value;
  }
  uint64_t version() const {
    std::lock_guard lock(state->mutex);
    return state->version;
  }
  bool has_changed() const {
    std::lock_guard lock(state->mutex);
    return state->version != seen;
  }

  // Waits for a version newer than the one seen and marks it seen: true.
  // The sender is gone and nothing newer exists: false.
  asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->version != seen) {
          seen = state->version;
          co_return true;
        }
        if (state->closed) co_return false;
      }
      co_await suspend_until<bool>([this](Resume<bool> resume) {
        std::lock_guard lock(state->mutex);
        if (state->version != seen || state->closed) {
          resume(true);
        } else {
          state->waiting.push_back(std::move(resume));
        }
      });
    }
  }

 private:
  template <typename>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, uint64_t seen)
      : state(std::move(state)), seen(seen) {}

  std::shared_ptr<detail::WatchState<T>> state;
  uint64_t seen;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->wake_all_locked();
  }

  // Replaces the value, raises the version and wakes every waiting receiver.
  void send(T value) {
    std::lock_guard lock(state->mutex);
    state->value = std::move(value);
    ++state->version;
    state->wake_all_locked();
  }

  T borrow() const {
    std::lock_guard lock(state->mutex);
    return state->value;
  }

  // A receiver that has seen the current version.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state->mutex);
    return WatchReceiver<T>(state, state->version);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state;
};

}  // namespace quorvane::util
