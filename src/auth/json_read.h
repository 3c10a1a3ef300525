// Strict JSON reading shared by the token decoders and the management login
// bodies: one document, a member given twice in any object refused, and
// typed member readers whose failure texts name the member and the kind of
// value found, never the value itself (it may be a password).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::auth::json_read {

// Parses exactly one JSON document (white space around it allowed). Errors:
// the parser's description, or "duplicate field `<name>`".
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

// "null", "boolean", "integer", "floating point", "string", "sequence", "map".
std::string_view found_kind(const nlohmann::json& value);

// "invalid type: <found>, expected <expected> at member `<member>`".
std::string invalid_type(const nlohmann::json& value, std::string_view expected, std::string_view member);

using Result = std::expected<void, std::string>;

// Each reader looks `member` up in `object`; a missing required member is
// "missing field `<member>`".
[[nodiscard]] Result text(const nlohmann::json& object, std::string_view member, std::string& out);
[[nodiscard]] Result optional_text(const nlohmann::json& object, std::string_view member,
                                   std::optional<std::string>& out);  // absent or null: none
[[nodiscard]] Result u64(const nlohmann::json& object, std::string_view member, uint64_t& out);
[[nodiscard]] Result text_list(const nlohmann::json& object, std::string_view member, bool required,
                               std::vector<std::string>& out);  // absent and optional: empty; null refused
[[nodiscard]] Result optional_text_list(const nlohmann::json& object, std::string_view member,
                                        std::optional<std::vector<std::string>>& out);  // absent or null: none

// Appends `text` as a JSON string (standard escapes, UTF-8 kept). False when
// the text is not valid UTF-8 (nothing is appended then).
[[nodiscard]] bool append_string(std::string& out, std::string_view text);

}  // namespace quorvane::auth::json_read
