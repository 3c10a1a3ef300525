// A one-pass JSON reader for the registry's JSON forms.
//
// Reads straight into typed values (no document tree). Errors carry the
// exact texts callers compare against and the position at which reading
// stopped; JsonError::display() appends " at line {} column {}" (line from
// 1; column = characters consumed on that line) unless the error has no
// position. Nesting: entering an object or array takes one level of a
// budget of 128; entering the 128th level fails with "recursion limit
// exceeded".
//
// Thread safety: one reader per thread; readers share nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::metadata::json {

struct JsonError {
  std::string message;
  size_t line = 0;  // 0: no position
  size_t column = 0;

  std::string display() const;
  bool operator==(const JsonError&) const = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// What a value of the wrong kind was found to be, for "invalid type" texts.
enum class FoundKind : uint8_t { Null, Bool, UInt, SInt, Float, Str, Seq, Map };
struct Found {
  FoundKind kind = FoundKind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;
};

// A parsed JSON number: an unsigned or negative integer when it has no
// fraction or exponent and fits 64 bits, a double otherwise.
struct Number {
  enum class Kind : uint8_t { UInt, SInt, Float } kind = Kind::UInt;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

class JsonReader {
 public:
  static constexpr int kDepthLimit = 128;

  explicit JsonReader(std::string_view text) : text(text) {}

  // When set, texts found where they do not belong are described without
  // their content (bodies that carry passwords).
  bool redact_strings = false;

  // ---- tokens ----
  void skip_ws();
  // The next non-blank byte, not consumed; none at the end.
  std::optional<char> peek();
  void bump() { ++pos; }
  bool at_end() { return !peek().has_value(); }

  // ---- values (each skips leading blanks) ----
  [[nodiscard]] JsonResult<std::string> parse_string();  // at '"'
  [[nodiscard]] JsonResult<Number> parse_number();
  [[nodiscard]] JsonResult<void> parse_ident(std::string_view rest);  // after the first letter
  [[nodiscard]] JsonResult<void> skip_value();
  // The value at hand, consumed as far as needed to describe it (strings
  // and scalars whole, the opening bracket of a list or object only).
  [[nodiscard]] JsonResult<Found> describe_value();

  // ---- nesting ----
  [[nodiscard]] JsonResult<void> enter();
  void leave() { ++depth_left; }

  // ---- errors ----
  JsonError error_here(std::string message) const;   // at the consumed position
  JsonError error_peek(std::string message) const;   // at the next character
  JsonError invalid_type(const Found& found, std::string_view expected) const;
  std::string describe(const Found& found) const;

  size_t position() const { return pos; }

 private:
  [[nodiscard]] JsonResult<void> skip_container(char close);
  JsonError error_at(size_t index, std::string message) const;

  std::string_view text;
  size_t pos = 0;
  int depth_left = kDepthLimit;
};

}  // namespace quorvane::metadata::json
