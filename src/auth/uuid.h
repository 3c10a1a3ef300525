// UUIDs as tokens carry them: written in the 36-character lower-case
// hyphenated form; read from any standard textual form of RFC 4122 (the
// hyphenated form, 32 digits without hyphens, the hyphenated form in braces,
// the "urn:uuid:" form), hexadecimal digits in either case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::auth {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  static std::optional<Uuid> parse(std::string_view text);
  // 16 bytes of the operating system's random source with the version
  // nibble 4 and the RFC 4122 variant; a failing source is fatal.
  static Uuid random_v4();
  static Uuid nil() { return Uuid{}; }

  std::string to_string() const;
  bool operator==(const Uuid&) const = default;
};

}  // namespace quorvane::auth
