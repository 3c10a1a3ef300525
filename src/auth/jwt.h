// JSON Web Tokens of the system: the three claim sets, their roles and
// permissions, and the token operations.
//
// A token is a compact JWS (RFC 7515): base64url(header) "." base64url(claims)
// "." base64url(HMAC-SHA256(secret, first two parts)), base64url without "="
// padding. The header is exactly {"typ":"JWT","alg":"HS256"}; claims are
// compact JSON with members in the order of the structs below.
//
// Reading is strict: padding and non-zero trailing bits of base64url are
// refused, only "HS256" is accepted, a member given twice or a missing
// required member fails naming the member, a token carrying "aud" is refused,
// "nbf", "iss", "sub" and "iat" are not compared with anything, and expiry is
// enforced with a leeway (exp == now - leeway still passes).
//
// Every operation is a pure function of its arguments, the keys and the
// clock; all may run on any thread at once. The `now` arguments are whole
// seconds since the Unix epoch and default to the wall clock (a clock before
// the epoch is a broken invariant: "system clock before Unix epoch").
//
// No failure text ever holds the token, the secret or a claim value beyond
// what the failure names (a member name or an unknown role word).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "auth/auth_error.h"
#include "auth/jwt_keys.h"
#include "auth/uuid.h"
#include "network/grpc/internal_token.h"

namespace quorvane::auth {

// ---- base64url (RFC 4648 section 5, no padding) ----------------------------

std::string base64url_encode(std::string_view bytes);
// Refuses "=", bytes outside the alphabet, a length of 1 mod 4 and non-zero
// trailing bits; the error names the fault and its offset.
std::expected<std::string, std::string> base64url_decode(std::string_view text);

// ---- roles and permissions ------------------------------------------------

enum class ClusterRole : uint8_t { SuperAdmin = 0, Operator = 1, Viewer = 2 };
enum class TenantRole : uint8_t { Owner = 0, Writer = 1, Reader = 2 };
enum class Permission : uint8_t {
  Put = 0,
  Get = 1,
  Scan = 2,
  Delete = 3,
  CreateCollection = 4,
  DeleteCollection = 5,
  ManageUsers = 6,
  ManageCluster = 7,
  ManageMemoryScope = 8,
};

// Wire names ("super_admin", "owner", "put", ...); the display form of a
// Permission is its wire name.
std::string_view wire_name(ClusterRole role);
std::string_view wire_name(TenantRole role);
std::string_view wire_name(Permission permission);
// Exact, case-sensitive matches of the wire name only.
std::optional<ClusterRole> cluster_role_from_wire(std::string_view name);
std::optional<TenantRole> tenant_role_from_wire(std::string_view name);
std::optional<Permission> permission_from_wire(std::string_view name);
// The variant name ("ManageUsers"): the debug form.
std::string_view debug_name(Permission permission);

// ---- claim sets --------------------------------------------------------------

// Bearer tokens of the agent-state service; issued elsewhere, only read.
struct UserClaims {
  std::string jti;
  std::string sub;
  uint64_t iat = 0;
  uint64_t exp = 0;
  Uuid user_id;
  Uuid tenant_id;
  std::vector<ClusterRole> cluster_roles;  // order and repetitions as sent
  std::vector<TenantRole> tenant_roles;
  std::optional<std::string> agent_id;  // absent or null: none
  std::vector<std::string> team_ids;    // absent: empty (null is refused)
  bool operator==(const UserClaims&) const = default;
};

// Management login tokens.
struct Claims {
  std::string sub;
  std::string role;
  uint64_t exp = 0;
  uint64_t iat = 0;
  std::optional<std::string> ns;                // written as null when none
  std::optional<std::vector<std::string>> dbs;  // written as null when none
  bool operator==(const Claims&) const = default;
};

// Node-to-node tokens ("x-quorvane-internal-token").
struct InternalClaims {
  std::string jti;
  std::string iss;
  std::string sub;
  uint64_t iat = 0;
  uint64_t exp = 0;
  Uuid tid;
  uint64_t sid = 0;
  Permission act = Permission::Get;
  Uuid uid;
  std::optional<std::string> aid;
  std::vector<std::string> tms;
  bool adm = false;
  std::string ns;
  std::string db;
  bool operator==(const InternalClaims&) const = default;
};

inline constexpr std::string_view kInternalIssuer = "quorvane-gateway";
inline constexpr uint64_t kUserTokenLeewaySecs = 60;
inline constexpr uint64_t kInternalTokenLeewaySecs = 30;

// The verifying key of the agent-state service's bearer tokens (the bytes of
// GATEWAY_JWT_SECRET). Immutable; shared read-only.
class UserTokenKeys {
 public:
  explicit UserTokenKeys(std::string_view secret) : secret(secret) {}
  std::string_view verification_key() const { return secret; }

