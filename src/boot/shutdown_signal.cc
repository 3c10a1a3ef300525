#include "boot/shutdown_signal.h"

#include <csignal>

#include "util/error.h"
#include "util/log.h"

namespace quorvane::boot {

ShutdownSignal::ShutdownSignal(asio::any_io_executor executor) : signals(executor) {
  std::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) QV_FATAL("failed to install CTRL+C handler");
  arm();
}

ShutdownSignal::~ShutdownSignal() {
  std::error_code ignored;
  signals.cancel(ignored);
}

void ShutdownSignal::arm() {
  signals.async_wait([this](const std::error_code& ec, int signal_number) {
    if (ec) return;  // cancelled: the object is going away
    trigger(signal_number);
    arm();  // keep catching: later signals are absorbed
  });
}

void ShutdownSignal::trigger(int signal_number) {
  std::lock_guard lock(reason_mutex);
  if (state.borrow() == 0) state.send(signal_number);
}

void ShutdownSignal::stop_for(std::string why) {
  std::lock_guard lock(reason_mutex);
  if (state.borrow() != 0) return;
  reason = std::move(why);
  state.send(kStoppedForFailure);
}

std::string ShutdownSignal::stop_reason() const {
  std::lock_guard lock(reason_mutex);
  return reason;
}

asio::awaitable<void> ShutdownSignal::wait_shutdown_signal() {
  auto rx = state.subscribe();
  while (rx.borrow() == 0) {
    if (!co_await rx.changed()) break;
  }
  if (rx.borrow() == 0) co_return;  // the signal's owner went away: no signal came
  if (rx.borrow() == kStoppedForFailure) {
    QV_LOG_INFO("quorvane::boot", "Shutting down: {}", stop_reason());
  } else {
    QV_LOG_INFO("quorvane::boot", "Received {}, shutting down\u2026", rx.borrow() == SIGTERM ? "SIGTERM" : "SIGINT");
  }
}

}  // namespace quorvane::boot
