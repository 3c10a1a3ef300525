#include "auth/auth_api.h"

#include <array>
#include <span>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "auth/bearer.h"
#include "auth/json_read.h"
#include "network/codec/management_json.h"
#include "util/log.h"

namespace quorvane::auth {

namespace {

constexpr const char* kTarget = "quorvane::network::gateway_mgmt::auth_api";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJsonType = "application/json";

void refuse(httplib::Response& response, const HttpRefusal& refusal) {
  response.status = refusal.status;
  response.set_content(refusal.text, kTextType);
}

// "application/json" or "application/<anything>+json", parameters ignored.
bool is_json_content_type(const httplib::Request& request) {
  if (!request.has_header("Content-Type")) return false;
  std::string type = request.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  for (auto& c : type) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (!type.starts_with("application/")) return false;
  return type == "application/json" || type.ends_with("+json");
}

// Reads a body whose members are all strings, by name from an object or by
// position from an array. The texts name members, never their values.
template <size_t N>
std::expected<std::array<std::string, N>, HttpRefusal> read_body(const httplib::Request& request,
                                                                 std::string_view type_name,
                                                                 const std::array<std::string_view, N>& members) {
  if (!is_json_content_type(request)) {
    return std::unexpected(HttpRefusal{415, "Expected request with `Content-Type: application/json`"});
  }
  auto deserialize_error = [](std::string detail) {
    return std::unexpected(
        HttpRefusal{422, fmt::format("Failed to deserialize the JSON body into the target type: {}", detail)});
  };
  auto document = json_read::parse_strict(request.body);
  if (!document) {
    if (document.error().starts_with("duplicate field")) return deserialize_error(document.error());
    return std::unexpected(
        HttpRefusal{400, fmt::format("Failed to parse the request body as JSON: {}", document.error())});
  }
  std::array<std::string, N> values;
  if (document->is_object()) {
    for (size_t i = 0; i < N; ++i) {
      if (auto r = json_read::text(*document, members[i], values[i]); !r) return deserialize_error(r.error());
    }
  } else if (document->is_array()) {
    if (document->size() != N) {
      return deserialize_error(fmt::format("invalid length {}, expected struct {} with {} elements", document->size(),
                                           type_name, N));
    }
    for (size_t i = 0; i < N; ++i) {
      const auto& item = (*document)[i];
      if (!item.is_string()) return deserialize_error(json_read::invalid_type(item, "a string", members[i]));
      values[i] = item.get<std::string>();
    }
  } else {
    return deserialize_error(
        fmt::format("invalid type: {}, expected struct {}", json_read::found_kind(*document), type_name));
  }
  return values;
}

void login_handler(const AuthApiState& state, const httplib::Request& request, httplib::Response& response) {
  auto body = read_body<2>(request, "LoginRequest", {"username", "password"});
  if (!body) return refuse(response, body.error());
  const auto& [username, password] = *body;
  auto record = state.users->get(username);
  // An unknown user costs the same digest as a wrong password.
  bool matches = record ? record->password_matches(password) : (hash_password(password), false);
  if (!matches) {
    QV_LOG_DEBUG(kTarget, "[Mgmt] login refused");
    return refuse(response, HttpRefusal{401, "invalid credentials"});
  }
  auto token = issue_login_token(*state.keys, record->name, record->role, std::nullopt, std::nullopt);
  if (!token) return refuse(response, HttpRefusal{500, fmt::format("token generation failed: {}", token.error().display())});
  QV_LOG_INFO(kTarget, "[Mgmt] user {} logged in", record->name);
  response.status = 200;
  response.set_content(network::codec::login_token_json(*token), kJsonType);
}

void list_users_handler(const AuthApiState& state, const httplib::Request& request, httplib::Response& response) {
  if (auto refusal = require_admin(request, *state.keys)) return refuse(response, *refusal);
  auto records = state.users->list();
  std::vector<network::codec::ManagementUser> users;
  users.reserve(records.size());
  for (const auto& record : records) users.push_back({record.name, record.role});
  response.status = 200;
  response.set_content(network::codec::management_users_json(users), kJsonType);
}

void create_user_handler(const AuthApiState& state, const httplib::Request& request, httplib::Response& response) {
  auto body = read_body<3>(request, "CreateUserRequest", {"username", "password", "role"});
  if (!body) return refuse(response, body.error());
  if (auto refusal = require_admin(request, *state.keys)) return refuse(response, *refusal);
  auto& [username, password, role] = *body;
  if (role != "admin" && role != "user") return refuse(response, HttpRefusal{400, "role must be 'admin' or 'user'"});
  state.users->insert(UserRecord::create(username, password, role));
  QV_LOG_INFO(kTarget, "[Mgmt] user {} stored with role {}", username, role);
  response.status = 201;
}

void delete_user_handler(const AuthApiState& state, const httplib::Request& request, httplib::Response& response) {
  std::string username = request.matches.size() > 1 ? std::string(request.matches[1]) : std::string();
  if (auto refusal = require_admin(request, *state.keys)) return refuse(response, *refusal);
  if (!state.users->remove(username)) {
    return refuse(response, HttpRefusal{404, fmt::format("user '{}' not found", username)});
  }
  QV_LOG_INFO(kTarget, "[Mgmt] user {} deleted", username);
  response.status = 204;
}

}  // namespace

std::expected<Claims, HttpRefusal> require_user(const httplib::Request& request, const JwtKeys& keys) {
  if (!request.has_header("Authorization")) return std::unexpected(HttpRefusal{401, "missing Authorization header"});
  std::string value = request.get_header_value("Authorization");
  if (!is_visible_ascii(value)) return std::unexpected(HttpRefusal{401, "missing Authorization header"});
  if (!value.starts_with("Bearer ")) return std::unexpected(HttpRefusal{401, "use 'Bearer <token>'"});
  auto claims = decode_claims_token(keys, std::string_view(value).substr(7));
  if (!claims) return std::unexpected(HttpRefusal{401, claims.error().error_message()});
  return std::move(*claims);
}

std::optional<HttpRefusal> require_admin(const httplib::Request& request, const JwtKeys& keys) {
  auto claims = require_user(request, keys);
  if (!claims) return std::move(claims.error());
  if (claims->role != "admin") return HttpRefusal{403, "admin role required"};
  return std::nullopt;
}

void mount_auth_routes(httplib::Server& server, std::shared_ptr<const AuthApiState> state) {
  server.Post("/api/v1/auth/login", [state](const httplib::Request& req, httplib::Response& res) {
    login_handler(*state, req, res);
  });
  server.Get("/api/v1/admin/users", [state](const httplib::Request& req, httplib::Response& res) {
    list_users_handler(*state, req, res);
  });
  server.Post("/api/v1/admin/users", [state](const httplib::Request& req, httplib::Response& res) {
    create_user_handler(*state, req, res);
  });
  server.Delete(R"(/api/v1/admin/users/([^/]+))", [state](const httplib::Request& req, httplib::Response& res) {
    delete_user_handler(*state, req, res);
  });
}

}  // namespace quorvane::auth
