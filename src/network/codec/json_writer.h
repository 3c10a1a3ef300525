// Compact JSON writer for the management API bodies.
//
// Output has no whitespace; keys come out in the order they are written.
// Numbers: unsigned integers in plain decimal; doubles as the shortest decimal
// that reads back to the same value, a whole number keeping ".0" (12.0),
// exponent notation with a signed exponent only for very large or very small
// magnitudes (1e+16, 1e-7), and null for NaN and infinities. Strings get
// standard JSON escaping (quote, backslash, control characters).
//
// The writer does not check nesting: callers open and close what they write.
// Not thread-safe; one writer per body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::network::codec {

class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Writes "name": ready for the value that follows.
  void key(std::string_view name);

  void value(uint64_t v);
  void value(double v);
  void value(bool v);
  void value(std::string_view v);
  void value(const char* v) { value(std::string_view(v)); }

  [[nodiscard]] const std::string& str() const { return out; }
  [[nodiscard]] std::string take() { return std::move(out); }

 private:
  void separate();

  std::string out;
  // True right after an opening bracket or a key: no comma before the next item.
  bool fresh = true;
};

// The JSON text of a double as described above ("12.0", "0.1", "null").
[[nodiscard]] std::string json_double(double v);

// `v` as a JSON string literal, quotes included.
[[nodiscard]] std::string json_string(std::string_view v);

}  // namespace quorvane::network::codec
