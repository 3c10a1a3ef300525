#include "boot/grpc_server.h"

namespace quorvane::boot {

std::unique_ptr<grpc::ServerBuilder> grpc_server_builder() { return network::grpc::common_server_builder(); }

}  // namespace quorvane::boot
