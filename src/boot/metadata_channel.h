// Channels to the metadata service (and, built the same way, to any gRPC
// peer of the cluster).
//
// A metadata client needs a channel and a registry state to serve from until
// its subscription delivers the metadata plane's own; the initial registry
// state is the metadata registry's (MetadataState's initial value).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

namespace quorvane::boot {

// The time-out of one gRPC request: QUORVANE_RPC_TIMEOUT_MS (0 or invalid:
// 120000 ms), read on first use and kept for the life of the process.
std::chrono::milliseconds rpc_timeout();

// A client endpoint for "http://host:port" or "https://host:port": the gRPC
// target, transport security by scheme, and the request time-out callers
// put on each call's deadline.
struct GrpcEndpoint {
  std::string target;  // host:port
  bool tls = false;
  std::optional<std::chrono::milliseconds> timeout;
};

// Parses the URL; the error is the URL's fault: "empty string",
// "invalid format" (no scheme separator), "invalid scheme", "authority
// missing" or "invalid port". No connection is made.
std::expected<GrpcEndpoint, std::string> make_grpc_endpoint(const std::string& url,
                                                            std::optional<std::chrono::milliseconds> timeout);

// Four connections to one address, used in turn. Connections open lazily on
// first use, so an unreachable server is no error here.
//
// Thread safety: pick() may be called from any thread.
class BalancedChannel {
 public:
  static constexpr size_t kConnections = 4;

  BalancedChannel(GrpcEndpoint endpoint, std::vector<std::shared_ptr<grpc::Channel>> channels)
      : endpoint(std::move(endpoint)), channels(std::move(channels)) {}

  // The next connection in turn.
  std::shared_ptr<grpc::Channel> pick();
  size_t size() const { return channels.size(); }

  const GrpcEndpoint endpoint;

 private:
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::atomic<size_t> next{0};
};

std::expected<std::shared_ptr<BalancedChannel>, std::string> connect_balanced_channel(const std::string& url);

}  // namespace quorvane::boot
