#include "boot/metadata_channel.h"


#include "util/env.h"
#include "util/host_port.h"

namespace quorvane::boot {

std::chrono::milliseconds rpc_timeout() {
  static const std::chrono::milliseconds timeout(util::env_u64("QUORVANE_RPC_TIMEOUT_MS", 120000));
  return timeout;
}

std::expected<GrpcEndpoint, std::string> make_grpc_endpoint(const std::string& url,
                                                            std::optional<std::chrono::milliseconds> timeout) {
  if (url.empty()) return std::unexpected("empty string");
  size_t sep = url.find("://");
  if (sep == std::string::npos) return std::unexpected("invalid format");
  std::string scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::unexpected("invalid scheme");
  std::string rest = url.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::unexpected("authority missing");
  std::string target = authority;
  if (authority.rfind(':') == std::string::npos || authority.back() == ']') {
    target = authority + (scheme == "https" ? ":443" : ":80");
  }
  auto hp = util::split_host_port(target);
  if (!hp || hp->host.empty()) return std::unexpected("invalid port");
  return GrpcEndpoint{target, scheme == "https", timeout};
}

BalancedChannel::BalancedChannel(GrpcEndpoint endpoint)
    : endpoint(std::move(endpoint)),
      grpc_client(std::make_unique<network::grpc::GrpcClient>(
          this->endpoint.target,
          network::grpc::ClientOptions{network::grpc::cluster_message_limits(), this->endpoint.timeout, kConnections,
                                       this->endpoint.tls})) {}

std::expected<std::shared_ptr<BalancedChannel>, std::string> connect_balanced_channel(const std::string& url) {
  // Each of the four connections gets its endpoint built from a copy of the
  // URL; they are all alike, so the first one stands for them.
  std::optional<GrpcEndpoint> first;
  for (size_t key = 0; key < BalancedChannel::kConnections; ++key) {
    auto endpoint = make_grpc_endpoint(url, rpc_timeout());
    if (!endpoint) return std::unexpected(endpoint.error());
    if (!first) first = std::move(*endpoint);
  }
  return std::make_shared<BalancedChannel>(std::move(*first));
}

}  // namespace quorvane::boot
