#include "auth/bearer.h"

#include <chrono>
#include <future>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "network/grpc/client.h"
#include "network/grpc/server.h"
#include "proto/kv.pb.h"
#include "util/hash.h"
#include "util/log.h"

namespace quorvane::auth {
namespace {

using network::grpc::CallContext;
using network::grpc::CallResult;
using network::grpc::GrpcClient;
using network::grpc::GrpcServer;
using network::grpc::Router;
using network::grpc::Service;
using v1::GetRequest;
using v1::GetResponse;

constexpr std::string_view kSecret = "bearer-secret";

std::string caller_token(std::string jti, uint64_t exp, std::string sub = "caller") {
  nlohmann::json claims = {{"jti", jti},
                           {"sub", sub},
                           {"iat", exp - 3600},
                           {"exp", exp},
                           {"user_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                           {"tenant_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                           {"cluster_roles", nlohmann::json::array()},
                           {"tenant_roles", {"writer"}}};
  std::string message = base64url_encode(R"({"typ":"JWT","alg":"HS256"})") + "." + base64url_encode(claims.dump());
  auto mac = util::hmac_sha256(kSecret, message);
  return message + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// The agent-state service stand-in: answers with the subject of the claims
// the interceptor attached.
class BearerOverGrpc : public ::testing::Test {
 protected:
  asio::thread_pool pool{2};
  std::unique_ptr<GrpcServer> server;
  std::shared_ptr<BearerVerifier> verifier;

  void start(std::shared_ptr<BearerVerifier> with_verifier) {
    verifier = with_verifier;
    auto service = std::make_shared<Service>("quorvane.v1.AgentStateService", network::grpc::RouteLimits{1 << 20, 1 << 20});
    service->intercept(agent_state_interceptor(verifier));
    service->unary<GetRequest, GetResponse>("Get", [](CallContext& call, GetRequest) -> asio::awaitable<CallResult<GetResponse>> {
      GetResponse response;
      const auto* claims = call.extensions().get<std::shared_ptr<const UserClaims>>();
      response.set_value(claims ? (*claims)->sub : "no claims");
      co_return response;
    });
    Router router;
    router.mount(service);
    auto started = GrpcServer::start("127.0.0.1:0", std::move(router), pool.get_executor());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
  }

  void TearDown() override {
    if (server) server->shutdown();
    pool.join();
  }

  CallResult<std::string> call(std::optional<std::string> authorization) {
    GrpcClient client(fmt::format("127.0.0.1:{}", server->port()),
                      {network::grpc::kDefaultMessageCap, network::grpc::kDefaultMessageCap});
    ::grpc::ClientContext context;
    if (authorization) context.AddMetadata("authorization", *authorization);
    auto answer = asio::co_spawn(pool, client.unary<GetRequest, GetResponse>("/quorvane.v1.AgentStateService/Get", GetRequest(), context),
                                 asio::use_future)
                      .get();
    if (!answer) return std::unexpected(answer.error());
    return answer->value();
  }
};

TEST_F(BearerOverGrpc, Table) {
  util::set_log_filter("trace");
  testing::internal::CaptureStderr();
  start(std::make_shared<BearerVerifier>(std::make_shared<UserTokenKeys>(kSecret)));
  uint64_t exp = unix_now_secs() + 3600;
  std::string token = caller_token("t-1", exp);
  std::string other = caller_token("t-2", exp, "second");

  struct Row {
    std::string name;
    std::optional<std::string> header;
    std::string answer;  // the subject on success
    ::grpc::StatusCode code;
    std::string message;
    uint64_t decodes_after;
  };
  std::vector<Row> rows = {
      {"no header", std::nullopt, "", ::grpc::StatusCode::UNAUTHENTICATED, "missing Authorization header", 0},
      {"lower-case scheme", "bearer " + token, "", ::grpc::StatusCode::UNAUTHENTICATED,
       "malformed token: Authorization header must start with 'Bearer '", 0},
      {"no blank after the scheme", "Bearer" + token, "", ::grpc::StatusCode::UNAUTHENTICATED,
       "malformed token: Authorization header must start with 'Bearer '", 0},
      {"two blanks", "Bearer  " + token, "", ::grpc::StatusCode::UNAUTHENTICATED, "malformed token: Base64(Invalid byte 32, offset 0.)", 1},
      {"token without a dot", "Bearer nodots", "", ::grpc::StatusCode::UNAUTHENTICATED, "malformed token: InvalidToken", 2},
      {"the same dotless token again decodes again", "Bearer nodots", "", ::grpc::StatusCode::UNAUTHENTICATED,
       "malformed token: InvalidToken", 3},
      {"valid token", "Bearer " + token, "caller", ::grpc::StatusCode::OK, "", 4},
      {"valid token again is a cache hit", "Bearer " + token, "caller", ::grpc::StatusCode::OK, "", 4},
      {"second valid token", "Bearer " + other, "second", ::grpc::StatusCode::OK, "", 5},
      {"wrong signature", "Bearer " + token.substr(0, token.size() - 2) + "AA", "", ::grpc::StatusCode::UNAUTHENTICATED,
       "invalid token signature", 6},
  };
  for (const auto& row : rows) {
    auto answer = call(row.header);
    if (row.code == ::grpc::StatusCode::OK) {
      ASSERT_TRUE(answer) << row.name << ": " << answer.error().error_message();
      EXPECT_EQ(*answer, row.answer) << row.name;
    } else {
      ASSERT_FALSE(answer) << row.name;
      EXPECT_EQ(answer.error().error_code(), row.code) << row.name;
      EXPECT_EQ(answer.error().error_message(), row.message) << row.name;
    }
    EXPECT_EQ(verifier->full_decodes(), row.decodes_after) << row.name;
  }

  // Revocation holds for a token that is already in the cache.
  verifier->revoked->revoke("t-1", unix_now_secs());
  auto revoked = call("Bearer " + token);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(revoked.error().error_message(), "token revoked (jti=t-1)");
  EXPECT_EQ(verifier->full_decodes(), 6u) << "refused from the cache, without decoding";
  EXPECT_TRUE(call("Bearer " + other)) << "other tokens are unaffected";
  verifier->revoked->unrevoke("t-1");
  EXPECT_TRUE(call("Bearer " + token));

  std::string log = testing::internal::GetCapturedStderr();
  util::set_log_filter("info");
  EXPECT_EQ(log.find("eyJ"), std::string::npos) << "a token reached the log";
}

TEST_F(BearerOverGrpc, WithoutVerifierEveryCallPasses) {
  start(nullptr);
  auto answer = call(std::nullopt);
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(*answer, "no claims");
  EXPECT_TRUE(call("garbage"));
}

TEST(VerifyBearerHeader, NonAsciiAndExpiryInTheCache) {
  BearerVerifier verifier(std::make_shared<UserTokenKeys>(kSecret));
  EXPECT_EQ(verify_bearer_header(verifier, std::string_view("Bearer a\xc3\xa9.b.c")).error(),
            AuthError::malformed_token("non-ASCII Authorization header"));
  EXPECT_EQ(verify_bearer_header(verifier, std::string_view("Bearer a\x7f")).error(),
            AuthError::malformed_token("non-ASCII Authorization header"));

  constexpr uint64_t kExp = 1700003600;
  std::string token = caller_token("t-9", kExp);
  std::string header = "Bearer " + token;
  ASSERT_TRUE(verify_bearer_header(verifier, header, kExp - 10));
  EXPECT_EQ(verifier.cache->size(), 1u);
  ASSERT_TRUE(verify_bearer_header(verifier, header, kExp - 1));
  EXPECT_EQ(verifier.full_decodes(), 1u);
  // In its expiry second the entry is not served and goes; the decoder's
  // leeway still accepts the token, which is not cached again.
  ASSERT_TRUE(verify_bearer_header(verifier, header, kExp));
  EXPECT_EQ(verifier.full_decodes(), 2u);
  EXPECT_EQ(verifier.cache->size(), 0u);
  EXPECT_EQ(verify_bearer_header(verifier, header, kExp + 61).error(), AuthError::token_expired());
  EXPECT_EQ(verifier.cache->size(), 0u);
}

TEST(VisibleAscii, WordsAndTails) {
  std::string ok(64, 'a');
  EXPECT_TRUE(is_visible_ascii(ok));
  EXPECT_TRUE(is_visible_ascii(""));
  EXPECT_TRUE(is_visible_ascii(" ~\t"));
  for (size_t at : {0u, 7u, 8u, 31u, 63u}) {
    for (char bad : {'\x00', '\x1f', '\x7f', '\x80', '\xff', '\n'}) {
      std::string s = ok;
      s[at] = bad;
      EXPECT_FALSE(is_visible_ascii(s)) << at << " " << int(static_cast<unsigned char>(bad));
    }
    std::string tab = ok;
    tab[at] = '\t';
    EXPECT_TRUE(is_visible_ascii(tab)) << at;
  }
}

TEST(VerifiedTokenCache, FullCacheStillVerifiesButStopsRemembering) {
  BearerVerifier verifier(std::make_shared<UserTokenKeys>(kSecret), std::make_shared<VerifiedTokenCache>(2));
  uint64_t now = 1700000000;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(verify_bearer_header(verifier, "Bearer " + caller_token(fmt::format("t{}", i), now + 100), now));
  std::string third = "Bearer " + caller_token("t3", now + 100);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(verify_bearer_header(verifier, third, now));
  EXPECT_EQ(verifier.cache->size(), 2u);
  EXPECT_EQ(verifier.full_decodes(), 5u) << "the third token is decoded on every call";
}

TEST(AuthErrorStatus, Table) {
  struct Row {
    AuthError error;
    ::grpc::StatusCode code;
    std::string message;
  } rows[] = {
      {AuthError::missing_header(), ::grpc::StatusCode::UNAUTHENTICATED, "missing Authorization header"},
      {AuthError::malformed_token("x"), ::grpc::StatusCode::UNAUTHENTICATED, "malformed token: x"},
      {AuthError::token_expired(), ::grpc::StatusCode::UNAUTHENTICATED, "token has expired"},
      {AuthError::token_revoked("j"), ::grpc::StatusCode::UNAUTHENTICATED, "token revoked (jti=j)"},
      {AuthError::invalid_signature(), ::grpc::StatusCode::UNAUTHENTICATED, "invalid token signature"},
      {AuthError::tenant_isolation("a", "b"), ::grpc::StatusCode::PERMISSION_DENIED,
       "tenant isolation violation: caller=a resource=b"},
      {AuthError::permission_denied("u", "put"), ::grpc::StatusCode::PERMISSION_DENIED, "permission denied: subject=u action=put"},
      {AuthError::internal("secret detail"), ::grpc::StatusCode::INTERNAL, "internal server error"},
  };
  for (auto& row : rows) {
    auto status = auth_error_status(row.error);
    EXPECT_EQ(status.error_code(), row.code) << row.message;
    EXPECT_EQ(status.error_message(), row.message);
    EXPECT_TRUE(status.error_details().empty());
  }
  EXPECT_EQ(AuthError::internal("d").display(), "internal auth error: d");
}

TEST(ClaimsFromRequest, Table) {
  auto keys = JwtKeys::create(kSecret);
  uint64_t now = 1700000000;
  std::string login = *issue_login_token(*keys, "alice", "admin", std::nullopt, std::nullopt, now);
  struct Row {
    std::optional<std::string> header;
    std::string message;  // empty: accepted
  } rows[] = {
      {std::nullopt, "missing Authorization header"},
      {"Bearer " + login + "\xc3\xa9", "Authorization header is not valid ASCII"},
      {"bearer " + login, "Authorization must use 'Bearer <token>' scheme"},
      {"Bearer" + login, "Authorization must use 'Bearer <token>' scheme"},
      {"Bearer " + caller_token("t", now + 10), "invalid JWT: JSON error: missing field `role`"},
      {"Bearer " + login, ""},
  };
  for (auto& row : rows) {
    network::grpc::Metadata metadata;
    if (row.header) metadata.emplace("authorization", *row.header);
    metadata.emplace("authorization", "Bearer second-value-is-ignored");
    if (!row.header) metadata.clear();
    auto claims = claims_from_request(*keys, metadata, now);
    if (row.message.empty()) {
      ASSERT_TRUE(claims) << claims.error().error_message();
      EXPECT_EQ(claims->sub, "alice");
    } else {
      ASSERT_FALSE(claims) << row.message;
      EXPECT_EQ(claims.error().error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(claims.error().error_message(), row.message);
    }
  }
}

}  // namespace
}  // namespace quorvane::auth
