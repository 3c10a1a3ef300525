#include "auth/jwt_keys.h"

#include <sys/random.h>

#include <stdexcept>

#include "util/error.h"

namespace quorvane::auth {

std::shared_ptr<const JwtKeys> JwtKeys::create(std::string_view secret) {
  return std::shared_ptr<const JwtKeys>(new JwtKeys(secret));
}

std::string random_jwt_secret() {
  std::string secret(32, '\0');
  size_t filled = 0;
  while (filled < secret.size()) {
    ssize_t n = getrandom(secret.data() + filled, secret.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      QV_FATAL("the operating system's random source failed (errno {})", errno);
    }
    filled += static_cast<size_t>(n);
  }
  return secret;
}

}  // namespace quorvane::auth
