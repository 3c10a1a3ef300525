// The HS256 keys with which the gateway signs and checks tokens: one secret
// gives both the signing and the verification key.
//
// The secret is configuration (GATEWAY_JWT_SECRET) or, when none is set, a
// fresh random value drawn at start-up; the random one is never logged, shown
// or stored, so tokens signed with it stop verifying after a restart. No
// secret is built into the program.
//
// Shared read-only; safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::auth {

class JwtKeys {
 public:
  static constexpr uint64_t kTokenLifetimeSecs = 86400;

  static std::shared_ptr<const JwtKeys> create(std::string_view secret);

  std::string_view signing_key() const { return secret; }
  std::string_view verification_key() const { return secret; }
  uint64_t lifetime_secs() const { return kTokenLifetimeSecs; }

 private:
  explicit JwtKeys(std::string_view secret) : secret(secret) {}
  const std::string secret;
};

// 32 bytes from the operating system's random source.
std::string random_jwt_secret();

}  // namespace quorvane::auth
