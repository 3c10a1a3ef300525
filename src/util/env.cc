#include "util/env.h"

#include <cstdlib>
#include <limits>

#include "util/error.h"
#include "util/text.h"

namespace quorvane::util {

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text, uint64_t max) {
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string text(raw);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

namespace {
std::optional<uint64_t> env_number(const char* name, uint64_t max) {
  auto text = env_text(name);
  if (!text) return std::nullopt;
  return parse_unsigned_decimal(*text, max);
}
}  // namespace

uint64_t env_u64(const char* name, uint64_t default_value) {
  auto v = env_number(name, std::numeric_limits<uint64_t>::max());
  return (v && *v != 0) ? *v : default_value;
}

uint64_t env_u64_clamped(const char* name, uint64_t default_value, uint64_t min, uint64_t max) {
  QV_INVARIANT(min <= max, "min > max. min = {}, max = {}", min, max);
  uint64_t v = env_number(name, std::numeric_limits<uint64_t>::max()).value_or(default_value);
  return v < min ? min : (v > max ? max : v);
}

uint64_t env_u64_plain(const char* name, uint64_t default_value) {
  return env_number(name, std::numeric_limits<uint64_t>::max()).value_or(default_value);
}

uint16_t env_port(const char* name, uint16_t default_value) {
  auto v = env_number(name, 65535);
  return v ? static_cast<uint16_t>(*v) : default_value;
}

bool parse_truthy(std::string_view text) {
  std::string lowered = to_ascii_lower(trim_unicode_whitespace(text));
  return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

bool env_flag(const char* name) {
  auto text = env_text(name);
  return text && parse_truthy(*text);
}

bool env_bool(const char* name, bool default_value) {
  auto text = env_text(name);
  return text ? parse_truthy(*text) : default_value;
}

}  // namespace quorvane::util
