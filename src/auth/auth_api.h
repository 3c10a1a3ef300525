// The management API's login and user endpoints, mounted on a cpp-httplib
// server:
//
//   POST   /api/v1/auth/login             {"username","password"} -> 200 {"token"}
//   GET    /api/v1/admin/users            admin -> 200 [{"username","role"}, ...]
//   POST   /api/v1/admin/users            admin, {"username","password","role"} -> 201
//   DELETE /api/v1/admin/users/<username> admin -> 204, or 404 "user '<name>' not found"
//
// Bodies must be declared JSON (415 otherwise), be JSON (400) and hold every
// member as a string (422); a JSON array of the members in order is accepted
// too. A body is read before the guard runs. Refusals are plain text. Login
// failures for an unknown user and a wrong password are the same answer, 401
// "invalid credentials". Passwords are compared as digests in constant time;
// no password, digest or token is logged or echoed in a refusal.
//
// Thread safety: the handlers may run on any number of httplib threads; the
// user store has its own lock and the keys are immutable.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "auth/jwt.h"
#include "auth/jwt_keys.h"
#include "auth/users.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace quorvane::auth {

struct AuthApiState {
  std::shared_ptr<UserStore> users;
  std::shared_ptr<const JwtKeys> keys;
};

// An HTTP refusal: status and plain-text body.
struct HttpRefusal {
  int status;
  std::string text;
};

// The guards of management routes, on the request's first "authorization"
// header: 401 "missing Authorization header" (absent, or a byte outside
// visible ASCII and tab), 401 "use 'Bearer <token>'", 401 "invalid JWT: ..."
// for a refused token; require_admin also 403 "admin role required".
[[nodiscard]] std::expected<Claims, HttpRefusal> require_user(const httplib::Request& request, const JwtKeys& keys);
[[nodiscard]] std::optional<HttpRefusal> require_admin(const httplib::Request& request, const JwtKeys& keys);

// Mounts the four routes above on `server`; `state` is shared by them.
void mount_auth_routes(httplib::Server& server, std::shared_ptr<const AuthApiState> state);

}  // namespace quorvane::auth
