// Checksums and hashes: CRC-32 (IEEE, zlib), XXH3-64 and XXH64 (xxHash),
// SipHash-1-3, SHA-256 and HMAC-SHA-256 (OpenSSL). Thread safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::util {

uint32_t crc32_ieee(std::string_view data, uint32_t init = 0);
uint64_t xxh3_64(std::string_view data);
uint64_t xxh3_64_seeded(std::string_view data, uint64_t seed);
uint64_t xxh64(std::string_view data, uint64_t seed = 0);

// SipHash-1-3 with a 128-bit key given as two little-endian halves; the
// system's hashing uses the zero key.
uint64_t siphash13(std::string_view data, uint64_t k0 = 0, uint64_t k1 = 0);
// SipHash-c-d; siphash13 is siphash(data, k0, k1, 1, 3).
uint64_t siphash(std::string_view data, uint64_t k0, uint64_t k1, int c_rounds, int d_rounds);

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of arbitrary bytes.
std::string to_hex(std::string_view bytes);

// Compares in time independent of where the inputs differ (lengths may leak).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quorvane::util
