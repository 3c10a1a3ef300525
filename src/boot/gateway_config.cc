#include "boot/gateway_config.h"

#include <cstdio>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "boot/paths.h"
#include "util/env.h"

namespace quorvane::boot {

GatewayConfig GatewayConfig::from_env() {
  GatewayConfig c;
  auto no_auth = util::env_text("GATEWAY_NO_AUTH");
  bool auth_off = no_auth && (*no_auth == "true" || *no_auth == "1");
  if (!auth_off) {
    if (auto secret = util::env_text("GATEWAY_JWT_SECRET"); secret && !secret->empty()) c.jwt_secret = *secret;
  }
  const std::string bind_host = c.jwt_secret ? "0.0.0.0" : "127.0.0.1";
  c.grpc_addr = util::env_text("GATEWAY_ADDR").value_or(bind_host + ":9379");
  c.meta_endpoint = util::env_text("GATEWAY_META").value_or("http://127.0.0.1:8379");
  c.mgmt_addr = util::env_text("GATEWAY_MGMT_ADDR").value_or(bind_host + ":9380");
  c.users = util::env_text("GATEWAY_USERS").value_or("");
  if (auto ui = util::env_text("GATEWAY_UI_DIR")) {
    c.ui_dir = *ui;
  } else {
    c.ui_dir = find_ui_dir();
  }
  c.redis_addr = util::env_text("GATEWAY_REDIS_ADDR").value_or(bind_host + ":6380");
  if (std::string warning = c.exposure_warning(); !warning.empty()) {
    std::fwrite(warning.data(), 1, warning.size(), stderr);
  }
  return c;
}

bool is_exposed_address(const std::string& addr) {
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  if (host == "localhost") return false;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) != 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return !IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return true;  // a host name other than "localhost", or no address at all
}

std::vector<std::string> GatewayConfig::exposed_addresses() const {
  std::vector<std::string> out;
  if (jwt_secret) return out;
  for (const std::string* addr : {&grpc_addr, &mgmt_addr, &redis_addr}) {
    if (is_exposed_address(*addr)) out.push_back(*addr);
  }
  return out;
}

std::string GatewayConfig::exposure_warning() const {
  auto exposed = exposed_addresses();
  if (exposed.empty()) return "";
  return fmt::format(
      "[gateway] WARNING: auth is OFF (GATEWAY_JWT_SECRET unset) but listening on {} \u2014 anyone on the network "
      "can read and write this database. Set GATEWAY_JWT_SECRET, or bind 127.0.0.1.\n",
      fmt::join(exposed, ", "));
}

}  // namespace quorvane::boot
