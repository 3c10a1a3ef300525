// A broadcast channel with a fixed capacity and a lag count.
//
// Every value sent reaches every receiver subscribed at the time of sending.
// The channel keeps the newest `capacity` values; a receiver that falls
// further behind loses the oldest ones and learns how many on its next
// receive (BroadcastError::lagged with `skipped`), then continues with the
// oldest value still kept. Senders never wait.
//
// The channel closes when the last sender is destroyed (or close() is called):
// receivers first drain what is kept, then get BroadcastError::closed.
//
// Thread safety: senders and receivers may be used from any thread; one
// receiver object is used by one coroutine at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/async_wait.h"
#include "util/error.h"

namespace quorvane::util {

struct BroadcastError {
  enum class Kind { lagged, closed };
  Kind kind;
  uint64_t skipped = 0;  // values lost, for lagged

  static BroadcastError lagged(uint64_t n) { return {Kind::lagged, n}; }
  static BroadcastError closed() { return {Kind::closed, 0}; }
  bool operator==(const BroadcastError&) const = default;
};

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(size_t capacity) : capacity(capacity) {}

  const size_t capacity;
  std::mutex mutex;
  std::deque<T> values;        // sequence numbers [head_seq, next_seq)
  uint64_t head_seq = 0;
  uint64_t next_seq = 0;
  size_t senders = 0;
  size_t receivers = 0;
  bool closed = false;
  std::vector<Resume<bool>> waiting;  // parked receivers; woken on send or close

  void wake_all_locked() {
    for (auto& r : waiting) r(true);
    waiting.clear();
  }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state(std::move(other.state)), position(other.position) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!state) return;
    std::lock_guard lock(state->mutex);
    --state->receivers;
  }

  // The next value, waiting for one when none is pending.
  asio::awaitable<std::expected<T, BroadcastError>> recv() {
    for (;;) {
      if (auto got = try_recv(); got || got.error().kind != BroadcastError::Kind::closed ||
                                 is_closed()) {
        co_return got;
      }
      co_await suspend_until<bool>([this](Resume<bool> resume) {
        std::lock_guard lock(state->mutex);
        // Re-check under the lock: a value or the close may have come meanwhile.
        if (position < state->next_seq || state->closed) {
          resume(true);
        } else {
          state->waiting.push_back(std::move(resume));
        }
      });
    }
  }

  // The next value without waiting. When nothing is pending and the channel
  // is open this reports `closed` too; use recv() to wait, or check
  // is_closed().
  std::expected<T, BroadcastError> try_recv() {
    std::lock_guard lock(state->mutex);
    if (position < state->head_seq) {
      uint64_t skipped = state->head_seq - position;
      position = state->head_seq;
      return std::unexpected(BroadcastError::lagged(skipped));
    }
    if (position < state->next_seq) {
      return state->values[position++ - state->head_seq];
    }
    return std::unexpected(BroadcastError::closed());
  }

  bool is_closed() const {
    std::lock_guard lock(state->mutex);
    return state->closed && position >= state->next_seq;
  }

 private:
  template <typename>
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, uint64_t position)
      : state(std::move(state)), position(position) {}

  std::shared_ptr<detail::BroadcastState<T>> state;
  uint64_t position;  // sequence number of the next value to read
};

template <typename T>
class BroadcastSender {
 public:
  // capacity must be at least 1.
  explicit BroadcastSender(size_t capacity)
      : state(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    QV_INVARIANT(capacity > 0, "broadcast capacity must be at least 1");
    state->senders = 1;
  }
  BroadcastSender(const BroadcastSender& other) : state(other.state) {
    std::lock_guard lock(state->mutex);
    ++state->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state(std::move(other.state)) {}
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() {
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) {
      state->closed = true;
      state->wake_all_locked();
    }
  }

  // Sends to every current receiver; returns how many there are (0: the
  // value is not kept). Sending on a closed channel returns 0.
  size_t send(T value) {
    std::lock_guard lock(state->mutex);
    if (state->closed || state->receivers == 0) return 0;
    state->values.push_back(std::move(value));
    ++state->next_seq;
    if (state->values.size() > state->capacity) {
      state->values.pop_front();
      ++state->head_seq;
    }
    state->wake_all_locked();
    return state->receivers;
  }

  // A receiver that sees every value sent from now on.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(state->mutex);
    ++state->receivers;
    return BroadcastReceiver<T>(state, state->next_seq);
  }

  void close() {
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->wake_all_locked();
  }

  size_t receiver_count() const {
    std::lock_guard lock(state->mutex);
    return state->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state;
};

}  // namespace quorvane::util
