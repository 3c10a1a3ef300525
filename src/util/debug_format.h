// Debug renderings used inside message texts, so that texts read the same
// everywhere:
//
//   debug(std::optional<int>{2})    -> "Some(2)"     debug(std::nullopt) -> "None"
//   debug(std::vector<int>{1, 2})   -> "[1, 2]"
//   debug(std::string("a\"b"))      -> "\"a\\\"b\""  (quoted, escaped)
//   debug(500ms) -> "500ms"   debug(1200ms) -> "1.2s"   debug(1500ns) -> "1.5µs"
//
// Numbers and bools render as themselves ("true"/"false"). Extend by adding
// an overload of debug() for a type.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvane::util {

std::string debug_quote(std::string_view text);
std::string debug_duration(std::chrono::nanoseconds d);

inline std::string debug(std::string_view s) { return debug_quote(s); }
inline std::string debug(const std::string& s) { return debug_quote(s); }
inline std::string debug(const char* s) { return debug_quote(s); }
inline std::string debug(bool b) { return b ? "true" : "false"; }
template <typename T>
  requires std::is_arithmetic_v<T>
std::string debug(T v) {
  return fmt::format("{}", v);
}
template <typename Rep, typename Period>
std::string debug(std::chrono::duration<Rep, Period> d) {
  return debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
inline std::string debug(std::nullopt_t) { return "None"; }
template <typename T>
std::string debug(const std::optional<T>& v);
template <typename T>
std::string debug(const std::vector<T>& v);
template <typename A, typename B>
std::string debug(const std::pair<A, B>& v);

template <typename T>
std::string debug(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", debug(*v)) : std::string("None");
}
template <typename T>
std::string debug(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += debug(v[i]);
  }
  return out + "]";
}
template <typename A, typename B>
std::string debug(const std::pair<A, B>& v) {
  return fmt::format("({}, {})", debug(v.first), debug(v.second));
}

}  // namespace quorvane::util
