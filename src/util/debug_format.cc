#include "util/debug_format.h"

namespace quorvane::util {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

namespace {
// Renders integer + fraction / divisor with trailing zeros dropped ("1.2", "500").
std::string decimal(uint64_t integer, uint64_t fraction, uint64_t divisor) {
  std::string out = fmt::format("{}", integer);
  if (fraction == 0) return out;
  out.push_back('.');
  for (uint64_t d = divisor / 10; d > 0 && fraction > 0; d /= 10) {
    out.push_back(static_cast<char>('0' + fraction / d));
    fraction %= d;
  }
  return out;
}
}  // namespace

std::string debug_duration(std::chrono::nanoseconds d) {
  uint64_t ns = static_cast<uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000) + "s";
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000) + "ms";
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000) + "µs";
  return fmt::format("{}ns", ns);
}

}  // namespace quorvane::util
