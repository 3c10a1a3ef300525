// The readiness probe of the start-up: a role is ready once a TCP connection
// to its address opens.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "boot/boot_error.h"

namespace quorvane::boot {

struct ProbePolicy {
  int attempts = 600;
  std::chrono::milliseconds pause{100};
};

// Connects to addr ("host:port", each resolved address in turn) until one
// connection opens (closed at once) or `attempts` attempts failed, pausing
// after each failure. The error reads "{role} did not become ready on {addr}
// within 60s" whatever time passed. Success is logged at DEBUG (target
// quorvane::boot::readiness) with the number of attempts it took.
asio::awaitable<std::expected<void, BootError>> wait_for_port(std::string addr, std::string role,
                                                              ProbePolicy policy = {});

}  // namespace quorvane::boot
