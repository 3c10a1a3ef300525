#include "auth/jwt_keys.h"

#include "auth/random.h"

namespace quorvane::auth {

std::shared_ptr<const JwtKeys> JwtKeys::create(std::string_view secret) {
  return std::shared_ptr<const JwtKeys>(new JwtKeys(secret));
}

std::string random_jwt_secret() {
  std::string secret(32, '\0');
  fill_random(secret.data(), secret.size());
  return secret;
}

}  // namespace quorvane::auth
