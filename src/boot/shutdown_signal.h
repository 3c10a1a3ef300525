// The process's shutdown signal: SIGINT (Ctrl+C) or SIGTERM.
//
// One ShutdownSignal is installed early in start-up and shared by reference;
// it keeps both signals caught for its whole life, so a signal that comes
// before anyone waits is not lost and a repeated one does not kill the
// process. Every wait_shutdown_signal() completes on the first signal (at
// once when it already came) and logs its own "Received SIGINT, shutting
// down…" line (SIGTERM for that signal).
//
// Thread safety: wait_shutdown_signal and trigger may be used from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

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

  // Acts as if the signal had arrived (0 until one did).
  void trigger(int signal_number);
  int received() const { return state.borrow(); }

 private:
  void arm();

  asio::signal_set signals;
  util::WatchSender<int> state{0};  // the first signal number, 0 before
};

}  // namespace quorvane::boot
