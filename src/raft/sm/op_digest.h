// The op-stream digest of a shard: a running sum of per-entry hashes over
// every entry the shard's state machine applied since an anchor index.
//
// Entry hash: XXH3-128 (seed 0, default secret) over
//   index u64 LE | payload length u64 LE | payload bytes
// with the payload exactly as the Raft entry carries it (a leading 0x00
// included). The digest is the sum of the entry hashes modulo 2^128.
//
// The persisted checkpoint is tag 15 of a version edit:
//   15 | shard id u64 LE | anchor u64 LE | covers u64 LE | digest 16 bytes
// (41 bytes; the digest as u128 little-endian, low 64 bits first). Flush
// evidence is tag 14: 14 | shard id u64 LE | index u64 LE (17 bytes), in an
// edit carrying the column family's header. Both are written through the
// database's version set (engine/version/version_edit.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::raft::sm {

using U128 = unsigned __int128;

// XXH3-128 of (index, payload) as above, as one number (high 64 bits above
// the low 64). Hashes the three parts in one streaming pass, no copy.
U128 entry_hash(uint64_t index, std::string_view payload);

// The 16 bytes of a digest, low 64 bits first, each half little-endian.
std::array<uint8_t, 16> digest_bytes(U128 v);
U128 digest_from_bytes(const std::array<uint8_t, 16>& b);

struct OpDigestChain {
  U128 digest = 0;
  uint64_t anchor = 0;  // index the chain started at
  uint64_t covers = 0;  // highest index folded in
  bool operator==(const OpDigestChain&) const = default;
};

// Folds one entry into a chain: nothing when index <= covers (an entry
// applied twice counts once); otherwise the entry hash is added when a
// payload is given, and covers moves to index in both cases.
void fold_entry(OpDigestChain& chain, uint64_t index, std::optional<std::string_view> payload);

}  // namespace quorvane::raft::sm
