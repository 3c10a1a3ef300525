#include "util/host_port.h"

#include "util/env.h"

namespace quorvane::util {

std::expected<HostPort, std::string> split_host_port(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return std::unexpected("invalid socket address");
  std::string host = addr.substr(0, colon);
  auto port = parse_unsigned_decimal(std::string_view(addr).substr(colon + 1), 65535);
  if (!port) return std::unexpected("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::move(host), static_cast<uint16_t>(*port)};
}

}  // namespace quorvane::util
