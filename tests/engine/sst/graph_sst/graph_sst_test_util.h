// In-memory files for graph table tests, fuzzing and benchmarks: a sink
// collecting the written bytes and a random-access file over a string.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sst/graph_sst/reader.h"
#include "engine/sst/graph_sst/writer.h"
#include "engine/wal/mem_files.h"
#include "util/fs.h"

namespace quorvane::engine::sst::graph_sst::testing {

// Appends to a shared string; with a byte budget, fails once it is spent.
using StringSink = wal::testing::StringWritableFile;

class StringFile final : public util::RandomAccessFile {
 public:
  explicit StringFile(std::string bytes) : bytes_(std::move(bytes)) {}
  util::IoResult<std::string_view> read_at(uint64_t offset, size_t n, char* scratch) const override {
    if (offset >= bytes_.size()) return std::string_view(scratch, 0);
    const size_t k = std::min<uint64_t>(n, bytes_.size() - offset);
    std::memcpy(scratch, bytes_.data() + offset, k);
    return std::string_view(scratch, k);
  }
  util::IoResult<uint64_t> size() const override { return bytes_.size(); }

 private:
  std::string bytes_;
};

inline FilePtr file_of(std::string bytes) { return std::make_shared<StringFile>(std::move(bytes)); }

inline std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

inline std::string unhex(std::string_view h) {
  std::string out;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string clean;
  for (char c : h) {
    if (c != ' ' && c != '\n') clean.push_back(c);
  }
  for (size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(static_cast<char>(v(clean[i]) * 16 + v(clean[i + 1])));
  return out;
}

inline std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return s;
}
inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return s;
}

}  // namespace quorvane::engine::sst::graph_sst::testing
