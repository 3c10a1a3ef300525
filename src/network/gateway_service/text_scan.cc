#include "network/gateway_service/text_scan.h"

#include <limits>

#include "util/text.h"

namespace quorvane::network::gateway_service {

namespace {

size_t char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Length of the white-space character at text[i], 0 when there is none.
size_t white_space_at(std::string_view text, size_t i) {
  size_t n = char_length(static_cast<unsigned char>(text[i]));
  if (i + n > text.size()) return 0;
  std::string_view one = text.substr(i, n);
  return util::trim_unicode_whitespace(one).empty() ? n : 0;
}

}  // namespace

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    size_t ws = white_space_at(text, i);
    if (ws > 0) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      i += char_length(static_cast<unsigned char>(text[i]));
    }
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start, std::min(i, text.size()) - start));
  return tokens;
}

std::optional<uint64_t> parse_plain_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace quorvane::network::gateway_service
