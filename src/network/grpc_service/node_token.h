// The internal token of a data node's call to another data node.
//
// A forwarded graph write carries a token for action put (0), a forwarded
// graph read, node-edge query or transaction-status read one for get (1);
// the token is minted for the node principal (every identity claim empty)
// with the administrator flag set. Each call mints its own token: tokens are
// never cached, logged or echoed (a failed mint's text is the minter's, which
// never holds the token).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "network/grpc/internal_token.h"

namespace quorvane::network::grpc_service {

// The permission number carried in the token's `act` claim.
enum class InternalAction : uint8_t { Put = 0, Get = 1 };

// What the authentication layer mints for a node-to-node call: a token for
// the node principal with `act` = action and `adm` set, or the mint's error
// text.
using NodeTokenMinter =
    std::function<std::expected<std::string, std::string>(const grpc::InternalTokenKeys&, InternalAction action)>;

// With keys: adds a fresh token as "x-quorvane-internal-token" to context.
// Without keys: leaves the call without the header and mints nothing.
// Errors: Internal "internal token mint failed: {mint's text}", Internal
// "internal token not valid ASCII metadata".
[[nodiscard]] std::expected<void, ::grpc::Status> attach_node_token(::grpc::ClientContext& context,
                                                                    const std::optional<grpc::InternalTokenKeys>& keys,
                                                                    InternalAction action,
                                                                    const NodeTokenMinter& mint);

// The process's minter: a system internal token (nil user and tenant, no
// agent or teams, administrator) signed with the keys, carrying the action.
NodeTokenMinter system_node_token_minter();

}  // namespace quorvane::network::grpc_service
