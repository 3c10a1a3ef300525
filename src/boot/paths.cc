#include "boot/paths.h"

#include <filesystem>

#include <fmt/format.h>

#include "util/env.h"

namespace quorvane::boot {

std::string resolve_data_dir(const std::vector<std::string>& args) {
  if (args.size() > 1) return args[1];
  if (auto dir = util::env_text("QUORVANE_VUSK_DIR")) return *dir;
  return fmt::format("{}/.quorvane/vusk", util::env_text("HOME").value_or("/tmp"));
}

std::string path_below(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return fmt::format("{}/{}", dir, name);
}

std::optional<std::string> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path().string();
}

std::string find_ui_dir_from(const std::optional<std::string>& exe_dir) {
  if (!exe_dir) return "ui/dist";
  for (const char* rel : {"ui", "../share/quorvane/ui", "../ui"}) {
    std::filesystem::path candidate = std::filesystem::path(*exe_dir) / rel;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate / "index.html", ec)) return candidate.string();
  }
  return "ui/dist";
}

std::string find_ui_dir() { return find_ui_dir_from(executable_dir()); }

}  // namespace quorvane::boot
