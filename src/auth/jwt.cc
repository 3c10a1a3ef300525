#include "auth/jwt.h"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "auth/json_read.h"
#include "util/error.h"
#include "util/hash.h"

namespace quorvane::auth {

using nlohmann::json;

// ---- base64url -------------------------------------------------------------------

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = b(i) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (kDecode[static_cast<unsigned char>(text[i])] < 0) {
      return std::unexpected(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
    }
  }
  if (text.size() % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  std::string out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1), '\0');
  auto digit = [&](size_t k) { return static_cast<uint32_t>(kDecode[static_cast<unsigned char>(text[k])]); };
  size_t i = 0, o = 0;
  for (; i + 4 <= text.size(); i += 4) {
    uint32_t n = (digit(i) << 18) | (digit(i + 1) << 12) | (digit(i + 2) << 6) | digit(i + 3);
    out[o++] = static_cast<char>(n >> 16);
    out[o++] = static_cast<char>((n >> 8) & 0xff);
    out[o++] = static_cast<char>(n & 0xff);
  }
  size_t rest = text.size() - i;
  if (rest > 0) {
    uint32_t n = (digit(i) << 18) | (digit(i + 1) << 12) | (rest == 3 ? digit(i + 2) << 6 : 0);
    // The bits past the last whole byte must be zero.
    uint32_t spare = rest == 2 ? (n & 0xffff) : (n & 0xff);
    if (spare != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<unsigned>(static_cast<unsigned char>(text.back())), text.size() - 1));
    }
    out[o++] = static_cast<char>(n >> 16);
    if (rest == 3) out[o++] = static_cast<char>((n >> 8) & 0xff);
  }
  return out;
}

// ---- roles and permissions ----------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 3> kClusterRoles = {"super_admin", "operator", "viewer"};
constexpr std::array<std::string_view, 3> kTenantRoles = {"owner", "writer", "reader"};
constexpr std::array<std::string_view, 9> kPermissions = {
    "put", "get", "scan", "delete", "create_collection", "delete_collection",
    "manage_users", "manage_cluster", "manage_memory_scope"};
constexpr std::array<std::string_view, 9> kPermissionVariants = {
    "Put", "Get", "Scan", "Delete", "CreateCollection", "DeleteCollection",
    "ManageUsers", "ManageCluster", "ManageMemoryScope"};

template <class E, size_t N>
std::optional<E> from_wire(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <size_t N>
std::string unknown_variant(std::string_view member, const std::array<std::string_view, N>& names) {
  std::string expected;
  for (size_t i = 0; i < N; ++i) {
    if (i) expected += i + 1 == N ? " or " : ", ";
    expected += fmt::format("`{}`", names[i]);
  }
  // The unknown word itself is not repeated: a claim value stays out of texts.
  return fmt::format("unknown variant at member `{}`, expected one of {}", member, expected);
}
}  // namespace

std::string_view wire_name(ClusterRole role) { return kClusterRoles[static_cast<size_t>(role)]; }
std::string_view wire_name(TenantRole role) { return kTenantRoles[static_cast<size_t>(role)]; }
std::string_view wire_name(Permission permission) { return kPermissions[static_cast<size_t>(permission)]; }
std::string_view debug_name(Permission permission) { return kPermissionVariants[static_cast<size_t>(permission)]; }
std::optional<ClusterRole> cluster_role_from_wire(std::string_view name) { return from_wire<ClusterRole>(kClusterRoles, name); }
std::optional<TenantRole> tenant_role_from_wire(std::string_view name) { return from_wire<TenantRole>(kTenantRoles, name); }
std::optional<Permission> permission_from_wire(std::string_view name) { return from_wire<Permission>(kPermissions, name); }

// ---- failures ---------------------------------------------------------------------------

