// The error of authentication and authorisation, shared by the token
// decoders, the bearer check of gRPC calls and the agent access checks.
//
// display() gives the exact text that callers see. An Internal detail is for
// the server's own diagnosis only: the status made from it (auth_error_status)
// never carries it. No variant ever holds a token, secret or password.
#pragma once

#include <string>
#include <utility>

namespace quorvane::auth {

struct AuthError {
  enum class Kind {
    MissingHeader,     // "missing Authorization header"
    MalformedToken,    // "malformed token: {detail}"
    TokenExpired,      // "token has expired"
    TokenRevoked,      // "token revoked (jti={detail})"
    InvalidSignature,  // "invalid token signature"
    TenantIsolation,   // "tenant isolation violation: caller={detail} resource={second}"
    PermissionDenied,  // "permission denied: subject={detail} action={second}"
    Internal,          // "internal auth error: {detail}"
  };

  Kind kind;
  std::string detail;
  std::string second;

  static AuthError missing_header() { return {Kind::MissingHeader, {}, {}}; }
  static AuthError malformed_token(std::string detail) { return {Kind::MalformedToken, std::move(detail), {}}; }
  static AuthError token_expired() { return {Kind::TokenExpired, {}, {}}; }
  static AuthError token_revoked(std::string jti) { return {Kind::TokenRevoked, std::move(jti), {}}; }
  static AuthError invalid_signature() { return {Kind::InvalidSignature, {}, {}}; }
  static AuthError tenant_isolation(std::string caller, std::string resource) {
    return {Kind::TenantIsolation, std::move(caller), std::move(resource)};
  }
  static AuthError permission_denied(std::string subject, std::string action) {
    return {Kind::PermissionDenied, std::move(subject), std::move(action)};
  }
  static AuthError internal(std::string detail) { return {Kind::Internal, std::move(detail), {}}; }

  std::string display() const;
  bool operator==(const AuthError&) const = default;
};

}  // namespace quorvane::auth
