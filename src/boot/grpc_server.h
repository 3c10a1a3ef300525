// The common configuration of every gRPC listener of the process (metadata
// plane, data node main and Raft listeners, gateway). Each role adds its
// services and its listening port, then builds the server.
//
//   at most 256 calls in flight per connection: the HTTP/2 stream limit, so
//   further calls wait in the client's transport until a stream closes
//   HTTP/2 stream window 2 MiB (the connection window is managed by gRPC)
//   keep-alive ping every 20 s, connection closed after 120 s without an answer
//   TCP no-delay (always on in gRPC), HTTP/2 only
#pragma once

#include <memory>

#include <grpcpp/server_builder.h>

namespace quorvane::boot {

inline constexpr int kMaxCallsPerConnection = 256;
inline constexpr int kStreamWindowBytes = 2 * 1024 * 1024;
inline constexpr int kKeepaliveIntervalMs = 20'000;
inline constexpr int kKeepaliveTimeoutMs = 120'000;

std::unique_ptr<grpc::ServerBuilder> grpc_server_builder();

}  // namespace quorvane::boot
