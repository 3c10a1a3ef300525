#include "boot/metadata_channel.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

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

std::shared_ptr<grpc::Channel> BalancedChannel::pick() {
  return channels[next.fetch_add(1, std::memory_order_relaxed) % channels.size()];
}

std::expected<std::shared_ptr<BalancedChannel>, std::string> connect_balanced_channel(const std::string& url) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::optional<GrpcEndpoint> first;
  for (size_t key = 0; key < BalancedChannel::kConnections; ++key) {
    auto endpoint = make_grpc_endpoint(url, rpc_timeout());
    if (!endpoint) return std::unexpected(endpoint.error());
    grpc::ChannelArguments args;
    // Each channel keeps its own connection instead of sharing one through
    // gRPC's global subchannel pool.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("quorvane.balanced_channel_key", static_cast<int>(key));
    auto creds = endpoint->tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                               : grpc::InsecureChannelCredentials();
    channels.push_back(grpc::CreateCustomChannel(endpoint->target, creds, args));
    if (!first) first = std::move(*endpoint);
  }
  return std::make_shared<BalancedChannel>(std::move(*first), std::move(channels));
}

}  // namespace quorvane::boot
