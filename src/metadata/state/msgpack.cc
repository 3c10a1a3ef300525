#include "metadata/state/msgpack.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "util/debug_format.h"

namespace quorvane::metadata::state::mp {

// ---------------------------------------------------------------- writer

namespace {

void put_be(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

void Writer::uint(uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    out.push_back(0xcc);
    put_be(out, v, 1);
  } else if (v <= 0xffff) {
    out.push_back(0xcd);
    put_be(out, v, 2);
  } else if (v <= 0xffffffffull) {
    out.push_back(0xce);
    put_be(out, v, 4);
  } else {
    out.push_back(0xcf);
    put_be(out, v, 8);
  }
}

void Writer::f32(float v) {
  out.push_back(0xca);
  put_be(out, std::bit_cast<uint32_t>(v), 4);
}

void Writer::str(std::string_view s) {
  const size_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<uint8_t>(0xa0 | n));
  } else if (n < 256) {
    out.push_back(0xd9);
    put_be(out, n, 1);
  } else if (n < 65536) {
    out.push_back(0xda);
    put_be(out, n, 2);
  } else {
    out.push_back(0xdb);
    put_be(out, n, 4);
  }
  out.insert(out.end(), s.begin(), s.end());
}

void Writer::bin(std::span<const uint8_t> data) {
  const size_t n = data.size();
  if (n < 256) {
    out.push_back(0xc4);
    put_be(out, n, 1);
  } else if (n < 65536) {
    out.push_back(0xc5);
    put_be(out, n, 2);
  } else {
    out.push_back(0xc6);
    put_be(out, n, 4);
  }
  out.insert(out.end(), data.begin(), data.end());
}

void Writer::array_header(size_t n) {
  if (n < 16) {
    out.push_back(static_cast<uint8_t>(0x90 | n));
  } else if (n < 65536) {
    out.push_back(0xdc);
    put_be(out, n, 2);
  } else {
    out.push_back(0xdd);
    put_be(out, n, 4);
  }
}

void Writer::map_header(size_t n) {
  if (n < 16) {
    out.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n < 65536) {
    out.push_back(0xde);
    put_be(out, n, 2);
  } else {
    out.push_back(0xdf);
    put_be(out, n, 4);
  }
}

void Writer::byte_list(std::span<const uint8_t> data) {
  array_header(data.size());
  for (uint8_t b : data) uint(b);
}

// ---------------------------------------------------------------- reader

namespace {

constexpr std::string_view kEof = "failed to fill whole buffer";

DecodeError marker_eof() { return {fmt::format("IO error while reading marker: {}", kEof)}; }
DecodeError data_eof() { return {fmt::format("IO error while reading data: {}", kEof)}; }

}  // namespace

DecodeResult<std::span<const uint8_t>> Reader::take(size_t n) {
  if (data.size() - pos < n) return std::unexpected(data_eof());
  auto s = data.subspan(pos, n);
  pos += n;
  return s;
}

DecodeResult<uint64_t> Reader::be(size_t width) {
  auto bytes = take(width);
  if (!bytes) return std::unexpected(bytes.error());
  uint64_t v = 0;
  for (uint8_t b : *bytes) v = (v << 8) | b;
  return v;
}

Token byte_token(uint8_t b) {
  Token t;
  t.kind = Kind::UInt;
  t.marker = b;
  t.u = b;
  t.from_byte = true;
  return t;
}

