// Little-endian helpers of the vector stored forms: a bounds-checked reader
// over a byte view and appenders of integers and floats.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::engine::vector {

// Reads little-endian values off the front of a byte view; every read
// fails (nullopt) instead of reading past the end.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data(data) {}
  size_t remaining() const { return data.size() - pos; }
  size_t position() const { return pos; }

  template <typename T>
  std::optional<T> read() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v;
    std::memcpy(&v, data.data() + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }
  std::optional<std::string_view> take(size_t n) {
    if (remaining() < n) return std::nullopt;
    auto out = data.substr(pos, n);
    pos += n;
    return out;
  }
  // n floats; the caller has checked that n * 4 bytes remain.
  std::optional<std::vector<float>> floats(size_t n) {
    if (remaining() / sizeof(float) < n) return std::nullopt;
    std::vector<float> out(n);
    if (n != 0) std::memcpy(out.data(), data.data() + pos, n * sizeof(float));
    pos += n * sizeof(float);
    return out;
  }

 private:
  std::string_view data;
  size_t pos = 0;
};

static_assert(std::endian::native == std::endian::little, "stored forms are little-endian");

template <typename T>
inline void append_le(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  out.append(buf, sizeof(T));
}

inline void append_floats(std::string& out, std::span<const float> v) {
  out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// The refusal of a count read from stored bytes that the bytes left cannot hold.
std::string budget_error(std::string_view what, uint64_t count, uint64_t remaining, uint64_t per_element);

inline std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace quorvane::engine::vector