namespace {
std::string_view kind_name(JwtFailure::Kind kind) {
  using K = JwtFailure::Kind;
  switch (kind) {
    case K::InvalidToken: return "InvalidToken";
    case K::InvalidSignature: return "InvalidSignature";
    case K::InvalidAlgorithm: return "InvalidAlgorithm";
    case K::InvalidAlgorithmName: return "InvalidAlgorithmName";
    case K::InvalidKeyFormat: return "InvalidKeyFormat";
    case K::MissingAlgorithm: return "MissingAlgorithm";
    case K::ExpiredSignature: return "ExpiredSignature";
    case K::ImmatureSignature: return "ImmatureSignature";
    case K::InvalidAudience: return "InvalidAudience";
    case K::InvalidIssuer: return "InvalidIssuer";
    case K::InvalidSubject: return "InvalidSubject";
    case K::MissingRequiredClaim: return "MissingRequiredClaim";
    case K::Base64: return "Base64";
    case K::Json: return "Json";
    case K::Utf8: return "Utf8";
    case K::Crypto: return "Crypto";
    case K::InvalidRsaKey: return "InvalidRsaKey";
  }
  return "Unknown";
}
}  // namespace

std::string JwtFailure::display() const {
  switch (kind) {
    case Kind::MissingRequiredClaim: return fmt::format("Missing required claim: {}", detail);
    case Kind::Base64: return fmt::format("Base64 error: {}", detail);
    case Kind::Json: return fmt::format("JSON error: {}", detail);
    case Kind::Utf8: return fmt::format("UTF-8 error: {}", detail);
    case Kind::Crypto: return fmt::format("Crypto error: {}", detail);
    case Kind::InvalidRsaKey: return fmt::format("RSA key invalid: {}", detail);
    default: return std::string(kind_name(kind));
  }
}

std::string JwtFailure::debug() const {
  switch (kind) {
    case Kind::MissingRequiredClaim: return fmt::format("MissingRequiredClaim(\"{}\")", detail);
    case Kind::Base64:
    case Kind::Json:
    case Kind::Utf8:
    case Kind::Crypto:
    case Kind::InvalidRsaKey:
      return fmt::format("{}({})", kind_name(kind), detail);
    default: return std::string(kind_name(kind));
  }
}

uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) QV_FATAL("system clock before Unix epoch");
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// ---- signing and verification ------------------------------------------------------------