DecodeResult<Token> Reader::next() {
  if (pos >= data.size()) return std::unexpected(marker_eof());
  Token t;
  const uint8_t m = data[pos++];
  t.marker = m;
  auto read_payload = [&](size_t n) -> DecodeResult<void> {
    auto s = take(n);
    if (!s) return std::unexpected(s.error());
    t.data = *s;
    return {};
  };
  auto read_len_payload = [&](size_t width) -> DecodeResult<void> {
    auto n = be(width);
    if (!n) return std::unexpected(n.error());
    return read_payload(static_cast<size_t>(*n));
  };
  auto container = [&](Kind k, uint64_t n) -> DecodeResult<Token> {
    if (depth_left <= 1) return std::unexpected(DecodeError{"depth limit exceeded"});
    --depth_left;
    t.kind = k;
    t.count = static_cast<uint32_t>(n);
    return t;
  };
  auto ext = [&](size_t len_width, size_t fixed_len) -> DecodeResult<Token> {
    if (depth_left <= 1) return std::unexpected(DecodeError{"depth limit exceeded"});
    size_t len = fixed_len;
    if (len_width > 0) {
      auto n = be(len_width);
      if (!n) return std::unexpected(n.error());
      len = static_cast<size_t>(*n);
    }
    auto type = take(1);
    if (!type) return std::unexpected(type.error());
    if (auto r = read_payload(len); !r) return std::unexpected(r.error());
    t.kind = Kind::Ext;
    return t;
  };

  if (m <= 0x7f) {
    t.kind = Kind::UInt;
    t.u = m;
    return t;
  }
  if (m >= 0xe0) {
    t.kind = Kind::SInt;
    t.i = static_cast<int8_t>(m);
    return t;
  }
  if ((m & 0xf0) == 0x80) return container(Kind::Map, m & 0x0f);
  if ((m & 0xf0) == 0x90) return container(Kind::Array, m & 0x0f);
  if ((m & 0xe0) == 0xa0) {
    t.kind = Kind::Str;
    if (auto r = read_payload(m & 0x1f); !r) return std::unexpected(r.error());
    return t;
  }
  switch (m) {
    case 0xc0: t.kind = Kind::Nil; return t;
    case 0xc1: return std::unexpected(DecodeError{fmt::format("wrong msgpack marker {}", marker_name(m))});
    case 0xc2: case 0xc3: t.kind = Kind::Bool; t.b = (m == 0xc3); return t;
    case 0xc4: case 0xc5: case 0xc6:
      t.kind = Kind::Bin;
      if (auto r = read_len_payload(m == 0xc4 ? 1 : m == 0xc5 ? 2 : 4); !r) return std::unexpected(r.error());
      return t;
    case 0xc7: return ext(1, 0);
    case 0xc8: return ext(2, 0);
    case 0xc9: return ext(4, 0);
    case 0xca: {
      auto v = be(4);
      if (!v) return std::unexpected(v.error());
      t.kind = Kind::F32;
      t.f = std::bit_cast<float>(static_cast<uint32_t>(*v));
      return t;
    }
    case 0xcb: {
      auto v = be(8);
      if (!v) return std::unexpected(v.error());
      t.kind = Kind::F64;
      t.f = std::bit_cast<double>(*v);
      return t;
    }
    case 0xcc: case 0xcd: case 0xce: case 0xcf: {
      auto v = be(size_t{1} << (m - 0xcc));
      if (!v) return std::unexpected(v.error());
      t.kind = Kind::UInt;
      t.u = *v;
      return t;
    }
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
      const size_t w = size_t{1} << (m - 0xd0);
      auto v = be(w);
      if (!v) return std::unexpected(v.error());
      t.kind = Kind::SInt;
      const int shift = static_cast<int>(64 - 8 * w);
      t.i = static_cast<int64_t>(*v << shift) >> shift;
      return t;
    }
    case 0xd4: return ext(0, 1);
    case 0xd5: return ext(0, 2);
    case 0xd6: return ext(0, 4);
    case 0xd7: return ext(0, 8);
    case 0xd8: return ext(0, 16);
    case 0xd9: case 0xda: case 0xdb:
      t.kind = Kind::Str;
      if (auto r = read_len_payload(m == 0xd9 ? 1 : m == 0xda ? 2 : 4); !r) return std::unexpected(r.error());
      return t;
    case 0xdc: case 0xdd: {
      auto n = be(m == 0xdc ? 2 : 4);
      if (!n) return std::unexpected(n.error());
      return container(Kind::Array, *n);
    }
    case 0xde: case 0xdf: {
      auto n = be(m == 0xde ? 2 : 4);
      if (!n) return std::unexpected(n.error());
      return container(Kind::Map, *n);
    }
    default: break;
  }
  return std::unexpected(DecodeError{fmt::format("wrong msgpack marker {}", marker_name(m))});
}

DecodeResult<void> Reader::skip_rest(const Token& t) {
  if (t.from_byte) return {};
  if (t.kind == Kind::Ext) {
    return {};  // payload already read; ext never keeps a level taken
  }
  if (t.kind != Kind::Array && t.kind != Kind::Map) return {};
  const uint64_t n = t.kind == Kind::Map ? uint64_t{t.count} * 2 : t.count;
  for (uint64_t i = 0; i < n; ++i) {
    if (auto r = skip(); !r) return r;
  }
  leave();
  return {};
}

DecodeResult<void> Reader::skip() {
  auto t = next();
  if (!t) return std::unexpected(t.error());
  if (t->kind == Kind::Ext) {
    return {};
  }
  return skip_rest(*t);
}

// ---------------------------------------------------------------- texts

