#include "network/grpc/internal_token.h"

#include "util/env.h"

namespace quorvane::network::grpc {

std::optional<InternalTokenKeys> internal_token_keys_from(std::optional<std::string_view> secret) {
  if (!secret || secret->empty()) return std::nullopt;
  return InternalTokenKeys{std::string(*secret), std::chrono::seconds(120)};
}

const std::optional<InternalTokenKeys>& internal_token_keys() {
  static const std::optional<InternalTokenKeys> keys = [] {
    auto text = util::env_text(kInternalSecretVariable);  // nullopt when unset or not UTF-8
    return text ? internal_token_keys_from(std::string_view(*text)) : std::nullopt;
  }();
  return keys;
}

namespace {
bool is_ascii_metadata_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}
}  // namespace

std::expected<void, ::grpc::Status> attach_internal_token(::grpc::ClientContext& context,
                                                          const std::optional<InternalTokenKeys>& keys,
                                                          std::string_view principal,
                                                          const InternalTokenMinter& mint) {
  if (!keys) return {};
  auto token = mint(*keys, principal);
  if (!token) return std::unexpected(::grpc::Status(::grpc::StatusCode::INTERNAL, token.error()));
  if (!is_ascii_metadata_value(*token)) {
    return std::unexpected(
        ::grpc::Status(::grpc::StatusCode::INTERNAL, "internal token not valid ASCII metadata"));
  }
  context.AddMetadata(kInternalTokenHeader, *token);
  return {};
}

}  // namespace quorvane::network::grpc
