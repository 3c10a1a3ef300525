// Small helpers to write byte fixtures out in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::metadata::testing {

using Bytes = std::vector<uint8_t>;

// Concatenates byte strings.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The raw bytes of a text.
inline Bytes raw(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A MessagePack fixstr: 0xa0 | length, then the bytes (texts below 32 bytes).
inline Bytes fs(std::string_view s) {
  Bytes out{static_cast<uint8_t>(0xa0 | s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Little-endian fixed-width integer of `width` bytes.
inline Bytes le(uint64_t v, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

inline std::string hex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 15]);
    out.push_back(' ');
  }
  return out;
}

}  // namespace quorvane::metadata::testing
