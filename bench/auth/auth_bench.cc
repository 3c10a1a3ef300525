// Token costs: a full decode of a caller token, a login-token issue, an
// internal-token mint, and a bearer check answered from the verified-token
// cache, each at 1 and 16 threads; beside them HS256 encode and decode of
// Debian's libjwt on the same claims when it is installed.
//
//   build/bench/auth/auth_bench
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "auth/bearer.h"
#include "auth/jwt.h"
#include "util/hash.h"

#ifdef QV_HAVE_LIBJWT
#include <jwt.h>
#endif

namespace quorvane::auth {
namespace {

constexpr std::string_view kSecret = "bench-secret-of-thirty-two-bytes";

std::string caller_claims_json() {
  nlohmann::json claims = {{"jti", "bench-token-1"},
                           {"sub", "caller"},
                           {"iat", unix_now_secs()},
                           {"exp", unix_now_secs() + 86400},
                           {"user_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                           {"tenant_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                           {"cluster_roles", {"operator"}},
                           {"tenant_roles", {"writer"}},
                           {"agent_id", "agent-7"},
                           {"team_ids", {"team-a", "team-b"}}};
  return claims.dump();
}

std::string caller_token() {
  std::string message = base64url_encode(R"({"typ":"JWT","alg":"HS256"})") + "." + base64url_encode(caller_claims_json());
  auto mac = util::hmac_sha256(kSecret, message);
  return message + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

void BM_DecodeUserClaims(benchmark::State& state) {
  static const std::string token = caller_token();
  UserTokenKeys keys(kSecret);
  for (auto _ : state) {
    auto claims = decode_user_claims(keys, token);
    if (!claims) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_DecodeUserClaims)->Threads(1)->Threads(16)->UseRealTime();

void BM_IssueLoginToken(benchmark::State& state) {
  static const auto keys = JwtKeys::create(kSecret);
  for (auto _ : state) benchmark::DoNotOptimize(issue_login_token(*keys, "alice", "admin", std::nullopt, std::nullopt));
}
BENCHMARK(BM_IssueLoginToken)->Threads(1)->Threads(16)->UseRealTime();

void BM_MintInternalToken(benchmark::State& state) {
  static const network::grpc::InternalTokenKeys keys{std::string(kSecret), std::chrono::seconds(120)};
  for (auto _ : state) benchmark::DoNotOptimize(mint_system_internal_token(keys, Permission::Get));
}
BENCHMARK(BM_MintInternalToken)->Threads(1)->Threads(16)->UseRealTime();

void BM_CachedBearerVerify(benchmark::State& state) {
  static const std::string header = "Bearer " + caller_token();
  static BearerVerifier verifier(std::make_shared<UserTokenKeys>(kSecret));
  if (state.thread_index() == 0) (void)verify_bearer_header(verifier, header);
  uint64_t decodes_before = verifier.full_decodes();
  for (auto _ : state) {
    auto claims = verify_bearer_header(verifier, header);
    if (!claims) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(claims);
  }
  if (state.thread_index() == 0 && verifier.full_decodes() > decodes_before + 16) state.SkipWithError("cache missed");
}
BENCHMARK(BM_CachedBearerVerify)->Threads(1)->Threads(16)->UseRealTime();

#ifdef QV_HAVE_LIBJWT
void BM_LibjwtDecodeHS256(benchmark::State& state) {
  static const std::string token = caller_token();
  for (auto _ : state) {
    jwt_t* jwt = nullptr;
    int rc = jwt_decode(&jwt, token.c_str(), reinterpret_cast<const unsigned char*>(kSecret.data()),
                        static_cast<int>(kSecret.size()));
    if (rc != 0) state.SkipWithError("libjwt decode failed");
    benchmark::DoNotOptimize(jwt_get_grant(jwt, "sub"));
    jwt_free(jwt);
  }
}
BENCHMARK(BM_LibjwtDecodeHS256)->Threads(1)->Threads(16)->UseRealTime();

void BM_LibjwtEncodeHS256(benchmark::State& state) {
  static const std::string claims = caller_claims_json();
  for (auto _ : state) {
    jwt_t* jwt = nullptr;
    jwt_new(&jwt);
    jwt_add_grants_json(jwt, claims.c_str());
    jwt_set_alg(jwt, JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(kSecret.data()), static_cast<int>(kSecret.size()));
    char* out = jwt_encode_str(jwt);
    if (out == nullptr) state.SkipWithError("libjwt encode failed");
    benchmark::DoNotOptimize(out);
    free(out);
    jwt_free(jwt);
  }
}
BENCHMARK(BM_LibjwtEncodeHS256)->Threads(1)->Threads(16)->UseRealTime();
#endif

}  // namespace
}  // namespace quorvane::auth

BENCHMARK_MAIN();
