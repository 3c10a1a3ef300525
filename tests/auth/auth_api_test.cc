#include "auth/auth_api.h"

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "util/log.h"

namespace quorvane::auth {
namespace {

// A management HTTP server on an OS-chosen loopback port with the auth
// routes mounted and the users "root" (admin) and "plain" (user).
class AuthApiOverHttp : public ::testing::Test {
 protected:
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::shared_ptr<AuthApiState> state;

  void SetUp() override {
    state = std::make_shared<AuthApiState>();
    state->users = std::make_shared<UserStore>();
    state->keys = JwtKeys::create("mgmt-secret");
    load_users(*state->users, "root:rootpw:admin,plain:plainpw:user");
    mount_auth_routes(server, state);
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    server.stop();
    if (thread.joinable()) thread.join();
  }

  struct Answer {
    int status = 0;
    std::string body;
    std::string type;
  };

  Answer send(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "", const std::string& type = "application/json",
              std::optional<std::string> raw_authorization = std::nullopt) {
    httplib::Client client("127.0.0.1", port);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    if (raw_authorization) headers.emplace("Authorization", *raw_authorization);
    auto result = [&] {
      if (method == "GET") return client.Get(path, headers);
      if (method == "DELETE") return client.Delete(path, headers);
      return client.Post(path, headers, body, type);
    }();
    if (!result) return Answer{-1, httplib::to_string(result.error()), ""};
    return Answer{result->status, result->body, result->get_header_value("Content-Type")};
  }

  std::string login(const std::string& user, const std::string& password) {
    auto answer = send("POST", "/api/v1/auth/login", nlohmann::json{{"username", user}, {"password", password}}.dump());
    if (answer.status != 200) return "";
    return nlohmann::json::parse(answer.body)["token"];
  }
};

TEST_F(AuthApiOverHttp, LoginAndUserTable) {
  util::set_log_filter("trace");
  testing::internal::CaptureStderr();
  std::string root = login("root", "rootpw");
  ASSERT_FALSE(root.empty());
  auto claims = decode_claims_token(*state->keys, root);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->sub, "root");
  EXPECT_EQ(claims->role, "admin");
  EXPECT_EQ(claims->exp, claims->iat + 86400);
  std::string plain = login("plain", "plainpw");
  ASSERT_FALSE(plain.empty());

