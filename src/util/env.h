// Readers of settings from environment variables.
//
// Pure functions of the environment at the moment of the call: they never
// fail and never log; a malformed, absent or undecodable value yields the
// default. Numbers are unsigned decimal: an optional single "+" then ASCII
// digits, nothing else, and the value must fit the result width. Whether a
// setting is read once or at every use is the caller's choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::util {

// Value other than 0 -> that value; absent, unparsable or 0 -> default.
uint64_t env_u64(const char* name, uint64_t default_value);
// Parsed value (0 included) or default, then clamped to [min, max].
// min > max is a broken invariant ("min > max. min = {}, max = {}").
uint64_t env_u64_clamped(const char* name, uint64_t default_value, uint64_t min, uint64_t max);
// Parsed value (0 included) or default; no clamp.
uint64_t env_u64_plain(const char* name, uint64_t default_value);
// Parsed value up to 65535 (0 included) or default.
uint16_t env_port(const char* name, uint16_t default_value);
// parse_truthy of the value; absent -> false.
bool env_flag(const char* name);
// parse_truthy of the value; absent -> default (a set, non-truthy value is false).
bool env_bool(const char* name, bool default_value);
// True when the text, trimmed of white space and with ASCII letters lowered,
// is exactly "1", "on", "yes" or "true".
bool parse_truthy(std::string_view text);

// The unsigned decimal parse the readers share; nullopt when invalid or above max.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max);

// The variable's text when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace quorvane::util
