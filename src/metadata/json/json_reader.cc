#include "metadata/json/json_reader.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "metadata/state/msgpack.h"
#include "util/debug_format.h"

namespace quorvane::metadata::json {

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

void JsonReader::skip_ws() {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    ++pos;
  }
}

std::optional<char> JsonReader::peek() {
  skip_ws();
  if (pos >= text.size()) return std::nullopt;
  return text[pos];
}

JsonError JsonReader::error_at(size_t index, std::string message) const {
  JsonError e{std::move(message), 1, 0};
  for (size_t i = 0; i < index && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  return e;
}

JsonError JsonReader::error_here(std::string message) const { return error_at(pos, std::move(message)); }

JsonError JsonReader::error_peek(std::string message) const {
  return error_at(std::min(pos + 1, text.size()), std::move(message));
}

std::string JsonReader::describe(const Found& f) const {
  switch (f.kind) {
    case FoundKind::Null: return "null";
    case FoundKind::Bool: return fmt::format("boolean `{}`", f.b);
    case FoundKind::UInt: return fmt::format("integer `{}`", f.u);
    case FoundKind::SInt: return fmt::format("integer `{}`", f.i);
    case FoundKind::Float: return fmt::format("floating point `{}`", state::mp::float_text(f.f));
    case FoundKind::Str: return redact_strings ? "a string" : fmt::format("string {}", util::debug_quote(f.s));
    case FoundKind::Seq: return "sequence";
    case FoundKind::Map: return "map";
  }
  return "value";
}

JsonError JsonReader::invalid_type(const Found& found, std::string_view expected) const {
  return error_here(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

JsonResult<void> JsonReader::enter() {
  if (--depth_left <= 0) return std::unexpected(error_here("recursion limit exceeded"));
  return {};
}

JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (pos >= text.size()) return std::unexpected(error_here("EOF while parsing a value"));
    if (text[pos] != c) return std::unexpected(error_peek("expected ident"));
    ++pos;
  }
  return {};
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

JsonResult<std::string> JsonReader::parse_string() {
  skip_ws();
  ++pos;  // the opening quote
  std::string out;
  auto read_hex4 = [&]() -> JsonResult<uint32_t> {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos >= text.size()) return std::unexpected(error_here("EOF while parsing a string"));
      const int h = hex_value(text[pos]);
      if (h < 0) return std::unexpected(error_peek("invalid escape"));
      v = (v << 4) | static_cast<uint32_t>(h);
      ++pos;
    }
    return v;
  };
  while (true) {
    if (pos >= text.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      ++pos;
      break;
    }
    if (c < 0x20) return std::unexpected(error_peek("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c != '\\') {
      // Copy a run of plain bytes, then check it is UTF-8.
      const size_t start = pos;
      while (pos < text.size() && text[pos] != '"' && text[pos] != '\\' &&
             static_cast<unsigned char>(text[pos]) >= 0x20) {
        ++pos;
      }
      auto run = text.substr(start, pos - start);
      auto check = state::mp::check_utf8({reinterpret_cast<const uint8_t*>(run.data()), run.size()});
      if (!check.ok) {
        pos = start + check.valid_up_to;
        return std::unexpected(error_peek("invalid unicode code point"));
      }
      out.append(run);
      continue;
    }
    ++pos;
    if (pos >= text.size()) return std::unexpected(error_here("EOF while parsing a string"));
    const char e = text[pos++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hi = read_hex4();
        if (!hi) return std::unexpected(hi.error());
        uint32_t cp = *hi;
        if (cp >= 0xdc00 && cp <= 0xdfff) return std::unexpected(error_here("lone leading surrogate in hex escape"));
        if (cp >= 0xd800 && cp <= 0xdbff) {
          if (pos + 1 >= text.size() || text[pos] != '\\' || text[pos + 1] != 'u') {
            if (pos >= text.size()) return std::unexpected(error_here("EOF while parsing a string"));
            return std::unexpected(error_here("unexpected end of hex escape"));
          }
          pos += 2;
          auto lo = read_hex4();
          if (!lo) return std::unexpected(lo.error());
          if (*lo < 0xdc00 || *lo > 0xdfff) return std::unexpected(error_here("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xd800) << 10) + (*lo - 0xdc00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return std::unexpected(error_here("invalid escape"));
    }
  }
  return out;
}

JsonResult<Number> JsonReader::parse_number() {
  skip_ws();
  const size_t start = pos;
  bool negative = false;
  if (pos < text.size() && text[pos] == '-') {
    negative = true;
    ++pos;
  }
  auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  if (!digit(pos)) {
    if (pos >= text.size()) return std::unexpected(error_here("EOF while parsing a value"));
    return std::unexpected(error_peek("invalid number"));
  }
  if (text[pos] == '0') {
    ++pos;
    if (digit(pos)) return std::unexpected(error_peek("invalid number"));
  } else {
    while (digit(pos)) ++pos;
  }
  bool is_float = false;
  if (pos < text.size() && text[pos] == '.') {
    is_float = true;
    ++pos;
    if (!digit(pos)) {
      if (pos >= text.size()) return std::unexpected(error_here("EOF while parsing a value"));
      return std::unexpected(error_peek("invalid number"));
    }
    while (digit(pos)) ++pos;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    is_float = true;
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (!digit(pos)) {
      if (pos >= text.size()) return std::unexpected(error_here("EOF while parsing a value"));
      return std::unexpected(error_peek("invalid number"));
    }
    while (digit(pos)) ++pos;
  }
  const std::string_view tok = text.substr(start, pos - start);
  Number n;
  if (!is_float) {
    if (!negative) {
      uint64_t v = 0;
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      if (r.ec == std::errc()) {
        n.kind = Number::Kind::UInt;
        n.u = v;
        return n;
      }
    } else {
      int64_t v = 0;
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      if (r.ec == std::errc()) {
        n.kind = Number::Kind::SInt;
        n.i = v;
        return n;
      }
    }
  }
  // A fraction, an exponent or an integer beyond 64 bits: a double.
  double d = 0;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
  if (r.ec == std::errc::result_out_of_range && std::abs(d) > 1.0) {
    return std::unexpected(error_here("number out of range"));
  }
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) {
    return std::unexpected(error_here("invalid number"));
  }
  if (std::isinf(d)) return std::unexpected(error_here("number out of range"));
  n.kind = Number::Kind::Float;
  n.f = d;
  return n;
}

JsonResult<void> JsonReader::skip_container(char close) {
  if (auto r = enter(); !r) return r;
  bool first = true;
  while (true) {
    auto c = peek();
    if (!c) return std::unexpected(error_here(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object"));
    if (*c == close) {
      if (!first) {
        // reached only right after a value
      }
      ++pos;
      break;
    }
    if (!first) {
      if (*c != ',') {
        return std::unexpected(error_peek(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      ++pos;
      auto n = peek();
      if (n && *n == close) return std::unexpected(error_peek("trailing comma"));
    }
    first = false;
    if (close == '}') {
      auto k = peek();
      if (!k) return std::unexpected(error_here("EOF while parsing an object"));
      if (*k != '"') return std::unexpected(error_peek("key must be a string"));
      if (auto s = parse_string(); !s) return std::unexpected(s.error());
      auto colon = peek();
      if (!colon) return std::unexpected(error_here("EOF while parsing an object"));
      if (*colon != ':') return std::unexpected(error_peek("expected `:`"));
      ++pos;
    }
    if (auto r = skip_value(); !r) return r;
  }
  leave();
  return {};
}

JsonResult<void> JsonReader::skip_value() {
  auto c = peek();
  if (!c) return std::unexpected(error_here("EOF while parsing a value"));
  switch (*c) {
    case '{': ++pos; return skip_container('}');
    case '[': ++pos; return skip_container(']');
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case 't': ++pos; return parse_ident("rue");
    case 'f': ++pos; return parse_ident("alse");
    case 'n': ++pos; return parse_ident("ull");
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        return {};
      }
      return std::unexpected(error_peek("expected value"));
  }
}

JsonResult<Found> JsonReader::describe_value() {
  auto c = peek();
  if (!c) return std::unexpected(error_here("EOF while parsing a value"));
  Found f;
  switch (*c) {
    case '{': f.kind = FoundKind::Map; return f;
    case '[': f.kind = FoundKind::Seq; return f;
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      f.kind = FoundKind::Str;
      f.s = std::move(*s);
      return f;
    }
    case 't':
    case 'f': {
      ++pos;
      auto r = parse_ident(*c == 't' ? "rue" : "alse");
      if (!r) return std::unexpected(r.error());
      f.kind = FoundKind::Bool;
      f.b = *c == 't';
      return f;
    }
    case 'n': {
      ++pos;
      auto r = parse_ident("ull");
      if (!r) return std::unexpected(r.error());
      f.kind = FoundKind::Null;
      return f;
    }
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        switch (n->kind) {
          case Number::Kind::UInt: f.kind = FoundKind::UInt; f.u = n->u; break;
          case Number::Kind::SInt: f.kind = FoundKind::SInt; f.i = n->i; break;
          case Number::Kind::Float: f.kind = FoundKind::Float; f.f = n->f; break;
        }
        return f;
      }
      return std::unexpected(error_peek("expected value"));
  }
}

}  // namespace quorvane::metadata::json
