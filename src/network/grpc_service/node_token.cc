#include "network/grpc_service/node_token.h"

#include "auth/jwt.h"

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

NodeTokenMinter system_node_token_minter() {
  return [](const grpc::InternalTokenKeys& keys, InternalAction action) -> std::expected<std::string, std::string> {
    auto token = auth::mint_system_internal_token(keys, static_cast<auth::Permission>(action));
    if (!token) return std::unexpected(token.error().display());
    return std::move(*token);
  };
}

}  // namespace quorvane::network::grpc_service
