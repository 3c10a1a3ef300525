// The front-door bearer checks of the gateway's gRPC services.
//
// Agent-state calls pass agent_state_interceptor: with a BearerVerifier
// installed, every call must carry "authorization: Bearer <caller token>";
// verified tokens are remembered in a VerifiedTokenCache, and the token's jti
// is looked up in the RevokedTokenSet on every call, whether the claims came
// from the cache or from a full decode. The caller's claims are attached to
// the call's extensions as std::shared_ptr<const UserClaims>. Main-service
// handlers call claims_from_request themselves (login tokens, no cache).
//
// Thread safety: every member of the cache, the revoked set and the verifier
// may be used from any thread; each shard has its own reader-writer lock and
// no operation holds two shard locks at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <grpcpp/support/status.h>

#include "auth/auth_error.h"
#include "auth/jwt.h"
#include "network/grpc/call.h"
#include "network/grpc/service.h"

namespace quorvane::auth {

// A map of N shards, each a hash table under its own reader-writer lock; a
// key's shard comes from a hash seeded from the system's random source.
template <class V, size_t N>
class ShardedTextMap {
 public:
  ShardedTextMap();

  std::optional<V> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  void insert(std::string key, V value);
  bool erase(std::string_view key);
  // A snapshot taken shard by shard (each shard's read lock held only while
  // its count is read).
  size_t size() const;

 private:
  // Keys carry their hash, computed once per operation: it picks the shard
  // and is the table's hash as well.
  struct StoredKey {
    std::string text;
    uint64_t hash;
  };
  struct HashedKey {
    std::string_view text;
    uint64_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const StoredKey& k) const { return static_cast<size_t>(k.hash); }
    size_t operator()(const HashedKey& k) const { return static_cast<size_t>(k.hash); }
  };
  struct KeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
    }
  };
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<StoredKey, V, KeyHash, KeyEqual> entries;
  };
  HashedKey hashed(std::string_view key) const;
  Shard& shard_of(const HashedKey& key) const;

  uint64_t k0 = 0, k1 = 0;
  mutable std::array<Shard, N> shards;
};

// Token text (as sent after "Bearer ") -> verified claims; at most
// kMaxEntries, never evicted to make room (a full cache only stops
// remembering). An entry leaves when its token is presented at or after its
// exp second.
class VerifiedTokenCache {
 public:
  static constexpr size_t kShards = 64;
  static constexpr size_t kMaxEntries = 10000;

  explicit VerifiedTokenCache(size_t max_entries = kMaxEntries) : max_entries(max_entries) {}

  // A copy of the claims when present and now < exp; a stale entry is removed.
  std::optional<UserClaims> lookup(std::string_view key, uint64_t now) const;
  // Stores nothing when now >= exp or the cache holds max_entries or more.
  void insert(std::string_view token, const UserClaims& claims, uint64_t now);
  void evict(std::string_view key);
  size_t size() const { return map.size(); }

 private:
  size_t max_entries;
  mutable ShardedTextMap<UserClaims, kShards> map;
};

// Token ids that are refused. Nothing in the system fills it yet; the value
// is the revocation's own data (for example its Unix time).
class RevokedTokenSet {
 public:
  static constexpr size_t kShards = 16;
  void revoke(std::string jti, uint64_t value = 0) { map.insert(std::move(jti), value); }
  bool unrevoke(std::string_view jti) { return map.erase(jti); }
  bool contains(std::string_view jti) const { return map.contains(jti); }

 private:
  ShardedTextMap<uint64_t, kShards> map;
};

class BearerVerifier {
 public:
  explicit BearerVerifier(std::shared_ptr<const UserTokenKeys> keys,
                          std::shared_ptr<VerifiedTokenCache> cache = std::make_shared<VerifiedTokenCache>(),
                          std::shared_ptr<RevokedTokenSet> revoked = std::make_shared<RevokedTokenSet>())
      : keys(std::move(keys)), cache(std::move(cache)), revoked(std::move(revoked)) {}

  const std::shared_ptr<const UserTokenKeys> keys;
  const std::shared_ptr<VerifiedTokenCache> cache;
  const std::shared_ptr<RevokedTokenSet> revoked;

  // Number of full token decodes so far (cache misses that reached the decoder).
  uint64_t full_decodes() const { return decodes.load(std::memory_order_relaxed); }

 private:
  friend std::expected<std::shared_ptr<const UserClaims>, AuthError> verify_bearer_header(
      const BearerVerifier&, std::optional<std::string_view>, uint64_t);
  mutable std::atomic<uint64_t> decodes{0};
};

// The whole check on the first "authorization" value (nullopt: absent).
[[nodiscard]] std::expected<std::shared_ptr<const UserClaims>, AuthError> verify_bearer_header(
    const BearerVerifier& verifier, std::optional<std::string_view> authorization, uint64_t now = unix_now_secs());

// verify_bearer_header on the call's metadata; on success the claims are put
// into the call's extensions (replacing an earlier value). A refusal is the
// status of auth_error_status.
[[nodiscard]] std::expected<void, ::grpc::Status> verify_bearer(const BearerVerifier& verifier,
                                                                network::grpc::CallContext& call,
                                                                uint64_t now = unix_now_secs());

// The interceptor of the agent-state service: without a verifier every call
// passes unchanged.
network::grpc::Interceptor agent_state_interceptor(std::shared_ptr<const BearerVerifier> verifier);

// Unauthenticated (16) with the text for the token kinds; PermissionDenied (7)
// with the text for TenantIsolation and PermissionDenied; Internal (13)
// "internal server error" for Internal (the detail is dropped).
::grpc::Status auth_error_status(AuthError error);

// The login token of a main-service call. Errors (Unauthenticated): "missing
// Authorization header", "Authorization header is not valid ASCII",
// "Authorization must use 'Bearer <token>' scheme", "invalid JWT: {error}".
[[nodiscard]] std::expected<Claims, ::grpc::Status> claims_from_request(const JwtKeys& keys,
                                                                        const network::grpc::Metadata& metadata,
                                                                        uint64_t now = unix_now_secs());

// The first "authorization" value of the request metadata.
std::optional<std::string_view> first_authorization(const network::grpc::Metadata& metadata);

// True when every byte is visible ASCII (0x20..0x7E) or a tab.
bool is_visible_ascii(std::string_view value);

}  // namespace quorvane::auth
