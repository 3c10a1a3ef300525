#include "auth/bearer.h"

#include <cstring>
#include <mutex>

#include <asio/awaitable.hpp>

#include "auth/random.h"
#include "util/error.h"
#include "util/hash.h"

namespace quorvane::auth {

namespace {

uint64_t random_u64() {
  uint64_t value = 0;
  fill_random(&value, sizeof value);
  return value;
}

}  // namespace

// ---- ShardedTextMap ---------------------------------------------------------------

template <class V, size_t N>
ShardedTextMap<V, N>::ShardedTextMap() : k0(random_u64()), k1(random_u64()) {}

template <class V, size_t N>
typename ShardedTextMap<V, N>::HashedKey ShardedTextMap<V, N>::hashed(std::string_view key) const {
  // Only tokens that verified are ever stored, so their texts cannot be
  // chosen to collide; a seeded XXH3 keeps the per-call cost low.
  return HashedKey{key, util::xxh3_64_seeded(key, k0 ^ k1)};
}

template <class V, size_t N>
typename ShardedTextMap<V, N>::Shard& ShardedTextMap<V, N>::shard_of(const HashedKey& key) const {
  // The top bits pick the shard; the table inside uses the whole hash.
  return shards[(key.hash >> 40) % N];
}

template <class V, size_t N>
std::optional<V> ShardedTextMap<V, N>::get(std::string_view text) const {
  HashedKey key = hashed(text);
  Shard& shard = shard_of(key);
  std::shared_lock lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return std::nullopt;
  return it->second;
}

template <class V, size_t N>
bool ShardedTextMap<V, N>::contains(std::string_view text) const {
  HashedKey key = hashed(text);
  Shard& shard = shard_of(key);
  std::shared_lock lock(shard.mutex);
  return shard.entries.find(key) != shard.entries.end();
}

template <class V, size_t N>
void ShardedTextMap<V, N>::insert(std::string text, V value) {
  HashedKey key = hashed(text);
  Shard& shard = shard_of(key);
  StoredKey stored{std::move(text), key.hash};
  std::unique_lock lock(shard.mutex);
  shard.entries.insert_or_assign(std::move(stored), std::move(value));
}

template <class V, size_t N>
bool ShardedTextMap<V, N>::erase(std::string_view text) {
  HashedKey key = hashed(text);
  Shard& shard = shard_of(key);
  std::unique_lock lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return false;
  shard.entries.erase(it);
  return true;
}

template <class V, size_t N>
size_t ShardedTextMap<V, N>::size() const {
  size_t total = 0;
  for (auto& shard : shards) {
    std::shared_lock lock(shard.mutex);
    total += shard.entries.size();
  }
  return total;
}

template class ShardedTextMap<UserClaims, VerifiedTokenCache::kShards>;
template class ShardedTextMap<uint64_t, RevokedTokenSet::kShards>;

// ---- VerifiedTokenCache -------------------------------------------------------------

std::optional<UserClaims> VerifiedTokenCache::lookup(std::string_view key, uint64_t now) const {
  if (key.empty()) return std::nullopt;
  auto claims = map.get(key);
  if (!claims) return std::nullopt;
  if (now < claims->exp) return claims;
  // Released the read lock above: whatever the key holds now goes, and the
  // next call decodes again.
  map.erase(key);
  return std::nullopt;
}

void VerifiedTokenCache::insert(std::string_view token, const UserClaims& claims, uint64_t now) {
  if (token.empty() || now >= claims.exp) return;
  if (map.size() >= max_entries) return;
  map.insert(std::string(token), claims);
}

void VerifiedTokenCache::evict(std::string_view key) { map.erase(key); }

// ---- checks ----------------------------------------------------------------------------

std::optional<std::string_view> first_authorization(const network::grpc::Metadata& metadata) {
  // lower_bound: the first of several values, in the order they were sent.
  auto it = metadata.lower_bound("authorization");
  if (it == metadata.end() || it->first != "authorization") return std::nullopt;
  return std::string_view(it->second);
}

bool is_visible_ascii(std::string_view value) {
  // Eight bytes at a time: no byte below 0x20, none at 0x7F or above. Only
  // a word that fails (a tab, or a real fault) is looked at byte by byte.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= value.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, value.data() + i, 8);
    uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
    uint64_t is_del = ((x ^ (kOnes * 0x7f)) - kOnes) & ~(x ^ (kOnes * 0x7f)) & kHighs;
    if ((below_space | is_del | (x & kHighs)) != 0) break;
  }
  for (; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::expected<std::shared_ptr<const UserClaims>, AuthError> verify_bearer_header(
    const BearerVerifier& verifier, std::optional<std::string_view> authorization, uint64_t now) {
  if (!authorization) return std::unexpected(AuthError::missing_header());
  if (!is_visible_ascii(*authorization)) return std::unexpected(AuthError::malformed_token("non-ASCII Authorization header"));
  static constexpr std::string_view kScheme = "Bearer ";
  if (!authorization->starts_with(kScheme)) {
    return std::unexpected(AuthError::malformed_token("Authorization header must start with 'Bearer '"));
  }
  std::string_view token = authorization->substr(kScheme.size());
  // A token without any "." can never verify; it is not worth a cache probe.
  std::string_view key = token.find('.') == std::string_view::npos ? std::string_view() : token;

  std::optional<UserClaims> claims = verifier.cache->lookup(key, now);
  if (!claims) {
    verifier.decodes.fetch_add(1, std::memory_order_relaxed);
    auto decoded = decode_user_claims(*verifier.keys, token, now);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (verifier.revoked->contains(decoded->jti)) return std::unexpected(AuthError::token_revoked(decoded->jti));
    verifier.cache->insert(key, *decoded, now);
    claims = std::move(*decoded);
  } else if (verifier.revoked->contains(claims->jti)) {
    // Revocation must hold for tokens verified before it, too.
    return std::unexpected(AuthError::token_revoked(claims->jti));
  }
  return std::make_shared<const UserClaims>(std::move(*claims));
}

std::expected<void, ::grpc::Status> verify_bearer(const BearerVerifier& verifier, network::grpc::CallContext& call,
                                                  uint64_t now) {
  auto claims = verify_bearer_header(verifier, first_authorization(call.metadata()), now);
  if (!claims) return std::unexpected(auth_error_status(std::move(claims.error())));
  call.extensions().insert(std::move(*claims));
  return {};
}

network::grpc::Interceptor agent_state_interceptor(std::shared_ptr<const BearerVerifier> verifier) {
  return [verifier = std::move(verifier)](
             network::grpc::CallContext& call) -> asio::awaitable<network::grpc::CallResult<void>> {
    if (!verifier) co_return network::grpc::CallResult<void>{};
    co_return verify_bearer(*verifier, call);
  };
}

::grpc::Status auth_error_status(AuthError error) {
  switch (error.kind) {
    case AuthError::Kind::MissingHeader:
    case AuthError::Kind::MalformedToken:
    case AuthError::Kind::TokenExpired:
    case AuthError::Kind::TokenRevoked:
    case AuthError::Kind::InvalidSignature:
      return ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, error.display());
    case AuthError::Kind::TenantIsolation:
    case AuthError::Kind::PermissionDenied:
      return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, error.display());
    case AuthError::Kind::Internal:
      return ::grpc::Status(::grpc::StatusCode::INTERNAL, "internal server error");
  }
  QV_FATAL("unknown authentication error kind");
}

std::expected<Claims, ::grpc::Status> claims_from_request(const JwtKeys& keys, const network::grpc::Metadata& metadata,
                                                          uint64_t now) {
  auto header = first_authorization(metadata);
  if (!header) {
    return std::unexpected(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "missing Authorization header"));
  }
  std::string_view value = *header;
  if (!is_visible_ascii(value)) {
    return std::unexpected(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "Authorization header is not valid ASCII"));
  }
  if (!value.starts_with("Bearer ")) {
    return std::unexpected(
        ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "Authorization must use 'Bearer <token>' scheme"));
  }
  return decode_claims_token(keys, value.substr(7), now);
}

}  // namespace quorvane::auth
