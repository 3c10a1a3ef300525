#include "auth/jwt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/hash.h"

namespace quorvane::auth {
namespace {

constexpr uint64_t kNow = 1700000000;
constexpr std::string_view kSecret = "fixture-secret";
constexpr std::string_view kHs256Header = R"({"typ":"JWT","alg":"HS256"})";

std::string raw_token(std::string_view header, std::string_view claims, std::string_view secret = kSecret) {
  std::string message = base64url_encode(header) + "." + base64url_encode(claims);
  auto mac = util::hmac_sha256(secret, message);
  return message + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// The claims part of a token, as JSON text.
std::string claims_text(const std::string& token) {
  size_t a = token.find('.');
  size_t b = token.find('.', a + 1);
  return *base64url_decode(std::string_view(token).substr(a + 1, b - a - 1));
}

nlohmann::json user_claims_json(uint64_t exp = kNow + 3600) {
  return {{"jti", "t-1"},
          {"sub", "caller"},
          {"iat", kNow},
          {"exp", exp},
          {"user_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
          {"tenant_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
          {"cluster_roles", {"viewer"}},
          {"tenant_roles", {"writer", "reader"}},
          {"agent_id", "agent-7"},
          {"team_ids", {"team-a"}}};
}

std::string user_token(const nlohmann::json& claims) { return raw_token(kHs256Header, claims.dump()); }

TEST(Base64Url, EncodesWithoutPaddingAndRefusesLooseForms) {
  EXPECT_EQ(base64url_encode(""), "");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode("fo"), "Zm8");
  EXPECT_EQ(base64url_encode("foo"), "Zm9v");
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(*base64url_decode("-_8"), "\xfb\xff");
  EXPECT_EQ(*base64url_decode("Zm8"), "fo");
  EXPECT_FALSE(base64url_decode("Zm8=")) << "padding is refused";
  EXPECT_FALSE(base64url_decode("Zm9=")) << "padding is refused";
  EXPECT_FALSE(base64url_decode("Zm9")) << "non-zero trailing bits are refused";
  EXPECT_FALSE(base64url_decode("Zg+/")) << "the standard alphabet's last digits are refused";
  EXPECT_FALSE(base64url_decode("Z")) << "a length of 1 mod 4 is refused";
}

TEST(JwtFixture, LoginTokenBytesAreExactlyTheFormat) {
  // Built independently: HS256 over base64url({"typ":"JWT","alg":"HS256"}) "." base64url(claims).
  const std::string expected =
      "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9."
      "eyJzdWIiOiJhbGljZSIsInJvbGUiOiJhZG1pbiIsImV4cCI6MTcwMDA4NjQwMCwiaWF0IjoxNzAwMDAwMDAwLCJucyI6bnVsbCwiZGJzIjpudWxsfQ."
      "Ytw8qWmt2GAhE-MdHqeHifnvblmBe2sw_EUk3KjNg_8";
  auto keys = JwtKeys::create(kSecret);
  auto token = issue_login_token(*keys, "alice", "admin", std::nullopt, std::nullopt, kNow);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, expected);
  EXPECT_EQ(claims_text(*token), R"({"sub":"alice","role":"admin","exp":1700086400,"iat":1700000000,"ns":null,"dbs":null})");
  auto claims = decode_claims_token(*keys, expected, kNow);
  ASSERT_TRUE(claims) << claims.error().error_message();
  EXPECT_EQ(claims->sub, "alice");
  EXPECT_EQ(claims->role, "admin");
  EXPECT_EQ(claims->exp, 1700086400u);
  EXPECT_FALSE(claims->ns);
  EXPECT_FALSE(claims->dbs);

  auto narrowed = issue_login_token(*keys, "bob", "user", std::string("ns1"), std::vector<std::string>{"db1", "d\"b"}, kNow);
  EXPECT_EQ(claims_text(*narrowed),
            R"({"sub":"bob","role":"user","exp":1700086400,"iat":1700000000,"ns":"ns1","dbs":["db1","d\"b"]})");
  auto back = decode_claims_token(*keys, *narrowed, kNow);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dbs, (std::vector<std::string>{"db1", "d\"b"}));
}

