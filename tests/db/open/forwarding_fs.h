// A FileSystem that forwards to the real one and lets a test hook chosen
// calls (fail an open for reading, stop the process at a rename).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/forwarding_fs.h"
#include "util/fs.h"

namespace quorvane::db::open::testing {

class ForwardingFileSystem final : public util::testing::ForwardingFileSystem {
 public:
  using util::testing::ForwardingFileSystem::ForwardingFileSystem;

  // Called before the forwarded call; a returned error is returned instead.
  std::function<util::IoStatus(const std::string&)> on_open_for_reading;
  std::function<util::IoStatus(const std::string&, const std::string&)> on_rename;

  util::IoResult<std::unique_ptr<util::RandomAccessFile>> new_random_access_file(const std::string& p) override {
    if (on_open_for_reading) {
      if (auto st = on_open_for_reading(p); !st) return std::unexpected(st.error());
    }
    return base->new_random_access_file(p);
  }
  util::IoResult<std::unique_ptr<util::SequentialFile>> new_sequential_file(const std::string& p) override {
    if (on_open_for_reading) {
      if (auto st = on_open_for_reading(p); !st) return std::unexpected(st.error());
    }
    return base->new_sequential_file(p);
  }
  util::IoStatus rename(const std::string& from, const std::string& to) override {
    if (on_rename) {
      if (auto st = on_rename(from, to); !st) return st;
    }
    return base->rename(from, to);
  }
};

}  // namespace quorvane::db::open::testing
