// MessagePack reading and writing by the registry's rules.
//
// Writer: shortest forms everywhere (fixint/uint8..64, fixstr/str8..32,
// fixarray/array16/32, fixmap/map16/32), float32 as 0xca + 4 bytes, UUIDs as
// bin8 of 16 bytes, byte strings as arrays of integers (never bin).
//
// Reader: a cursor over one byte span with a nesting budget of 1024 (entering
// a map, array or extension while the budget stands at 1 fails with "depth
// limit exceeded"). Input that ends inside a value fails with "IO error while
// reading marker: ..." or "IO error while reading data: ...". Scalars and the
// payload of str/bin/ext are read whole with their marker; a map or array
// yields only its header and the caller reads the elements.
//
// The typed readers below report the error texts callers compare against:
// "invalid type: {found}, expected {what}", "invalid value: ...",
// "invalid length {n}, expected {what}", "unknown variant `{}`, expected {}",
// "string found to be invalid utf8: {}", "UUID parsing failed: {}".
//
// Pure; safe on any thread for distinct instances.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/state/decode_error.h"

namespace quorvane::metadata::state::mp {

// ---------------------------------------------------------------- writer

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out(out) {}

  void nil() { out.push_back(0xc0); }
  void boolean(bool v) { out.push_back(v ? 0xc3 : 0xc2); }
  void uint(uint64_t v);
  void f32(float v);
  void str(std::string_view s);
  void bin(std::span<const uint8_t> data);
  void array_header(size_t n);
  void map_header(size_t n);
  // A byte string: an array with one unsigned integer per byte.
  void byte_list(std::span<const uint8_t> data);

  std::vector<uint8_t>& out;
};

// ---------------------------------------------------------------- reader

enum class Kind : uint8_t { Nil, Bool, UInt, SInt, F32, F64, Str, Bin, Array, Map, Ext };

struct Token {
  Kind kind = Kind::Nil;
  uint8_t marker = 0;
  bool b = false;
  uint64_t u = 0;   // UInt value
  int64_t i = 0;    // SInt value
  double f = 0;     // F32 / F64 value
  std::span<const uint8_t> data;  // Str / Bin / Ext payload
  uint32_t count = 0;             // Array / Map header count
  // True when this value is one byte of a binary read as a sequence: it then
  // behaves as a bare integer (no nil, no enum index).
  bool from_byte = false;
};

class Reader {
 public:
  static constexpr int kDepthLimit = 1024;

  explicit Reader(std::span<const uint8_t> data) : data(data) {}

  // Reads the next value's token; for a map, array or extension it also
  // takes one level of the nesting budget (see leave()).
  [[nodiscard]] DecodeResult<Token> next();
  // Gives back the nesting level taken by next() for a map or array whose
  // elements have all been read.
  void leave() { ++depth_left; }
  // Skips the rest of a value whose token has been read (the elements of a
  // map or array; nothing for a scalar).
  [[nodiscard]] DecodeResult<void> skip_rest(const Token& t);
  // Reads and discards one whole value.
  [[nodiscard]] DecodeResult<void> skip();

  size_t position() const { return pos; }

 private:
  [[nodiscard]] DecodeResult<std::span<const uint8_t>> take(size_t n);
  [[nodiscard]] DecodeResult<uint64_t> be(size_t width);

  std::span<const uint8_t> data;
  size_t pos = 0;
  int depth_left = kDepthLimit;
};

// A token that is one byte of a binary read as a sequence.
Token byte_token(uint8_t b);

// ---------------------------------------------------------------- texts

// How a found value is described: "integer `5`", "string \"x\"", "map", ...
std::string unexpected(const Token& t);
// "invalid type: {unexpected}, expected {what}"; for a str token whose bytes
// are not UTF-8 the UTF-8 error instead.
DecodeError invalid_type(const Token& t, std::string_view what);
DecodeError invalid_value(std::string_view found, std::string_view what);
DecodeError invalid_length(size_t n, std::string_view what);
DecodeError length_mismatch(size_t expected);  // "array had incorrect length, expected {}"
DecodeError missing_field(std::string_view name);
DecodeError duplicate_field(std::string_view name);
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> names);
// serde's list of expected names: "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string one_of(std::span<const std::string_view> names);
// "struct X with N elements" ("element" for one field).
std::string arity_text(std::string_view prefix, size_t n);
// The Debug form of a marker byte: "FixPos(5)", "Null", "Reserved", ...
std::string marker_name(uint8_t marker);
// Shortest round-trip rendering of a float in plain decimal ("1.0", "0.1").
std::string float_text(double v);

// UTF-8 validation with the position of the first fault.
struct Utf8Check {
  bool ok = true;
  size_t valid_up_to = 0;
  int error_len = 0;  // 0: the input ends inside a sequence
};
Utf8Check check_utf8(std::span<const uint8_t> bytes);
std::string utf8_error_text(const Utf8Check& c);
// The bytes as text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace quorvane::metadata::state::mp