TEST(JwtFixture, CallerTokenOfAnOutsideIssuerVerifies) {
  const std::string token =
      "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9."
      "eyJqdGkiOiJ0LTEiLCJzdWIiOiJjYWxsZXIiLCJpYXQiOjE3MDAwMDAwMDAsImV4cCI6MTcwMDAwMzYwMCwidXNlcl9pZCI6IjBmOGZhZDViLWQ5Y2"
      "ItNDY5Zi1hMTY1LTcwODY3NzI4OTUwZSIsInRlbmFudF9pZCI6IjdjOWU2Njc5LTc0MjUtNDBkZS05NDRiLWUwN2ZjMWY5MGFlNyIsImNsdXN0ZXJf"
      "cm9sZXMiOlsidmlld2VyIl0sInRlbmFudF9yb2xlcyI6WyJ3cml0ZXIiLCJyZWFkZXIiXSwiYWdlbnRfaWQiOiJhZ2VudC03IiwidGVhbV9pZHMiOl"
      "sidGVhbS1hIl19."
      "QhcS81ptCOYDh0_LzX3eeClDkJlSrumwRiw2gjna4xI";
  auto claims = decode_user_claims(UserTokenKeys(kSecret), token, kNow);
  ASSERT_TRUE(claims) << claims.error().display();
  EXPECT_EQ(claims->jti, "t-1");
  EXPECT_EQ(claims->user_id.to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(claims->tenant_id.to_string(), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(claims->cluster_roles, std::vector<ClusterRole>{ClusterRole::Viewer});
  EXPECT_EQ(claims->tenant_roles, (std::vector<TenantRole>{TenantRole::Writer, TenantRole::Reader}));
  EXPECT_EQ(claims->agent_id, "agent-7");
  EXPECT_EQ(claims->team_ids, std::vector<std::string>{"team-a"});
}

// One row: a token, the time of the check, and what decode_user_claims gives
// ("" for acceptance).
struct UserCase {
  std::string name;
  std::string token;
  uint64_t now;
  std::string error;
};

std::string with(nlohmann::json claims, const std::string& key, nlohmann::json value) {
  claims[key] = std::move(value);
  return user_token(claims);
}
std::string without(nlohmann::json claims, const std::string& key) {
  claims.erase(key);
  return user_token(claims);
}

TEST(UserClaimsEdges, Table) {
  auto base = user_claims_json(kNow);
  std::string good = user_token(base);
  std::string flipped = good;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  std::string claims_part = base64url_encode(base.dump());
  std::string header_part = base64url_encode(kHs256Header);
  std::string padded_claims = header_part + "." + claims_part + "==";
  {
    auto mac = util::hmac_sha256(kSecret, padded_claims);
    padded_claims += "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  }
  auto login = issue_login_token(*JwtKeys::create(kSecret), "alice", "admin", std::nullopt, std::nullopt, kNow);
  network::grpc::InternalTokenKeys internal_keys{std::string(kSecret), std::chrono::seconds(120)};
  auto internal = mint_system_internal_token(internal_keys, Permission::Get, kNow);
  auto bare = base;
  bare.erase("team_ids");
  bare.erase("agent_id");
  // A claims text with "jti" twice; nlohmann would keep only one.
  std::string dup_claims = base.dump();
  dup_claims.insert(1, R"("jti":"other",)");

  std::vector<UserCase> cases = {
      {"exp equal to now minus leeway passes", good, kNow + 60, ""},
      {"exp one second past the leeway", good, kNow + 61, "token has expired"},
      {"HS384 header", raw_token(R"({"typ":"JWT","alg":"HS384"})", base.dump()), kNow, "malformed token: InvalidAlgorithm"},
      {"none algorithm", header_part.substr(0, 0) + base64url_encode(R"({"alg":"none"})") + "." + claims_part + ".", kNow,
       "malformed token: Json(unknown variant at member `alg`, expected an algorithm name)"},
      {"header without alg", raw_token(R"({"typ":"JWT"})", base.dump()), kNow, "malformed token: Json(missing field `alg`)"},
      {"header with alg twice", raw_token(R"({"alg":"HS256","alg":"HS256"})", base.dump()), kNow,
       "malformed token: Json(duplicate field `alg`)"},
      {"padded claims part", padded_claims, kNow, "malformed token: Base64(Invalid byte 61, offset "},
      {"padded signature", good + "=", kNow, "invalid token signature"},
      {"changed signature character", flipped, kNow, "invalid token signature"},
      {"other secret", raw_token(kHs256Header, base.dump(), "other"), kNow, "invalid token signature"},
      {"one dot only", header_part + "." + claims_part, kNow, "malformed token: InvalidToken"},
      {"no dot", "abc", kNow, "malformed token: InvalidToken"},
      {"three dots", "a." + good, kNow, "malformed token: Base64("},
      {"aud as text", with(base, "aud", "svc"), kNow, "malformed token: InvalidAudience"},
      {"aud as list", with(base, "aud", {"svc", "b"}), kNow, "malformed token: InvalidAudience"},
      {"nbf far in the future is not enforced", with(base, "nbf", kNow + 1000000), kNow, ""},
      {"upper-case UUID", with(base, "user_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"), kNow, ""},
      {"braced UUID", with(base, "user_id", "{0f8fad5b-d9cb-469f-a165-70867728950e}"), kNow, ""},
      {"URN UUID", with(base, "user_id", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"), kNow, ""},
      {"simple UUID", with(base, "user_id", "0f8fad5bd9cb469fa16570867728950e"), kNow, ""},
      {"not a UUID", with(base, "user_id", "0f8fad5b-d9cb-469f-a165-70867728950"), kNow,
       "malformed token: Json(invalid value: string, expected a UUID at member `user_id`)"},
      {"exp as text", with(base, "exp", std::to_string(kNow)), kNow,
       "malformed token: Json(invalid type: string, expected u64 at member `exp`)"},
      {"exp negative", with(base, "exp", -1), kNow, "malformed token: Json(invalid value: integer, expected u64 at member `exp`)"},
      {"exp fractional", with(base, "exp", 1.5), kNow,
       "malformed token: Json(invalid type: floating point, expected u64 at member `exp`)"},
      {"member given twice", raw_token(kHs256Header, dup_claims), kNow, "malformed token: Json(duplicate field `jti`)"},
      {"without team_ids and agent_id", user_token(bare), kNow, ""},
      {"agent_id null", with(base, "agent_id", nullptr), kNow, ""},
      {"team_ids null", with(base, "team_ids", nullptr), kNow,
       "malformed token: Json(invalid type: null, expected a sequence at member `team_ids`)"},
      {"without tenant_roles", without(base, "tenant_roles"), kNow, "malformed token: Json(missing field `tenant_roles`)"},
      {"variant name Viewer", with(base, "cluster_roles", {"Viewer"}), kNow,
       "malformed token: Json(unknown variant at member `cluster_roles`, expected one of `super_admin`, `operator` or `viewer`)"},
      {"role that is no string", with(base, "tenant_roles", {1}), kNow,
       "malformed token: Json(invalid type: integer, expected a string at member `tenant_roles`)"},
      {"claims not an object", raw_token(kHs256Header, "[1]"), kNow,
       "malformed token: Json(invalid type: sequence, expected struct UserClaims)"},
      {"login token presented as caller token", *login, kNow, "malformed token: Json(missing field `jti`)"},
      {"internal token presented as caller token", *internal, kNow, "malformed token: Json(missing field `user_id`)"},
  };
  UserTokenKeys keys(kSecret);
  for (const auto& c : cases) {
    auto claims = decode_user_claims(keys, c.token, c.now);
    if (c.error.empty()) {
      ASSERT_TRUE(claims) << c.name << ": " << claims.error().display();
      EXPECT_EQ(claims->user_id.to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e") << c.name;
    } else {
      ASSERT_FALSE(claims) << c.name;
      EXPECT_TRUE(claims.error().display().starts_with(c.error)) << c.name << ": " << claims.error().display();
      EXPECT_EQ(claims.error().display().find("eyJ"), std::string::npos) << c.name << ": the token leaks";
    }
  }
  // Defaults of the optional members.
  auto claims = decode_user_claims(keys, user_token(bare), kNow);
  ASSERT_TRUE(claims);
  EXPECT_TRUE(claims->team_ids.empty());
  EXPECT_FALSE(claims->agent_id);
  // Error kinds, not only texts.
  EXPECT_EQ(decode_user_claims(keys, good, kNow + 61).error(), AuthError::token_expired());
  EXPECT_EQ(decode_user_claims(keys, flipped, kNow).error(), AuthError::invalid_signature());
}

TEST(LoginTokenEdges, ExpiryAndRefusalTexts) {
  auto keys = JwtKeys::create(kSecret);
  auto token = *issue_login_token(*keys, "alice", "admin", std::nullopt, std::nullopt, kNow);
  EXPECT_TRUE(decode_claims_token(*keys, token, kNow + 86460));
  auto late = decode_claims_token(*keys, token, kNow + 86461);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(late.error().error_message(), "invalid JWT: ExpiredSignature");

  auto caller = user_token(user_claims_json());
  struct Case {
    std::string token;
    std::string message;
  } cases[] = {
      {raw_token(R"({"typ":"JWT","alg":"HS384"})", claims_text(token)), "invalid JWT: InvalidAlgorithm"},
      {token.substr(0, token.size() - 1) + (token.back() == 'A' ? "B" : "A"), "invalid JWT: InvalidSignature"},
      {"no-dots", "invalid JWT: InvalidToken"},
      {caller, "invalid JWT: JSON error: missing field `role`"},
      {*mint_system_internal_token({std::string(kSecret), std::chrono::seconds(120)}, Permission::Put, kNow),
       "invalid JWT: JSON error: missing field `role`"},
  };
  for (const auto& c : cases) {
    auto claims = decode_claims_token(*keys, c.token, kNow);
    ASSERT_FALSE(claims) << c.message;
    EXPECT_EQ(claims.error().error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(claims.error().error_message(), c.message);
  }
}

TEST(InternalToken, MintedFormAndReading) {
  network::grpc::InternalTokenKeys keys{"internal-secret", std::chrono::seconds(120)};
  InternalTokenSubject subject;
  subject.user_id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  subject.tenant_id = *Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  subject.act = Permission::ManageMemoryScope;
  auto a = *mint_internal_token(keys, subject, kNow);
  auto b = *mint_internal_token(keys, subject, kNow);
  auto ja = nlohmann::json::parse(claims_text(a));
  auto jb = nlohmann::json::parse(claims_text(b));
  EXPECT_NE(ja["jti"], jb["jti"]) << "every mint has its own id";
  ja.erase("jti");
  jb.erase("jti");
  EXPECT_EQ(ja, jb);
  std::string text = claims_text(a);
  std::string jti = nlohmann::json::parse(text)["jti"];
  EXPECT_EQ(jti.size(), 36u);
  EXPECT_EQ(jti[14], '4') << "version 4";
  EXPECT_NE(std::string("89ab").find(jti[19]), std::string::npos) << "RFC 4122 variant";
  EXPECT_EQ(text, R"({"jti":")" + jti +
                      R"(","iss":"quorvane-gateway","sub":"0f8fad5b-d9cb-469f-a165-70867728950e","iat":1700000000,)"
                      R"("exp":1700000120,"tid":"7c9e6679-7425-40de-944b-e07fc1f90ae7","sid":0,"act":"manage_memory_scope",)"
                      R"("uid":"0f8fad5b-d9cb-469f-a165-70867728950e","aid":null,"tms":[],"adm":false,"ns":"","db":""})");

  auto read = decode_internal_claims(keys, a, kNow + 150);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->act, Permission::ManageMemoryScope);
  EXPECT_EQ(read->uid, subject.user_id);
  EXPECT_EQ(decode_internal_claims(keys, a, kNow + 151).error(), AuthError::token_expired());

  auto system = *mint_system_internal_token(keys, Permission::Put, kNow);
  auto sys = decode_internal_claims(keys, system, kNow);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->sub, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(sys->tid, Uuid::nil());
  EXPECT_TRUE(sys->adm);

  // Optional members take their defaults; sid and act are required.
  nlohmann::json minimal = {{"jti", "j"}, {"iss", "x"}, {"sub", "s"}, {"iat", kNow}, {"exp", kNow + 5},
                            {"tid", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}, {"sid", 0}, {"act", "get"},
                            {"uid", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
  auto defaults = decode_internal_claims(keys, raw_token(kHs256Header, minimal.dump(), "internal-secret"), kNow);
  ASSERT_TRUE(defaults) << defaults.error().display();
  EXPECT_FALSE(defaults->aid);
  EXPECT_TRUE(defaults->tms.empty());
  EXPECT_FALSE(defaults->adm);
  EXPECT_EQ(defaults->ns, "");
  for (std::string member : {"sid", "act"}) {
    auto less = minimal;
    less.erase(member);
    auto r = decode_internal_claims(keys, raw_token(kHs256Header, less.dump(), "internal-secret"), kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "malformed token: Json(missing field `" + member + "`)");
  }
  // Other kinds presented as an internal token.
  auto caller = raw_token(kHs256Header, user_claims_json().dump(), "internal-secret");
  EXPECT_EQ(decode_internal_claims(keys, caller, kNow).error().display(), "malformed token: Json(missing field `iss`)");
  auto login = *issue_login_token(*JwtKeys::create("internal-secret"), "a", "admin", std::nullopt, std::nullopt, kNow);
  EXPECT_EQ(decode_internal_claims(keys, login, kNow).error().display(), "malformed token: Json(missing field `jti`)");
}

TEST(InternalToken, MinterOfTheCallLayerAttachesAVerifiableToken) {
  auto keys = network::grpc::internal_token_keys_from("layer-secret");
  ASSERT_TRUE(keys);
  ::grpc::ClientContext context;
  ASSERT_TRUE(network::grpc::attach_internal_token(context, keys, "node-1", system_internal_token_minter(Permission::Put)));
  auto token = system_internal_token_minter(Permission::Put)(*keys, "node-1");
  ASSERT_TRUE(token);
  auto claims = decode_internal_claims(*keys, *token);
  ASSERT_TRUE(claims) << claims.error().display();
  EXPECT_EQ(claims->act, Permission::Put);
  EXPECT_EQ(claims->iss, "quorvane-gateway");
  EXPECT_TRUE(claims->adm);
  EXPECT_EQ(claims->uid, Uuid::nil());
  EXPECT_EQ(decode_internal_claims({"other", std::chrono::seconds(120)}, *token).error(), AuthError::invalid_signature());
}

TEST(RolesAndPermissions, WireNamesAndOrdinals) {
  const char* names[] = {"put", "get", "scan", "delete", "create_collection", "delete_collection",
                         "manage_users", "manage_cluster", "manage_memory_scope"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(wire_name(static_cast<Permission>(i)), names[i]);
    EXPECT_EQ(permission_from_wire(names[i]), static_cast<Permission>(i));
  }
  EXPECT_EQ(debug_name(Permission::ManageUsers), "ManageUsers");
  EXPECT_EQ(cluster_role_from_wire("super_admin"), ClusterRole::SuperAdmin);
  EXPECT_FALSE(cluster_role_from_wire("SuperAdmin"));
  EXPECT_FALSE(tenant_role_from_wire("owner "));
  EXPECT_EQ(tenant_role_from_wire("reader"), TenantRole::Reader);
}

TEST(UuidForms, ParseAndFormat) {
  auto id = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(id);
  for (const char* form : {"0F8FAD5BD9CB469FA16570867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(Uuid::parse(form), id) << form;
  }
  for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5bd9cb-469f-a165-70867728950e0",
                          "{0f8fad5b-d9cb-469f-a165-70867728950e", "urn:uuid:0f8fad5bd9cb469fa16570867728950e"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace quorvane::auth
