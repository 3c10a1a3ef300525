#include "auth/scope.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace quorvane::auth {

namespace {

using nlohmann::json;

constexpr int kMaxDepth = 127;

struct TooDeep {};

std::optional<json> parse_document(std::string_view value) {
  int depth = 0;
  auto callback = [&](int, json::parse_event_t event, json&) -> bool {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) {
      if (++depth > kMaxDepth) throw TooDeep{};
    } else if (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end) {
      --depth;
    }
    return true;
  };
  try {
    return json::parse(value.begin(), value.end(), callback);
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// "+"? digits, at least one, within 64 bits.
std::optional<uint64_t> array_index(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

json* child(json& parent, const std::string& token) {
  if (parent.is_object()) {
    auto it = parent.find(token);
    return it == parent.end() ? nullptr : &*it;
  }
  if (parent.is_array()) {
    auto index = array_index(token);
    if (!index || *index >= parent.size()) return nullptr;
    return &parent[static_cast<size_t>(*index)];
  }
  return nullptr;
}

// Removes the member the pointer names; false when nothing was there.
bool remove_at(json& document, std::string_view pointer) {
  if (pointer.empty() || pointer.front() != '/') return false;
  auto tokens = split_json_pointer(pointer);
  json* at = &document;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    at = child(*at, tokens[i]);
    if (at == nullptr) return false;
  }
  const std::string& last = tokens.back();
  if (at->is_object()) return at->erase(last) > 0;
  if (at->is_array()) {
    auto index = array_index(last);
    if (!index || *index >= at->size()) return false;
    at->erase(static_cast<size_t>(*index));
    return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> split_json_pointer(std::string_view pointer) {
  std::vector<std::string> tokens;
  size_t slash = pointer.find('/');
  if (slash == std::string_view::npos) return tokens;
  size_t start = slash + 1;
  for (;;) {
    size_t next = pointer.find('/', start);
    std::string_view raw = pointer.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    std::string token;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size() && raw[i + 1] == '1') {
        token.push_back('/');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    std::string unescaped;
    for (size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '0') {
        unescaped.push_back('~');
        ++i;
      } else {
        unescaped.push_back(token[i]);
      }
    }
    tokens.push_back(std::move(unescaped));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  return tokens;
}

RedactedValue redact_restricted_fields(const AgentPrincipal& principal, const ScopeTag& tag, std::string_view value) {
  if (value.empty()) return {};
  if (tag.field_acl.empty() || principal.administrator) return {std::string(value), {}};

  std::vector<const FieldRule*> denying;
  for (const auto& rule : tag.field_acl) {
    if (!scope_admits(rule.min_scope, tag.owner, principal)) denying.push_back(&rule);
  }
  if (denying.empty()) return {std::string(value), {}};
  auto fail_closed = [&] {
    RedactedValue out;
    for (const auto* rule : denying) out.removed.push_back(rule->json_pointer);
    return out;
  };

  auto document = parse_document(value);
  if (!document) return fail_closed();
  std::vector<std::string> removed;
  for (const auto* rule : denying) {
    if (remove_at(*document, rule->json_pointer)) removed.push_back(rule->json_pointer);
  }
  if (removed.empty()) return {std::string(value), {}};
  try {
    return {document->dump(), std::move(removed)};
  } catch (const json::exception&) {
    return fail_closed();
  }
}

}  // namespace quorvane::auth
