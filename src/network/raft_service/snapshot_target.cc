#include "network/raft_service/snapshot_target.h"

#include <algorithm>

namespace quorvane::network::raft_service {

std::string spool_record(std::string_view frame) {
  std::string out;
  out.reserve(4 + frame.size());
  uint32_t n = static_cast<uint32_t>(frame.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(frame);
  return out;
}

std::expected<void, std::string> read_spool_frames(
    util::FileSystem& fs, const std::string& path,
    const std::function<std::expected<void, std::string>(std::string_view)>& frame) {
  auto file = fs.new_sequential_file(path);
  if (!file) return std::unexpected(file.error().message());
  std::string scratch;
  auto read_exact = [&](size_t n, std::string& out) -> std::expected<bool, std::string> {
    out.clear();
    // Read in bounded pieces: a damaged length cannot make us allocate more
    // than the file holds.
    std::string buf(std::min<size_t>(n, size_t{1} << 20), '\0');
    while (out.size() < n) {
      auto got = (*file)->read(std::min(buf.size(), n - out.size()), buf.data());
      if (!got) return std::unexpected(got.error().message());
      if (got->empty()) return false;
      out.append(*got);
    }
    return true;
  };
  std::string len_bytes;
  for (;;) {
    auto got = read_exact(4, len_bytes);
    if (!got) return std::unexpected(got.error());
    if (!*got) {
      if (!len_bytes.empty()) return std::unexpected(std::string("truncated spool record"));
      return {};
    }
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(len_bytes[i])) << (8 * i);
    auto body = read_exact(n, scratch);
    if (!body) return std::unexpected(body.error());
    if (!*body) return std::unexpected(std::string("truncated spool record"));
    if (auto r = frame(scratch); !r) return r;
  }
}

}  // namespace quorvane::network::raft_service
