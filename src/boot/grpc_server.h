// The common configuration of every gRPC listener of the process (metadata
// plane, data node main and Raft listeners, gateway); see
// network/grpc/server_builder.h for the settings. Each role adds its services
// and its listening port, then builds the server.
#pragma once

#include <memory>

#include <grpcpp/server_builder.h>

#include "network/grpc/server_builder.h"

namespace quorvane::boot {

using network::grpc::kKeepaliveIntervalMs;
using network::grpc::kKeepaliveTimeoutMs;
using network::grpc::kMaxCallsPerConnection;
using network::grpc::kStreamWindowBytes;

std::unique_ptr<grpc::ServerBuilder> grpc_server_builder();

}  // namespace quorvane::boot
