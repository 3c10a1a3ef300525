#include "auth/auth_error.h"

#include <fmt/format.h>

namespace quorvane::auth {

std::string AuthError::display() const {
  switch (kind) {
    case Kind::MissingHeader:
      return "missing Authorization header";
    case Kind::MalformedToken:
      return fmt::format("malformed token: {}", detail);
    case Kind::TokenExpired:
      return "token has expired";
    case Kind::TokenRevoked:
      return fmt::format("token revoked (jti={})", detail);
    case Kind::InvalidSignature:
      return "invalid token signature";
    case Kind::TenantIsolation:
      return fmt::format("tenant isolation violation: caller={} resource={}", detail, second);
    case Kind::PermissionDenied:
      return fmt::format("permission denied: subject={} action={}", detail, second);
    case Kind::Internal:
      return fmt::format("internal auth error: {}", detail);
  }
  return "internal auth error: unknown error kind";
}

}  // namespace quorvane::auth
