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

#include "network/grpc/client.h"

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

// Four connections to one address, used in turn: a GrpcClient with the
// cluster's message limits (grpc_message_cap both ways) and the request
// time-out rpc_timeout() on every unary call. Connections open lazily on
// first use, so an unreachable server is no error here.
//
// Thread safety: pick() and the client may be used from any thread.
class BalancedChannel {
 public:
  static constexpr size_t kConnections = 4;

  explicit BalancedChannel(GrpcEndpoint endpoint);

  // The client that calls go through.
  network::grpc::GrpcClient& client() { return *grpc_client; }
  // The next connection in turn.
  std::shared_ptr<grpc::Channel> pick() { return grpc_client->pick_channel(); }
  size_t size() const { return grpc_client->connections(); }

  const GrpcEndpoint endpoint;

 private:
  std::unique_ptr<network::grpc::GrpcClient> grpc_client;
};

std::expected<std::shared_ptr<BalancedChannel>, std::string> connect_balanced_channel(const std::string& url);

}  // namespace quorvane::boot
