// Routes gRPC core's own log lines (gpr_log) through the process logger, under
// the target "quorvane::network::grpc::core". gRPC's GRPC_VERBOSITY still
// decides which lines core emits; QUORVANE_LOG then filters them like any other.
#pragma once

namespace quorvane::network::grpc {

inline constexpr const char* kCoreLogTarget = "quorvane::network::grpc::core";

// Installs the routing once per process; later calls do nothing. Thread safe.
// Servers and clients of this layer call it themselves.
void route_grpc_core_logs();

}  // namespace quorvane::network::grpc
