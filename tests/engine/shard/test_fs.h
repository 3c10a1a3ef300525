// Test helpers for the value-log tests: a scratch directory and a file
// system that fails or pauses chosen operations.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "util/fs.h"
#include "util/test_temp_dir.h"

namespace quorvane::engine::shard::testing {

// A directory under the system temp dir, unique to the process and test,
// removed at destruction.
struct ScratchDir {
  ::quorvane::testing::TempDir dir{"vlog"};
  std::string path = dir.str();

  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Operation names passed to the hook.
//   fs level:   "new_writable", "new_appendable", "new_random_access", "rename", "remove_file", "truncate",
//               "sync_dir", "list_dir", "create_dirs", "file_size"
//   file level: "append", "flush", "sync" (of a file opened through this layer)
// The hook returns an error to fail the operation, or nullopt to let it run;
// it may also block, to hold another thread at that point.
class HookedFileSystem final : public util::FileSystem {
 public:
  using Hook = std::function<std::optional<std::error_code>(const std::string& op, const std::string& path)>;

  explicit HookedFileSystem(std::shared_ptr<util::FileSystem> base = util::default_file_system())
      : base(std::move(base)) {}

  void set_hook(Hook h) {
    std::lock_guard lock(mutex);
    hook = std::move(h);
  }

  std::optional<std::error_code> check(const std::string& op, const std::string& path) {
    Hook h;
    {
      std::lock_guard lock(mutex);
      h = hook;
    }
    if (!h) return std::nullopt;
    return h(op, path);
  }

  util::IoResult<std::unique_ptr<util::WritableFile>> new_writable_file(const std::string& path) override {
    if (auto e = check("new_writable", path)) return std::unexpected(*e);
    auto f = base->new_writable_file(path);
    if (!f) return f;
    return std::unique_ptr<util::WritableFile>(new HookedWritable(this, path, std::move(*f)));
  }
  util::IoResult<std::unique_ptr<util::WritableFile>> new_appendable_file(const std::string& path) override {
    if (auto e = check("new_appendable", path)) return std::unexpected(*e);
    auto f = base->new_appendable_file(path);
    if (!f) return f;
    return std::unique_ptr<util::WritableFile>(new HookedWritable(this, path, std::move(*f)));
  }
  util::IoResult<std::unique_ptr<util::RandomAccessFile>> new_random_access_file(const std::string& path) override {
    if (auto e = check("new_random_access", path)) return std::unexpected(*e);
    return base->new_random_access_file(path);
  }
  util::IoResult<std::unique_ptr<util::SequentialFile>> new_sequential_file(const std::string& path) override {
    return base->new_sequential_file(path);
  }
  util::IoResult<bool> exists(const std::string& path) override { return base->exists(path); }
  util::IoResult<uint64_t> file_size(const std::string& path) override {
    if (auto e = check("file_size", path)) return std::unexpected(*e);
    return base->file_size(path);
  }
  util::IoResult<std::vector<std::string>> list_dir(const std::string& dir) override {
    if (auto e = check("list_dir", dir)) return std::unexpected(*e);
    return base->list_dir(dir);
  }
  util::IoStatus create_dirs(const std::string& dir) override {
    if (auto e = check("create_dirs", dir)) return std::unexpected(*e);
    return base->create_dirs(dir);
  }
  util::IoStatus remove_file(const std::string& path) override {
    if (auto e = check("remove_file", path)) return std::unexpected(*e);
    return base->remove_file(path);
  }
  util::IoStatus remove_dir_all(const std::string& dir) override { return base->remove_dir_all(dir); }
  util::IoStatus rename(const std::string& from, const std::string& to) override {
    if (auto e = check("rename", from)) return std::unexpected(*e);
    return base->rename(from, to);
  }
  util::IoStatus truncate(const std::string& path, uint64_t size) override {
    if (auto e = check("truncate", path)) return std::unexpected(*e);
    return base->truncate(path, size);
  }
  util::IoStatus sync_dir(const std::string& dir) override {
    if (auto e = check("sync_dir", dir)) return std::unexpected(*e);
    return base->sync_dir(dir);
  }
  util::IoResult<std::unique_ptr<util::FileLock>> lock_file(const std::string& path) override {
    return base->lock_file(path);
  }

 private:
  class HookedWritable final : public util::WritableFile {
   public:
    HookedWritable(HookedFileSystem* owner, std::string path, std::unique_ptr<util::WritableFile> file)
        : owner(owner), path(std::move(path)), file(std::move(file)) {}
    util::IoStatus append(std::string_view data) override {
      if (auto e = owner->check("append", path)) {
        // A torn write: half of the data reaches the file before the error.
        (void)file->append(data.substr(0, data.size() / 2));
        (void)file->flush();
        return std::unexpected(*e);
      }
      return file->append(data);
    }
    util::IoStatus flush() override {
      if (auto e = owner->check("flush", path)) return std::unexpected(*e);
      return file->flush();
    }
    util::IoStatus sync() override {
      if (auto e = owner->check("sync", path)) return std::unexpected(*e);
      return file->sync();
    }
    util::IoStatus close() override { return file->close(); }
    uint64_t size() const override { return file->size(); }

   private:
    HookedFileSystem* owner;
    std::string path;
    std::unique_ptr<util::WritableFile> file;
  };

  std::shared_ptr<util::FileSystem> base;
  std::mutex mutex;
  Hook hook;
};

inline std::error_code eio() { return std::make_error_code(std::errc::io_error); }

inline bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace quorvane::engine::shard::testing