Utf8Check check_utf8(std::span<const uint8_t> s) {
  const size_t n = s.size();
  size_t i = 0;
  auto cont = [&](size_t k) { return k < n && (s[k] & 0xc0) == 0x80; };
  while (i < n) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    Utf8Check bad{false, i, 1};
    int width = 0;
    if (b >= 0xc2 && b <= 0xdf) width = 2;
    else if (b >= 0xe0 && b <= 0xef) width = 3;
    else if (b >= 0xf0 && b <= 0xf4) width = 4;
    if (width == 0) return bad;
    // Second byte range depends on the lead byte.
    uint8_t lo = 0x80, hi = 0xbf;
    if (b == 0xe0) lo = 0xa0;
    else if (b == 0xed) hi = 0x9f;
    else if (b == 0xf0) lo = 0x90;
    else if (b == 0xf4) hi = 0x8f;
    if (i + 1 >= n) return {false, i, 0};
    if (s[i + 1] < lo || s[i + 1] > hi) return bad;
    for (int k = 2; k < width; ++k) {
      if (i + k >= n) return {false, i, 0};
      if (!cont(i + k)) return {false, i, k};
    }
    i += width;
  }
  return {true, n, 0};
}

std::string utf8_error_text(const Utf8Check& c) {
  if (c.error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", c.valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", c.error_len, c.valid_up_to);
}

std::string utf8_lossy(std::span<const uint8_t> bytes) {
  std::string out;
  while (!bytes.empty()) {
    Utf8Check c = check_utf8(bytes);
    out.append(reinterpret_cast<const char*>(bytes.data()), c.valid_up_to);
    if (c.ok) break;
    out += "\xef\xbf\xbd";
    const size_t skip = c.error_len == 0 ? bytes.size() - c.valid_up_to : static_cast<size_t>(c.error_len);
    bytes = bytes.subspan(c.valid_up_to + skip);
  }
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string unexpected(const Token& t) {
  switch (t.kind) {
    case Kind::Nil: return "unit value";
    case Kind::Bool: return fmt::format("boolean `{}`", t.b);
    case Kind::UInt: return fmt::format("integer `{}`", t.u);
    case Kind::SInt: return fmt::format("integer `{}`", t.i);
    case Kind::F32:
    case Kind::F64: return fmt::format("floating point `{}`", float_text(t.f));
    case Kind::Str: {
      std::string_view s(reinterpret_cast<const char*>(t.data.data()), t.data.size());
      return fmt::format("string {}", util::debug_quote(s));
    }
    case Kind::Bin: return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Ext: return "newtype struct";
  }
  return "unknown";
}

DecodeError invalid_type(const Token& t, std::string_view what) {
  if (t.kind == Kind::Str) {
    Utf8Check c = check_utf8(t.data);
    if (!c.ok) return {fmt::format("string found to be invalid utf8: {}", utf8_error_text(c))};
  }
  return {fmt::format("invalid type: {}, expected {}", unexpected(t), what)};
}

DecodeError invalid_value(std::string_view found, std::string_view what) {
  return {fmt::format("invalid value: {}, expected {}", found, what)};
}

DecodeError invalid_length(size_t n, std::string_view what) {
  return {fmt::format("invalid length {}, expected {}", n, what)};
}

DecodeError length_mismatch(size_t expected) {
  return {fmt::format("array had incorrect length, expected {}", expected)};
}

DecodeError missing_field(std::string_view name) { return {fmt::format("missing field `{}`", name)}; }

DecodeError duplicate_field(std::string_view name) { return {fmt::format("duplicate field `{}`", name)}; }

std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return {fmt::format("unknown variant `{}`, expected {}", name, one_of(names))};
}

std::string arity_text(std::string_view prefix, size_t n) {
  return fmt::format("{} with {} element{}", prefix, n, n == 1 ? "" : "s");
}

std::string marker_name(uint8_t m) {
  if (m <= 0x7f) return fmt::format("FixPos({})", m);
  if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<int8_t>(m));
  if ((m & 0xf0) == 0x80) return fmt::format("FixMap({})", m & 0x0f);
  if ((m & 0xf0) == 0x90) return fmt::format("FixArray({})", m & 0x0f);
  if ((m & 0xe0) == 0xa0) return fmt::format("FixStr({})", m & 0x1f);
  static constexpr std::string_view names[] = {
      "Null",   "Reserved", "False",  "True",    "Bin8",    "Bin16",  "Bin32",   "Ext8",
      "Ext16",  "Ext32",    "F32",    "F64",     "U8",      "U16",    "U32",     "U64",
      "I8",     "I16",      "I32",    "I64",     "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",   "Str16",  "Str32",   "Array16", "Array32", "Map16",  "Map32"};
  return std::string(names[m - 0xc0]);
}

}  // namespace quorvane::metadata::state::mp
