#include "auth/json_read.h"

#include <set>

#include <fmt/format.h>

#include "util/text.h"

namespace quorvane::auth::json_read {

namespace {

struct DuplicateMember {
  std::string name;
};

const nlohmann::json* find(const nlohmann::json& object, std::string_view member) {
  auto it = object.find(member);
  return it == object.end() ? nullptr : &*it;
}

std::string missing(std::string_view member) { return fmt::format("missing field `{}`", member); }

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  // One set of keys per open object, so that a key repeated in any object is
  // caught before the parser keeps only the last value.
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) -> bool {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateMember{parsed.get<std::string>()};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateMember& d) {
    return std::unexpected(fmt::format("duplicate field `{}`", d.name));
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    // The parser quotes the text it last read, which may be part of a
    // password or a token: the position is enough.
    if (auto quoted = what.find("; last read:"); quoted != std::string::npos) what.erase(quoted);
    return std::unexpected(std::move(what));
  }
}

std::string_view found_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "floating point";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected, std::string_view member) {
  return fmt::format("invalid type: {}, expected {} at member `{}`", found_kind(value), expected, member);
}

Result text(const nlohmann::json& object, std::string_view member, std::string& out) {
  const auto* v = find(object, member);
  if (!v) return std::unexpected(missing(member));
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string", member));
  out = v->get<std::string>();
  return {};
}

Result optional_text(const nlohmann::json& object, std::string_view member, std::optional<std::string>& out) {
  const auto* v = find(object, member);
  if (!v || v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string", member));
  out = v->get<std::string>();
  return {};
}

Result u64(const nlohmann::json& object, std::string_view member, uint64_t& out) {
  const auto* v = find(object, member);
  if (!v) return std::unexpected(missing(member));
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return {};
  }
  if (v->is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: integer, expected u64 at member `{}`", member));
  }
  return std::unexpected(invalid_type(*v, "u64", member));
}

namespace {
Result read_list(const nlohmann::json& v, std::string_view member, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence", member));
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string", member));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}
}  // namespace

Result text_list(const nlohmann::json& object, std::string_view member, bool required, std::vector<std::string>& out) {
  const auto* v = find(object, member);
  if (!v) {
    if (required) return std::unexpected(missing(member));
    out.clear();
    return {};
  }
  return read_list(*v, member, out);
}

Result optional_text_list(const nlohmann::json& object, std::string_view member,
                          std::optional<std::vector<std::string>>& out) {
  const auto* v = find(object, member);
  if (!v || v->is_null()) {
    out.reset();
    return {};
  }
  std::vector<std::string> items;
  if (auto r = read_list(*v, member, items); !r) return r;
  out = std::move(items);
  return {};
}

bool append_string(std::string& out, std::string_view text) {
  if (!util::is_valid_utf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return true;
}

}  // namespace quorvane::auth::json_read
