#include "network/codec/json_writer.h"

#include <fmt/format.h>

#include <cmath>

namespace quorvane::network::codec {

void JsonWriter::separate() {
  if (!fresh) out.push_back(',');
  fresh = false;
}

void JsonWriter::begin_object() {
  separate();
  out.push_back('{');
  fresh = true;
}

void JsonWriter::end_object() {
  out.push_back('}');
  fresh = false;
}

void JsonWriter::begin_array() {
  separate();
  out.push_back('[');
  fresh = true;
}

void JsonWriter::end_array() {
  out.push_back(']');
  fresh = false;
}

void JsonWriter::key(std::string_view name) {
  separate();
  out += json_string(name);
  out.push_back(':');
  fresh = true;
}

void JsonWriter::value(uint64_t v) {
  separate();
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void JsonWriter::value(double v) {
  separate();
  out += json_double(v);
}

void JsonWriter::value(bool v) {
  separate();
  out += v ? "true" : "false";
}

void JsonWriter::value(std::string_view v) {
  separate();
  out += json_string(v);
}

std::string json_double(double v) {
  if (!std::isfinite(v)) return "null";
  // {fmt} prints the shortest representation that reads back exactly and
  // switches to exponent form for very large and very small magnitudes.
  std::string text = fmt::format("{}", v);
  const auto e = text.find('e');
  if (e == std::string::npos) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // Exponent: always signed, no leading zeros ("1e-07" -> "1e-7").
  std::string mantissa = text.substr(0, e);
  std::string_view exp = std::string_view(text).substr(e + 1);
  char sign = '+';
  if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) {
    sign = exp.front();
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  return fmt::format("{}e{}{}", mantissa, sign, exp);
}

std::string json_string(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quorvane::network::codec
