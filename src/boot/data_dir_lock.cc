#include "boot/data_dir_lock.h"

#include <cerrno>

#include <fmt/format.h>

#include "util/log.h"

namespace quorvane::boot {
namespace {

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

std::expected<std::unique_ptr<util::FileLock>, BootError> lock_data_dir(util::FileSystem& fs,
                                                                         const std::string& dir) {
  if (auto st = fs.create_dirs(dir); !st) {
    return std::unexpected(BootError(fmt::format("create data dir {}: {}", dir, os_error_text(st.error()))));
  }
  std::string lock_path = fmt::format("{}/LOCK", dir);
  auto lock = fs.lock_file(lock_path);
  if (!lock) {
    const std::error_code& ec = lock.error();
    if (ec.value() == EWOULDBLOCK) {
      return std::unexpected(BootError(fmt::format(
          "data dir {} is already locked by another raft_engine process \u2014 refusing to start (this prevents "
          "corrupting the live cluster). Stop the other process first; if you are sure no one else is using this "
          "dir, delete {} and retry. Underlying error: {}",
          dir, lock_path, os_error_text(ec))));
    }
    return std::unexpected(BootError(fmt::format("open lock file {}: {}", lock_path, os_error_text(ec))));
  }
  QV_LOG_INFO("quorvane::boot::data_node", "acquired exclusive lock on {}", lock_path);
  return std::move(*lock);
}

}  // namespace quorvane::boot
