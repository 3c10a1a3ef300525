// A FileSystem that forwards every call to another one. Test file systems
// derive from it and override only the calls they fail or watch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/fs.h"

namespace quorvane::util::testing {

class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(std::shared_ptr<FileSystem> base) : base(std::move(base)) {}

  IoResult<std::unique_ptr<WritableFile>> new_writable_file(const std::string& p) override {
    return base->new_writable_file(p);
  }
  IoResult<std::unique_ptr<WritableFile>> new_appendable_file(const std::string& p) override {
    return base->new_appendable_file(p);
  }
  IoResult<std::unique_ptr<RandomAccessFile>> new_random_access_file(const std::string& p) override {
    return base->new_random_access_file(p);
  }
  IoResult<std::unique_ptr<SequentialFile>> new_sequential_file(const std::string& p) override {
    return base->new_sequential_file(p);
  }
  IoResult<bool> exists(const std::string& p) override { return base->exists(p); }
  IoResult<uint64_t> file_size(const std::string& p) override { return base->file_size(p); }
  IoResult<std::vector<std::string>> list_dir(const std::string& d) override { return base->list_dir(d); }
  IoStatus create_dirs(const std::string& d) override { return base->create_dirs(d); }
  IoStatus remove_file(const std::string& p) override { return base->remove_file(p); }
  IoStatus remove_dir_all(const std::string& d) override { return base->remove_dir_all(d); }
  IoStatus rename(const std::string& from, const std::string& to) override { return base->rename(from, to); }
  IoStatus truncate(const std::string& p, uint64_t n) override { return base->truncate(p, n); }
  IoStatus sync_dir(const std::string& d) override { return base->sync_dir(d); }
  IoResult<std::unique_ptr<FileLock>> lock_file(const std::string& p) override { return base->lock_file(p); }

 protected:
  std::shared_ptr<FileSystem> base;
};

}  // namespace quorvane::util::testing
