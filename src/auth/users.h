// The management API's users: records loaded at start-up from the
// GATEWAY_USERS setting ("name:password:role" entries separated by commas).
//
// A password is kept only as its digest: SHA-256 over "brinhoft:" followed by
// the password's bytes, in 64 lower-case hexadecimal digits (the stored form
// other components rely on). Digests are compared in constant time.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::auth {

std::string hash_password(std::string_view password);

struct UserRecord {
  std::string name;
  std::string password_digest;
  std::string role;  // stored unchanged; the management API interprets it

  static UserRecord create(std::string name, std::string_view password, std::string role);
  // True when the password's digest equals the stored one (constant time).
  bool password_matches(std::string_view password) const;
};

// Thread safety: every member may be called from any thread (a reader-writer
// lock guards the map; no call waits on anything but that lock).
class UserStore {
 public:
  void insert(UserRecord record);  // replaces a user of the same name
  std::optional<UserRecord> get(const std::string& name) const;
  // True when a record of that name was there and is now gone.
  bool remove(const std::string& name);
  // Copies of every record, in ascending order of user name.
  std::vector<UserRecord> list() const;
  size_t size() const;

 private:
  mutable std::shared_mutex mutex;
  std::map<std::string, UserRecord> users;  // guarded by mutex
};

// Loads the user list into the store: split at ","; each piece split at ":"
// into at most three parts (the role keeps further colons); pieces with fewer
// than three parts are skipped silently; the parts are trimmed of white
// space; later entries of the same name replace earlier ones. Returns the
// number of entries inserted.
size_t load_users(UserStore& store, std::string_view users);

}  // namespace quorvane::auth
