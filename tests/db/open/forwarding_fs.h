// A FileSystem that forwards to the real one and lets a test hook chosen
// calls (fail an open for reading, stop the process at a rename).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/fs.h"

namespace quorvane::db::open::testing {

class ForwardingFileSystem final : public util::FileSystem {
 public:
  explicit ForwardingFileSystem(std::shared_ptr<util::FileSystem> base) : base(std::move(base)) {}

  // Called before the forwarded call; a returned error is returned instead.
  std::function<util::IoStatus(const std::string&)> on_open_for_reading;
  std::function<util::IoStatus(const std::string&, const std::string&)> on_rename;

  util::IoResult<std::unique_ptr<util::WritableFile>> new_writable_file(const std::string& p) override {
    return base->new_writable_file(p);
  }
  util::IoResult<std::unique_ptr<util::WritableFile>> new_appendable_file(const std::string& p) override {
    return base->new_appendable_file(p);
  }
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
  util::IoResult<bool> exists(const std::string& p) override { return base->exists(p); }
  util::IoResult<uint64_t> file_size(const std::string& p) override { return base->file_size(p); }
  util::IoResult<std::vector<std::string>> list_dir(const std::string& d) override { return base->list_dir(d); }
  util::IoStatus create_dirs(const std::string& d) override { return base->create_dirs(d); }
  util::IoStatus remove_file(const std::string& p) override { return base->remove_file(p); }
  util::IoStatus remove_dir_all(const std::string& d) override { return base->remove_dir_all(d); }
  util::IoStatus rename(const std::string& from, const std::string& to) override {
    if (on_rename) {
      if (auto st = on_rename(from, to); !st) return st;
    }
    return base->rename(from, to);
  }
  util::IoStatus truncate(const std::string& p, uint64_t n) override { return base->truncate(p, n); }
  util::IoStatus sync_dir(const std::string& d) override { return base->sync_dir(d); }
  util::IoResult<std::unique_ptr<util::FileLock>> lock_file(const std::string& p) override {
    return base->lock_file(p);
  }

 private:
  std::shared_ptr<util::FileSystem> base;
};

}  // namespace quorvane::db::open::testing
