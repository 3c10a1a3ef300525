// Small text scanning helpers of the gateway's routines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::network::gateway_service {

// Maximal runs of characters that are not Unicode white space (the
// White_Space property); no empty tokens.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// An optional single "+", then only the digits 0-9, at least one, at most
// 18446744073709551615; anything else is nullopt.
std::optional<uint64_t> parse_plain_u64(std::string_view text);

}  // namespace quorvane::network::gateway_service