  const std::string users = "/api/v1/admin/users";
  struct Row {
    std::string name;
    std::string method, path, body, token;
    int status;
    std::string answer;  // exact body; "*" = not compared
    std::string content_type = "text/plain; charset=utf-8";
    std::string type = "application/json";
    std::optional<std::string> raw_authorization = std::nullopt;
  };
  std::vector<Row> rows = {
      {"unknown user", "POST", "/api/v1/auth/login", R"({"username":"nobody","password":"rootpw"})", "", 401, "invalid credentials"},
      {"wrong password", "POST", "/api/v1/auth/login", R"({"username":"root","password":"rootpw "})", "", 401, "invalid credentials"},
      {"array body logs in", "POST", "/api/v1/auth/login", R"(["root","rootpw"])", "", 200, "*", "application/json"},
      {"missing member", "POST", "/api/v1/auth/login", R"({"username":"root"})", "", 422,
       "Failed to deserialize the JSON body into the target type: missing field `password`"},
      {"password of the wrong kind", "POST", "/api/v1/auth/login", R"({"username":"root","password":12345})", "", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer, expected a string at member `password`"},
      {"member twice", "POST", "/api/v1/auth/login", R"({"username":"root","password":"a","password":"rootpw"})", "", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `password`"},
      {"short array", "POST", "/api/v1/auth/login", R"(["root"])", "", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct LoginRequest with 2 elements"},
      {"no JSON content type", "POST", "/api/v1/auth/login", R"({"username":"root","password":"rootpw"})", "", 415,
       "Expected request with `Content-Type: application/json`", "text/plain; charset=utf-8", "text/plain"},
      {"list without header", "GET", users, "", "", 401, "missing Authorization header"},
      {"list with another scheme", "GET", users, "", "", 401, "use 'Bearer <token>'", "text/plain; charset=utf-8",
       "application/json", "Basic cm9vdDpyb290cHc="},
      {"list with a broken token", "GET", users, "", "", 401, "invalid JWT: InvalidToken", "text/plain; charset=utf-8",
       "application/json", "Bearer broken"},
      {"list as user", "GET", users, "", plain, 403, "admin role required"},
      {"list as admin", "GET", users, "", root, 200,
       R"([{"username":"plain","role":"user"},{"username":"root","role":"admin"}])", "application/json"},
      {"body read before the guard", "POST", users, "not json", "", 400, "*"},
      {"create as user", "POST", users, R"({"username":"carol","password":"pw","role":"user"})", plain, 403, "admin role required"},
      {"create with a capital role", "POST", users, R"({"username":"carol","password":"pw","role":"Admin"})", root, 400,
       "role must be 'admin' or 'user'"},
      {"create", "POST", users, R"({"username":"carol","password":"pw1","role":"user"})", root, 201, ""},
      {"replace", "POST", users, R"({"username":"carol","password":"pw2","role":"admin"})", root, 201, ""},
      {"delete as user", "DELETE", users + "/carol", "", plain, 403, "admin role required"},
      {"delete without header", "DELETE", users + "/carol", "", "", 401, "missing Authorization header"},
      {"delete unknown", "DELETE", users + "/ghost", "", root, 404, "user 'ghost' not found"},
      {"delete names the decoded path segment", "DELETE", users + "/a%20b", "", root, 404, "user 'a b' not found"},
      {"header with a byte outside visible ASCII", "GET", users, "", "", 401, "missing Authorization header",
       "text/plain; charset=utf-8", "application/json", "Bearer " + root + "\x80"},
  };
  for (const auto& row : rows) {
    auto answer = send(row.method, row.path, row.body, row.token, row.type, row.raw_authorization);
    EXPECT_EQ(answer.status, row.status) << row.name << ": " << answer.body;
    if (row.answer != "*") {
      EXPECT_EQ(answer.body, row.answer) << row.name;
    }
    if (row.status != 201 && row.status != 204) {
      EXPECT_EQ(answer.type, row.content_type) << row.name;
    }
  }
  EXPECT_TRUE(send("POST", users, "not json").body.starts_with("Failed to parse the request body as JSON: "));
  auto unterminated = send("POST", "/api/v1/auth/login", R"({"username":"root","password":"rootpw)");
  EXPECT_EQ(unterminated.status, 400);
  EXPECT_TRUE(unterminated.body.starts_with("Failed to parse the request body as JSON: ")) << unterminated.body;
  EXPECT_EQ(unterminated.body.find("rootpw"), std::string::npos) << "the refusal echoes the password: " << unterminated.body;

  // The replaced user logs in with its new password and role only.
  EXPECT_TRUE(login("carol", "pw1").empty());
  std::string carol = login("carol", "pw2");
  ASSERT_FALSE(carol.empty());
  EXPECT_EQ(decode_claims_token(*state->keys, carol)->role, "admin");

  // Deleting a user stops its logins but not the tokens it already holds.
  EXPECT_EQ(send("DELETE", users + "/carol", "", root).status, 204);
  EXPECT_TRUE(login("carol", "pw2").empty());
  EXPECT_EQ(send("DELETE", users + "/carol", "", root).status, 404);
  EXPECT_EQ(send("GET", users, "", carol).status, 200) << "an issued admin token stays valid until it expires";

  std::string log = testing::internal::GetCapturedStderr();
  util::set_log_filter("info");
  for (const char* secret : {"eyJ", "rootpw", "plainpw", "pw2", "mgmt-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log";
  }
}

TEST_F(AuthApiOverHttp, EmptyStoreListsAsEmptyArray) {
  std::string root = login("root", "rootpw");
  state->users->remove("root");
  state->users->remove("plain");
  auto answer = send("GET", "/api/v1/admin/users", "", root);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "[]");
}

}  // namespace
}  // namespace quorvane::auth
