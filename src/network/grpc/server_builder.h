// The common configuration of every gRPC listener of the process (metadata
// plane, data node main and Raft listeners, gateway), shared by GrpcServer
// and by the role start-up. Each user adds its services and its listening
// port, then builds the server.
//
//   at most 256 calls in flight per connection: the HTTP/2 stream limit, so
//   further calls wait in the client's transport until a stream closes
//   HTTP/2 stream window 2 MiB, advertised in the first SETTINGS frame and
//   kept: gRPC's bandwidth-delay probing, which would resize it, is off
//   keep-alive ping every 20 s, connection closed after 120 s without an answer
//   TCP no-delay (always on in gRPC), HTTP/2 only
//   SO_REUSEPORT off: a port another process holds is a failed start, not a
//   shared listener
#pragma once

#include <memory>

#include <grpcpp/server_builder.h>

namespace quorvane::network::grpc {

inline constexpr int kMaxCallsPerConnection = 256;
inline constexpr int kStreamWindowBytes = 2 * 1024 * 1024;
inline constexpr int kKeepaliveIntervalMs = 20'000;
inline constexpr int kKeepaliveTimeoutMs = 120'000;

std::unique_ptr<::grpc::ServerBuilder> common_server_builder();

}  // namespace quorvane::network::grpc