 private:
  const std::string secret;
};

// ---- failures of the verification facility -----------------------------------

struct JwtFailure {
  enum class Kind {
    InvalidToken,
    InvalidSignature,
    InvalidAlgorithm,
    InvalidAlgorithmName,
    InvalidKeyFormat,
    MissingAlgorithm,
    ExpiredSignature,
    ImmatureSignature,
    InvalidAudience,
    InvalidIssuer,
    InvalidSubject,
    MissingRequiredClaim,  // detail: the claim
    Base64,                // detail
    Json,                  // detail
    Utf8,                  // detail
    Crypto,                // detail
    InvalidRsaKey,         // detail
  };
  Kind kind;
  std::string detail;

  // "ExpiredSignature", "JSON error: missing field `role`", ...
  std::string display() const;
  // "ExpiredSignature", "Json(missing field `role`)", "MissingRequiredClaim(\"exp\")", ...
  std::string debug() const;
};

// ---- operations --------------------------------------------------------------

uint64_t unix_now_secs();

// A login token: sub and role as given, exp = now + the keys' lifetime, iat =
// now, ns and dbs as given (null when none).
[[nodiscard]] std::expected<std::string, JwtFailure> issue_login_token(
    const JwtKeys& keys, std::string_view sub, std::string_view role, const std::optional<std::string>& ns,
    const std::optional<std::vector<std::string>>& dbs, uint64_t now = unix_now_secs());

// Everything an internal token names besides its id and times.
struct InternalTokenSubject {
  Uuid user_id;
  Uuid tenant_id;
  uint64_t sid = 0;
  Permission act = Permission::Get;
  std::optional<std::string> agent_id;
  std::vector<std::string> team_ids;
  bool administrator = false;
  std::string ns;
  std::string db;
};

// A fresh token (new random jti, iss "quorvane-gateway", sub = the user id's
// text, exp = now + the keys' lifetime) carrying all fourteen members.
// Error: Internal with the signing failure's text.
[[nodiscard]] std::expected<std::string, AuthError> mint_internal_token(
    const network::grpc::InternalTokenKeys& keys, const InternalTokenSubject& subject,
    uint64_t now = unix_now_secs());

// The token of the data-node call layer: nil user and tenant, sid 0, `act`,
// no agent, no teams, administrator, empty namespace and database.
[[nodiscard]] std::expected<std::string, AuthError> mint_system_internal_token(
    const network::grpc::InternalTokenKeys& keys, Permission act, uint64_t now = unix_now_secs());

// The minter of the data-node call layer (attach_internal_token): a system
// token for `act`; the principal text is not part of the token.
network::grpc::InternalTokenMinter system_internal_token_minter(Permission act);

// Caller tokens, leeway 60 s. Errors: InvalidSignature for a wrong signature;
// TokenExpired; MalformedToken with the failure's debug form for the rest.
[[nodiscard]] std::expected<UserClaims, AuthError> decode_user_claims(const UserTokenKeys& keys,
                                                                      std::string_view token,
                                                                      uint64_t now = unix_now_secs());

// Login tokens, leeway 60 s. Error: Unauthenticated "invalid JWT: {display form}".
[[nodiscard]] std::expected<Claims, ::grpc::Status> decode_claims_token(const JwtKeys& keys, std::string_view token,
                                                                        uint64_t now = unix_now_secs());

// Internal tokens as a data node reads them, leeway 30 s; errors mapped as
// for decode_user_claims.
[[nodiscard]] std::expected<InternalClaims, AuthError> decode_internal_claims(
    const network::grpc::InternalTokenKeys& keys, std::string_view token, uint64_t now = unix_now_secs());

}  // namespace quorvane::auth
