// The gateway's settings, read once from the GATEWAY_ variables when the
// gateway is about to start.
//
// Security ties to networking: without a JWT secret, authentication is off
// and every default listen address is on loopback; with one, the defaults
// bind all interfaces. A set value (valid UTF-8) is taken unchanged, also
// when empty; an unset one takes its default.
//
//   GATEWAY_NO_AUTH      exactly "true" or "1": auth off, the secret unread
//   GATEWAY_JWT_SECRET   non-empty: jwt_secret, bind host 0.0.0.0
//   GATEWAY_ADDR         grpc_addr    (bind host + ":9379")
//   GATEWAY_META         meta_endpoint ("http://127.0.0.1:8379")
//   GATEWAY_MGMT_ADDR    mgmt_addr    (bind host + ":9380")
//   GATEWAY_USERS        users        ("": no management user)
//   GATEWAY_UI_DIR       ui_dir       (find_ui_dir())
//   GATEWAY_REDIS_ADDR   redis_addr   (bind host + ":6380")
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvane::boot {

struct GatewayConfig {
  std::string grpc_addr;
  std::string meta_endpoint;
  std::string mgmt_addr;
  std::string users;
  std::string ui_dir;
  std::optional<std::string> jwt_secret;
  std::string redis_addr;

  // Reads the environment; writes the exposure warning (if any) to standard
  // error. Never fails.
  static GatewayConfig from_env();

  // The listen addresses (gRPC, management, Redis, in that order) reachable
  // from other machines while authentication is off; empty when auth is on.
  std::vector<std::string> exposed_addresses() const;
  // The warning line for exposed_addresses(), or "" when there is none.
  std::string exposure_warning() const;
};

// True unless the host of "host:port" is "localhost", an IPv4 address in
// 127.0.0.0/8 or the IPv6 loopback ::1.
bool is_exposed_address(const std::string& addr);

}  // namespace quorvane::boot
