// The RaftService of package quorvane.v1: its handler interface and its one
// method table, in the table type every service of the process uses.
//
// The table lists the six methods in the order of the service definition.
// build_raft_service() mounts every row on a network::grpc::Service with the
// cluster message limits (grpc_message_cap in both directions) and, when
// internal tokens are configured, the token check, which runs before a
// request body is read: Unauthenticated (16) "<Method>: valid
// x-quorvane-internal-token required".
#pragma once

#include <memory>
#include <optional>

#include "network/dispatch/method_lists.h"
#include "network/dispatch/service_table.h"
#include "network/grpc/internal_token.h"
#include "proto/raft.pb.h"

namespace quorvane::network::raft_service {

using grpc::CallContext;
using grpc::CallResult;
using grpc::RequestStream;
using grpc::ResponseStream;

inline constexpr const char* kRaftServiceName = "quorvane.v1.RaftService";

// One operation per method, named after it; an operation a handler does not
// override answers Unimplemented "<operation> is not implemented".
class RaftServiceHandler {
 public:
  virtual ~RaftServiceHandler() = default;
  QV_RAFT_METHODS(QV_DISPATCH_DECLARE)
};

const dispatch::ServiceTable<RaftServiceHandler>& raft_service_table();

// The token check of the Raft listener: nullopt without keys (every call is
// admitted); otherwise every method needs a valid internal token.
std::optional<dispatch::InternalTokenCheck> raft_token_check(std::optional<grpc::InternalTokenKeys> keys);

// The service with every row bound and the token check; `keys` default to
// QUORVANE_INTERNAL_SECRET's.
std::shared_ptr<grpc::Service> build_raft_service(
    std::shared_ptr<RaftServiceHandler> handler,
    std::optional<grpc::InternalTokenKeys> keys = grpc::internal_token_keys());

}  // namespace quorvane::network::raft_service
