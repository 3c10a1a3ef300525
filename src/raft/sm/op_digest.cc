#include "raft/sm/op_digest.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "util/coding.h"

namespace quorvane::raft::sm {

U128 entry_hash(uint64_t index, std::string_view payload) {
  char head[16];
  util::encode_fixed64(head, index);
  util::encode_fixed64(head + 8, static_cast<uint64_t>(payload.size()));
  XXH3_state_t state;
  XXH3_128bits_reset(&state);
  XXH3_128bits_update(&state, head, sizeof(head));
  XXH3_128bits_update(&state, payload.data(), payload.size());
  XXH128_hash_t h = XXH3_128bits_digest(&state);
  return (static_cast<U128>(h.high64) << 64) | h.low64;
}

std::array<uint8_t, 16> digest_bytes(U128 v) {
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

U128 digest_from_bytes(const std::array<uint8_t, 16>& b) {
  U128 v = 0;
  for (int i = 15; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

void fold_entry(OpDigestChain& chain, uint64_t index, std::optional<std::string_view> payload) {
  if (index <= chain.covers) return;
  if (payload) chain.digest += entry_hash(index, *payload);
  chain.covers = index;
}

}  // namespace quorvane::raft::sm
