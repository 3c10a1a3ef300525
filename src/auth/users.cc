#include "auth/users.h"

#include <mutex>
#include <vector>

#include "util/hash.h"
#include "util/text.h"

namespace quorvane::auth {

std::string hash_password(std::string_view password) {
  std::string input = "brinhoft:";
  input.append(password);
  auto digest = util::sha256(input);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

UserRecord UserRecord::create(std::string name, std::string_view password, std::string role) {
  return UserRecord{std::move(name), hash_password(password), std::move(role)};
}

bool UserRecord::password_matches(std::string_view password) const {
  return util::constant_time_equal(hash_password(password), password_digest);
}

void UserStore::insert(UserRecord record) {
  std::unique_lock lock(mutex);
  std::string name = record.name;
  users.insert_or_assign(std::move(name), std::move(record));
}

std::optional<UserRecord> UserStore::get(const std::string& name) const {
  std::shared_lock lock(mutex);
  auto it = users.find(name);
  if (it == users.end()) return std::nullopt;
  return it->second;
}

bool UserStore::remove(const std::string& name) {
  std::unique_lock lock(mutex);
  return users.erase(name) > 0;
}

std::vector<UserRecord> UserStore::list() const {
  std::shared_lock lock(mutex);
  std::vector<UserRecord> out;
  out.reserve(users.size());
  for (const auto& [name, record] : users) out.push_back(record);
  return out;
}

size_t UserStore::size() const {
  std::shared_lock lock(mutex);
  return users.size();
}

size_t load_users(UserStore& store, std::string_view users) {
  size_t inserted = 0;
  size_t start = 0;
  while (start <= users.size()) {
    size_t comma = users.find(',', start);
    if (comma == std::string_view::npos) comma = users.size();
    std::string_view piece = users.substr(start, comma - start);
    start = comma + 1;
    size_t c1 = piece.find(':');
    if (c1 == std::string_view::npos) continue;
    size_t c2 = piece.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string name(util::trim_unicode_whitespace(piece.substr(0, c1)));
    std::string_view password = util::trim_unicode_whitespace(piece.substr(c1 + 1, c2 - c1 - 1));
    std::string role(util::trim_unicode_whitespace(piece.substr(c2 + 1)));
    store.insert(UserRecord::create(std::move(name), password, std::move(role)));
    ++inserted;
  }
  return inserted;
}

}  // namespace quorvane::auth
