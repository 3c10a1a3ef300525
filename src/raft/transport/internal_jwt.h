// Internal tokens of node-to-node calls: compact JWTs signed with HMAC-SHA-256
// over the bytes of QUORVANE_INTERNAL_SECRET (network::grpc::InternalTokenKeys).
//
// A token carries jti (a fresh random version-4 UUID), iss "quorvane-gateway",
// iat, exp (iat + the keys' lifetime), act (the permission number) and adm
// (the administrator flag). Verification checks the header algorithm, the
// signature (in constant time), the issuer and that the token has not expired;
// it never echoes the token in its error texts.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "network/grpc/internal_token.h"

namespace quorvane::raft::transport {

inline constexpr const char* kInternalIssuer = "quorvane-gateway";

struct InternalClaims {
  std::string jti;
  std::string iss;
  uint64_t iat = 0;
  uint64_t exp = 0;
  uint32_t act = 0;
  bool adm = false;
};

// Mints a token for a node principal with the given action, adm set.
// `now_secs` is the wall clock in seconds since the Unix epoch.
[[nodiscard]] std::expected<std::string, std::string> mint_internal_token(
    const network::grpc::InternalTokenKeys& keys, uint32_t act, uint64_t now_secs);

// The claims of a valid token; the error names what failed, without the token.
[[nodiscard]] std::expected<InternalClaims, std::string> verify_internal_token(
    const network::grpc::InternalTokenKeys& keys, std::string_view token, uint64_t now_secs);

// The minter of network::grpc::attach_internal_token for Raft calls (act 0,
// the wall clock of the process).
network::grpc::InternalTokenMinter raft_token_minter();

// Base64url without padding, as JWTs use it.
std::string base64url_encode(std::string_view bytes);
std::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace quorvane::raft::transport
