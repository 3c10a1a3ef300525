// Small text helpers shared by every area.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::util {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The bytes as text for a log line: each malformed byte becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode white space (the White_Space property) at both ends of
// UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Lowers ASCII letters A-Z; every other byte is unchanged.
std::string to_ascii_lower(std::string_view text);

}  // namespace quorvane::util
