#include "db/open/numbered_file.h"

#include <sys/stat.h>

#include <algorithm>

#include "util/env.h"

namespace quorvane::db::open {

std::optional<uint64_t> parse_numbered_name(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  return util::parse_unsigned_decimal(name.substr(0, name.size() - suffix.size()), UINT64_MAX);
}

bool is_real_directory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

std::optional<uint64_t> last_write_secs(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

uint64_t max_numbered_file(util::FileSystem& fs, const std::string& dir, std::string_view suffix) {
  auto names = fs.list_dir(dir);
  if (!names) return 0;
  uint64_t largest = 0;
  for (const auto& name : *names) {
    if (auto n = parse_numbered_name(name, suffix)) {
      largest = std::max(largest, *n);
      continue;
    }
    if (name.ends_with(suffix) || name == "quarantine") continue;
    const std::string sub = join_path(dir, name);
    if (!is_real_directory(sub)) continue;
    auto inner = fs.list_dir(sub);
    if (!inner) continue;
    for (const auto& inner_name : *inner) {
      if (auto n = parse_numbered_name(inner_name, suffix)) largest = std::max(largest, *n);
    }
  }
  return largest;
}

}  // namespace quorvane::db::open