namespace {

using K = JwtFailure::Kind;

// base64url of {"typ":"JWT","alg":"HS256"}.
constexpr std::string_view kHeaderPart = "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9";

constexpr std::array<std::string_view, 12> kAlgorithmNames = {
    "HS256", "HS384", "HS512", "ES256", "ES384", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

// HMAC-SHA256 through a per-thread MAC context: the one-shot call looks the
// digest up again on every use, which costs more than hashing a token.
std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message) {
  struct Context {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    bool digest_set = false;
    ~Context() {
      EVP_MAC_CTX_free(ctx);
      EVP_MAC_free(mac);
    }
  };
  thread_local Context context;
  std::array<unsigned char, 32> out{};
  if (context.ctx == nullptr) {
    auto digest = util::hmac_sha256(key, message);
    std::copy(digest.begin(), digest.end(), out.begin());
    return out;
  }
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
  // A key of length 0 still needs a non-null pointer.
  static const unsigned char kEmpty = 0;
  const auto* key_bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  size_t length = 0;
  bool ok = EVP_MAC_init(context.ctx, key_bytes, key.size(), context.digest_set ? nullptr : params) == 1 &&
            EVP_MAC_update(context.ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
            EVP_MAC_final(context.ctx, out.data(), &length, out.size()) == 1 && length == out.size();
  if (!ok) QV_FATAL("HMAC-SHA256 failed in the crypto library");
  context.digest_set = true;
  return out;
}

std::string signature_of(std::string_view key, std::string_view message) {
  auto mac = hmac_sha256(key, message);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::string sign(std::string_view key, std::string_view claims_json) {
  std::string token(kHeaderPart);
  token.push_back('.');
  token += base64url_encode(claims_json);
  std::string signature = signature_of(key, token);
  token.push_back('.');
  token += signature;
  return token;
}

// Steps 1 to 5 and the JSON reading of step 6: the claims document of a
// correctly signed HS256 token.
std::expected<json, JwtFailure> verify_signed(std::string_view key, std::string_view token) {
  size_t last = token.rfind('.');
  if (last == std::string_view::npos) return std::unexpected(JwtFailure{K::InvalidToken, {}});
  std::string_view message = token.substr(0, last);
  std::string_view signature = token.substr(last + 1);
  size_t middle = message.rfind('.');
  if (middle == std::string_view::npos) return std::unexpected(JwtFailure{K::InvalidToken, {}});

  auto header_bytes = base64url_decode(message.substr(0, middle));
  if (!header_bytes) return std::unexpected(JwtFailure{K::Base64, header_bytes.error()});
  auto header = json_read::parse_strict(*header_bytes);
  if (!header) return std::unexpected(JwtFailure{K::Json, header.error()});
  if (!header->is_object()) {
    return std::unexpected(JwtFailure{K::Json, fmt::format("invalid type: {}, expected struct Header", json_read::found_kind(*header))});
  }
  std::string alg;
  if (auto r = json_read::text(*header, "alg", alg); !r) return std::unexpected(JwtFailure{K::Json, r.error()});
  bool known = false;
  for (auto name : kAlgorithmNames) known = known || name == alg;
  if (!known) {
    return std::unexpected(JwtFailure{K::Json, "unknown variant at member `alg`, expected an algorithm name"});
  }
  if (alg != "HS256") return std::unexpected(JwtFailure{K::InvalidAlgorithm, {}});

  std::string expected = signature_of(key, message);
  if (!util::constant_time_equal(signature, expected)) return std::unexpected(JwtFailure{K::InvalidSignature, {}});

  auto claims_bytes = base64url_decode(message.substr(middle + 1));
  if (!claims_bytes) return std::unexpected(JwtFailure{K::Base64, claims_bytes.error()});
  auto claims = json_read::parse_strict(*claims_bytes);
  if (!claims) return std::unexpected(JwtFailure{K::Json, claims.error()});
  return std::move(*claims);
}

// Steps 7 to 9 on the claims document.
std::expected<void, JwtFailure> check_registered(const json& claims, uint64_t leeway, uint64_t now) {
  auto exp = claims.find("exp");
  if (exp == claims.end()) return std::unexpected(JwtFailure{K::MissingRequiredClaim, "exp"});
  if (!exp->is_number_unsigned()) return std::unexpected(JwtFailure{K::Json, json_read::invalid_type(*exp, "u64", "exp")});
  if (now > leeway && exp->get<uint64_t>() < now - leeway) return std::unexpected(JwtFailure{K::ExpiredSignature, {}});
  auto aud = claims.find("aud");
  if (aud != claims.end()) {
    bool well_formed = aud->is_string();
    if (aud->is_array()) {
      well_formed = true;
      for (const auto& item : *aud) well_formed = well_formed && item.is_string();
    }
    if (!well_formed) return std::unexpected(JwtFailure{K::Json, json_read::invalid_type(*aud, "a string or a sequence of strings", "aud")});
    return std::unexpected(JwtFailure{K::InvalidAudience, {}});
  }
  return {};
}

std::expected<void, std::string> require_object(const json& claims, std::string_view type_name) {
  if (claims.is_object()) return {};
  return std::unexpected(fmt::format("invalid type: {}, expected struct {}", json_read::found_kind(claims), type_name));
}

std::expected<void, std::string> read_uuid(const json& object, std::string_view member, Uuid& out) {
  std::string text;
  if (auto r = json_read::text(object, member, text); !r) return r;
  auto parsed = Uuid::parse(text);
  if (!parsed) return std::unexpected(fmt::format("invalid value: string, expected a UUID at member `{}`", member));
  out = *parsed;
  return {};
}

template <class E, size_t N>
std::expected<void, std::string> read_roles(const json& object, std::string_view member,
                                            const std::array<std::string_view, N>& names, std::vector<E>& out) {
  auto it = object.find(member);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", member));
  if (!it->is_array()) return std::unexpected(json_read::invalid_type(*it, "a sequence", member));
  out.clear();
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected(json_read::invalid_type(item, "a string", member));
    auto role = from_wire<E>(names, item.get_ref<const std::string&>());
    if (!role) return std::unexpected(unknown_variant(member, names));
    out.push_back(*role);
  }
  return {};
}

#define QV_READ(expr)                       \
  do {                                      \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

std::expected<UserClaims, std::string> read_user_claims(const json& j) {
  QV_READ(require_object(j, "UserClaims"));
  UserClaims c;
  QV_READ(json_read::text(j, "jti", c.jti));
  QV_READ(json_read::text(j, "sub", c.sub));
  QV_READ(json_read::u64(j, "iat", c.iat));
  QV_READ(json_read::u64(j, "exp", c.exp));
  QV_READ(read_uuid(j, "user_id", c.user_id));
  QV_READ(read_uuid(j, "tenant_id", c.tenant_id));
  QV_READ(read_roles<ClusterRole>(j, "cluster_roles", kClusterRoles, c.cluster_roles));
  QV_READ(read_roles<TenantRole>(j, "tenant_roles", kTenantRoles, c.tenant_roles));
  QV_READ(json_read::optional_text(j, "agent_id", c.agent_id));
  QV_READ(json_read::text_list(j, "team_ids", false, c.team_ids));
  return c;
}

std::expected<Claims, std::string> read_login_claims(const json& j) {
  QV_READ(require_object(j, "Claims"));
  Claims c;
  QV_READ(json_read::text(j, "sub", c.sub));
  QV_READ(json_read::text(j, "role", c.role));
  QV_READ(json_read::u64(j, "exp", c.exp));
  QV_READ(json_read::u64(j, "iat", c.iat));
  QV_READ(json_read::optional_text(j, "ns", c.ns));
  QV_READ(json_read::optional_text_list(j, "dbs", c.dbs));
  return c;
}

std::expected<InternalClaims, std::string> read_internal_claims(const json& j) {
  QV_READ(require_object(j, "InternalClaims"));
  InternalClaims c;
  QV_READ(json_read::text(j, "jti", c.jti));
  QV_READ(json_read::text(j, "iss", c.iss));
  QV_READ(json_read::text(j, "sub", c.sub));
  QV_READ(json_read::u64(j, "iat", c.iat));
  QV_READ(json_read::u64(j, "exp", c.exp));
  QV_READ(read_uuid(j, "tid", c.tid));
  QV_READ(json_read::u64(j, "sid", c.sid));
  {
    std::string act;
    QV_READ(json_read::text(j, "act", act));
    auto p = permission_from_wire(act);
    if (!p) return std::unexpected(unknown_variant("act", kPermissions));
    c.act = *p;
  }
  QV_READ(read_uuid(j, "uid", c.uid));
  QV_READ(json_read::optional_text(j, "aid", c.aid));
  QV_READ(json_read::text_list(j, "tms", false, c.tms));
  if (auto it = j.find("adm"); it != j.end()) {
    if (!it->is_boolean()) return std::unexpected(json_read::invalid_type(*it, "a boolean", "adm"));
    c.adm = it->get<bool>();
  }
  if (j.contains("ns")) QV_READ(json_read::text(j, "ns", c.ns));
  if (j.contains("db")) QV_READ(json_read::text(j, "db", c.db));
  return c;
}

#undef QV_READ

// The whole check: signature, typed claims, then registered claims.
template <class T, class Reader>
std::expected<T, JwtFailure> verify(std::string_view key, std::string_view token, uint64_t leeway, uint64_t now,
                                    Reader read) {
  auto document = verify_signed(key, token);
  if (!document) return std::unexpected(std::move(document.error()));
  auto claims = read(*document);
  if (!claims) return std::unexpected(JwtFailure{K::Json, std::move(claims.error())});
  if (auto r = check_registered(*document, leeway, now); !r) return std::unexpected(std::move(r.error()));
  return std::move(*claims);
}

AuthError to_auth_error(const JwtFailure& failure) {
  switch (failure.kind) {
    case K::InvalidSignature:
    case K::InvalidAlgorithmName:
    case K::InvalidKeyFormat:
      return AuthError::invalid_signature();
    case K::ExpiredSignature:
      return AuthError::token_expired();
    default:
      return AuthError::malformed_token(failure.debug());
  }
}

void append_u64(std::string& out, uint64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

bool append_list(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    if (!json_read::append_string(out, items[i])) return false;
  }
  out.push_back(']');
  return true;
}

JwtFailure not_utf8(std::string_view member) {
  return JwtFailure{K::Json, fmt::format("invalid UTF-8 text at member `{}`", member)};
}

}  // namespace

std::expected<std::string, JwtFailure> issue_login_token(const JwtKeys& keys, std::string_view sub,
                                                         std::string_view role, const std::optional<std::string>& ns,
                                                         const std::optional<std::vector<std::string>>& dbs,
                                                         uint64_t now) {
  std::string claims = "{\"sub\":";
  if (!json_read::append_string(claims, sub)) return std::unexpected(not_utf8("sub"));
  claims += ",\"role\":";
  if (!json_read::append_string(claims, role)) return std::unexpected(not_utf8("role"));
  claims += ",\"exp\":";
  append_u64(claims, now + keys.lifetime_secs());
  claims += ",\"iat\":";
  append_u64(claims, now);
  claims += ",\"ns\":";
  if (!ns) {
    claims += "null";
  } else if (!json_read::append_string(claims, *ns)) {
    return std::unexpected(not_utf8("ns"));
  }
  claims += ",\"dbs\":";
  if (!dbs) {
    claims += "null";
  } else if (!append_list(claims, *dbs)) {
    return std::unexpected(not_utf8("dbs"));
  }
  claims.push_back('}');
  return sign(keys.signing_key(), claims);
}

std::expected<std::string, AuthError> mint_internal_token(const network::grpc::InternalTokenKeys& keys,
                                                          const InternalTokenSubject& s, uint64_t now) {
  std::string user = s.user_id.to_string();
  std::string claims = "{\"jti\":\"";
  claims += Uuid::random_v4().to_string();
  claims += "\",\"iss\":\"quorvane-gateway\",\"sub\":\"";
  claims += user;
  claims += "\",\"iat\":";
  append_u64(claims, now);
  claims += ",\"exp\":";
  append_u64(claims, now + static_cast<uint64_t>(keys.lifetime.count()));
  claims += ",\"tid\":\"";
  claims += s.tenant_id.to_string();
  claims += "\",\"sid\":";
  append_u64(claims, s.sid);
  claims += ",\"act\":\"";
  claims += wire_name(s.act);
  claims += "\",\"uid\":\"";
  claims += user;
  claims += "\",\"aid\":";
  bool ok = true;
  if (!s.agent_id) {
    claims += "null";
  } else {
    ok = json_read::append_string(claims, *s.agent_id);
  }
  claims += ",\"tms\":";
  ok = ok && append_list(claims, s.team_ids);
  claims += s.administrator ? ",\"adm\":true,\"ns\":" : ",\"adm\":false,\"ns\":";
  ok = ok && json_read::append_string(claims, s.ns);
  claims += ",\"db\":";
  ok = ok && json_read::append_string(claims, s.db);
  claims.push_back('}');
  if (!ok) return std::unexpected(AuthError::internal("JSON error: invalid UTF-8 text in a claim"));
  return sign(keys.secret, claims);
}

std::expected<std::string, AuthError> mint_system_internal_token(const network::grpc::InternalTokenKeys& keys,
                                                                 Permission act, uint64_t now) {
  InternalTokenSubject subject;
  subject.act = act;
  subject.administrator = true;
  return mint_internal_token(keys, subject, now);
}

network::grpc::InternalTokenMinter system_internal_token_minter(Permission act) {
  return [act](const network::grpc::InternalTokenKeys& keys, std::string_view) -> std::expected<std::string, std::string> {
    auto token = mint_system_internal_token(keys, act);
    if (!token) return std::unexpected(token.error().display());
    return std::move(*token);
  };
}

std::expected<UserClaims, AuthError> decode_user_claims(const UserTokenKeys& keys, std::string_view token,
                                                        uint64_t now) {
  auto claims = verify<UserClaims>(keys.verification_key(), token, kUserTokenLeewaySecs, now, read_user_claims);
  if (!claims) return std::unexpected(to_auth_error(claims.error()));
  return std::move(*claims);
}

std::expected<Claims, ::grpc::Status> decode_claims_token(const JwtKeys& keys, std::string_view token, uint64_t now) {
  auto claims = verify<Claims>(keys.verification_key(), token, kUserTokenLeewaySecs, now, read_login_claims);
  if (!claims) {
    return std::unexpected(
        ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, fmt::format("invalid JWT: {}", claims.error().display())));
  }
  return std::move(*claims);
}

std::expected<InternalClaims, AuthError> decode_internal_claims(const network::grpc::InternalTokenKeys& keys,
                                                                std::string_view token, uint64_t now) {
  auto claims = verify<InternalClaims>(keys.secret, token, kInternalTokenLeewaySecs, now, read_internal_claims);
  if (!claims) return std::unexpected(to_auth_error(claims.error()));
  return std::move(*claims);
}

}  // namespace quorvane::auth
