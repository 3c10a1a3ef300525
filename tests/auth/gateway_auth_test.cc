#include <string>

#include <gtest/gtest.h>

#include "auth/jwt_keys.h"
#include "auth/users.h"

namespace quorvane::auth {
namespace {

TEST(PasswordDigest, Fixture) {
  // SHA-256 of "brinhoft:" followed by the password, in lower-case hex.
  EXPECT_EQ(hash_password(""), "35c6ecd2990e6d086f356b498cf386b74f4b0749816767dfd404a8c4a6b197e8");
  EXPECT_EQ(hash_password("secret"), "1d88516bad4161c370d7b30a3140c9bc8d763ecf63367142049758ecf10dbbef");
  EXPECT_EQ(hash_password("secret").size(), 64u);
}

TEST(UserRecord, DigestOnlyAndConstantTimeMatch) {
  UserRecord r = UserRecord::create("alice", "pw", "admin");
  EXPECT_EQ(r.password_digest, hash_password("pw"));
  EXPECT_EQ(r.password_digest.find("pw"), std::string::npos);
  EXPECT_TRUE(r.password_matches("pw"));
  EXPECT_FALSE(r.password_matches("pw "));
  EXPECT_FALSE(r.password_matches(""));
  EXPECT_EQ(UserRecord::create("bob", "pw", "reader").password_digest, r.password_digest)
      << "the digest does not depend on the user name";
}

TEST(LoadUsers, EntriesTrimmedSplitAndReplaced) {
  UserStore store;
  size_t n = load_users(store, " alice : pw1 : admin ,bob:pw2:reader,broken:entry,carol:pw3:role:with:colons,,"
                               "bob:pw4:writer,");
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(store.size(), 3u);
  auto alice = store.get("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->role, "admin");
  EXPECT_TRUE(alice->password_matches("pw1"));
  auto bob = store.get("bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->role, "writer") << "the later entry wins";
  EXPECT_TRUE(bob->password_matches("pw4"));
  EXPECT_EQ(store.get("carol")->role, "role:with:colons");
  EXPECT_FALSE(store.get("broken"));

  UserStore empty;
  EXPECT_EQ(load_users(empty, ""), 0u);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(JwtKeys, SecretAndLifetime) {
  auto keys = JwtKeys::create("configured");
  EXPECT_EQ(keys->signing_key(), "configured");
  EXPECT_EQ(keys->verification_key(), "configured");
  EXPECT_EQ(keys->lifetime_secs(), 86400u);
  std::string a = random_jwt_secret();
  std::string b = random_jwt_secret();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b) << "each start draws a fresh secret";
}

}  // namespace
}  // namespace quorvane::auth
