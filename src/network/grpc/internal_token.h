// Key material of node-to-node internal tokens, and the seam that attaches a
// token to an outbound call.
//
// QUORVANE_INTERNAL_SECRET is a secret setting: its bytes are kept only in
// InternalTokenKeys, which is never logged or rendered. The setting is read on
// the first call of internal_token_keys and fixed for the life of the process
// (a later change of the environment has no effect).
//
// The token itself is minted by the authentication layer; this layer only
// decides whether a token is wanted and places it in the request metadata, so
// the minter is passed in by the caller.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

namespace quorvane::network::grpc {

inline constexpr const char* kInternalSecretVariable = "QUORVANE_INTERNAL_SECRET";
inline constexpr const char* kInternalTokenHeader = "x-quorvane-internal-token";

// The bytes of the secret (HMAC signing and verification key alike) and the
// lifetime of each minted token.
struct InternalTokenKeys {
  std::string secret;
  std::chrono::seconds lifetime{120};
};

// Nothing when QUORVANE_INTERNAL_SECRET is unset, not valid UTF-8 or empty
// (white space is not trimmed); otherwise keys over its bytes.
const std::optional<InternalTokenKeys>& internal_token_keys();

// The rule behind internal_token_keys, for a given setting text.
std::optional<InternalTokenKeys> internal_token_keys_from(std::optional<std::string_view> secret);

// Mints a token for `principal`; an error carries the mint's text.
using InternalTokenMinter =
    std::function<std::expected<std::string, std::string>(const InternalTokenKeys&, std::string_view principal)>;

// With keys: mints a token and adds it as the x-quorvane-internal-token entry
// of `context`. Without keys: leaves the call unchanged. Errors (the call must
// then fail with the status): Internal (13) "internal token not valid ASCII
// metadata" for a token that is not printable ASCII, Internal (13) with the
// mint's text for a failed mint.
[[nodiscard]] std::expected<void, ::grpc::Status> attach_internal_token(
    ::grpc::ClientContext& context, const std::optional<InternalTokenKeys>& keys,
    std::string_view principal, const InternalTokenMinter& mint);

}  // namespace quorvane::network::grpc
