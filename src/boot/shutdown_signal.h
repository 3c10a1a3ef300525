// The process's shutdown signal: SIGINT (Ctrl+C) or SIGTERM.
//
// One ShutdownSignal is installed early in start-up and shared by reference;
// it keeps both signals caught for its whole life, so a signal that comes
// before anyone waits is not lost and a repeated one does not kill the
// process. Every wait_shutdown_signal() completes on the first signal (at
// once when it already came) and logs its own "Received SIGINT, shutting
// down…" line (SIGTERM for that signal).
//
// A start-up failure after the data node started ends it the same way, with
// its own reason: stop_for(reason) completes every wait, which then logs
// "Shutting down: {reason}" instead of a signal line.
//
// Start-up keeps the process's ShutdownSignal for the life of the process, so
// no wait ever completes because the signal went away.
//
// Thread safety: wait_shutdown_signal, trigger and stop_for may be used from
// any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include <mutex>
#include <string>

#include "util/watch.h"

namespace quorvane::boot {

class ShutdownSignal {
 public:
  // Registers for SIGINT and SIGTERM; a failed registration is fatal
  // ("failed to install CTRL+C handler").
  explicit ShutdownSignal(asio::any_io_executor executor);
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Completes once the signal came; logs which one.
  asio::awaitable<void> wait_shutdown_signal();

  // Acts as if the signal had arrived (0 until one did). The first signal
  // or stop_for wins.
  void trigger(int signal_number);
  int received() const { return state.borrow(); }

  // Completes every wait for a reason other than a signal.
  void stop_for(std::string reason);
  // The reason given to stop_for, empty when a signal came first (or none).
  std::string stop_reason() const;

  // The value of received() after stop_for.
  static constexpr int kStoppedForFailure = -1;

 private:
  void arm();

  asio::signal_set signals;
  mutable std::mutex reason_mutex;
  std::string reason;               // set before state turns kStoppedForFailure
  util::WatchSender<int> state{0};  // the first signal number, 0 before
};

}  // namespace quorvane::boot
