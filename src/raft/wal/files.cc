#include "raft/wal/files.h"

#include <fmt/format.h>

#include "util/env.h"
#include "util/log.h"

namespace quorvane::raft::wal {

std::optional<uint64_t> parse_segment_name(std::string_view name) {
  if (!name.ends_with(".log")) return std::nullopt;
  name.remove_suffix(4);
  return util::parse_unsigned_decimal(name, UINT64_MAX);
}

std::string segment_file_name(uint64_t seq) { return fmt::format("{:06}.log", seq); }

std::string segment_path(const std::string& dir, uint64_t seq) { return join_path(dir, segment_file_name(seq)); }

std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return fmt::format("{}/{}", dir, name);
}

void sync_wal_dir(util::FileSystem& fs, const std::string& dir) {
  auto st = fs.sync_dir(dir);
  if (!st) {
    QV_LOG_WARN(kWalTarget, "[raft-wal] couldn't fsync wal_dir {} after segment create: {}", dir, st.error().message());
  }
}

}  // namespace quorvane::raft::wal
