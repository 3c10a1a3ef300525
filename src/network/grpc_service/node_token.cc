#include "network/grpc_service/node_token.h"

namespace quorvane::network::grpc_service {

std::expected<void, ::grpc::Status> attach_node_token(::grpc::ClientContext& context,
                                                      const std::optional<grpc::InternalTokenKeys>& keys,
                                                      InternalAction action, const NodeTokenMinter& mint) {
  // The node principal has no identity of its own: the principal text is
  // empty and the action travels to the minter beside it.
  return grpc::attach_internal_token(
      context, keys, "",
      [&](const grpc::InternalTokenKeys& k, std::string_view) -> std::expected<std::string, std::string> {
        auto token = mint(k, action);
        if (!token) return std::unexpected("internal token mint failed: " + token.error());
        return token;
      });
}

}  // namespace quorvane::network::grpc_service
