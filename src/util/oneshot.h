// A one-shot reply: one value handed from one sender to one receiver.
//
//   auto [tx, rx] = make_oneshot<int>();
//   tx.send(42);                       // false when the receiver is gone
//   std::optional<int> v = co_await rx.receive();   // nullopt: sender dropped
//
// Destroying the sender without sending completes the receiver with nullopt,
// so a request whose handler fails never leaves its caller waiting.
//
// Thread safety: the two ends may live on different threads; each end is used
// by one thread at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "util/async_wait.h"

namespace quorvane::util {

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;      // sent or dropped
  bool receiver_gone = false;
  std::optional<Resume<bool>> waiting;
};

}  // namespace detail

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish();
      state = std::move(other.state);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() { finish(); }

  // Hands the value over; false when the receiver is gone or a value was
  // already sent.
  bool send(T value) {
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    if (state->sender_done || state->receiver_gone) return false;
    state->value = std::move(value);
    state->sender_done = true;
    if (state->waiting) (*std::exchange(state->waiting, std::nullopt))(true);
    return true;
  }

  bool is_closed() const {
    if (!state) return true;
    std::lock_guard lock(state->mutex);
    return state->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state(std::move(state)) {}

  void finish() {
    if (!state) return;
    std::lock_guard lock(state->mutex);
    if (!state->sender_done) {
      state->sender_done = true;
      if (state->waiting) (*std::exchange(state->waiting, std::nullopt))(true);
    }
  }

  std::shared_ptr<detail::OneshotState<T>> state;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  ~OneshotReceiver() {
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
  }

  // The value, waiting for it; nullopt when the sender was dropped unsent.
  // May be awaited once.
  asio::awaitable<std::optional<T>> receive() {
    {
      std::lock_guard lock(state->mutex);
      if (state->sender_done) co_return std::exchange(state->value, std::nullopt);
    }
    co_await suspend_until<bool>([this](Resume<bool> resume) {
      std::lock_guard lock(state->mutex);
      if (state->sender_done) {
        resume(true);
      } else {
        state->waiting = std::move(resume);
      }
    });
    std::lock_guard lock(state->mutex);
    co_return std::exchange(state->value, std::nullopt);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state(std::move(state)) {}

  std::shared_ptr<detail::OneshotState<T>> state;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quorvane::util
