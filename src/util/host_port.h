// "host:port" address texts, as the settings of the listeners carry them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace quorvane::util {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port;
};

// Splits at the last ":"; "[v6]:port" has its brackets removed. Errors:
// "invalid socket address" (no colon), "invalid port value".
std::expected<HostPort, std::string> split_host_port(const std::string& addr);

}  // namespace quorvane::util
