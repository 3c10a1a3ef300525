#include "util/fs.h"

#include <cerrno>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::util {
namespace {

std::unexpected<std::error_code> last_error() { return io_error(errno); }

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, uint64_t size) : fd(fd), file_size(size) { buffer.reserve(kBufferSize); }
  ~PosixWritableFile() override {
    if (fd >= 0) {
      (void)flush();
      ::close(fd);
    }
  }

  IoStatus append(std::string_view data) override {
    file_size += data.size();
    if (buffer.size() + data.size() <= kBufferSize) {
      buffer.append(data);
      return {};
    }
    if (auto st = flush(); !st) return st;
    if (data.size() <= kBufferSize) {
      buffer.append(data);
      return {};
    }
    return write_all(data);
  }

  IoStatus flush() override {
    if (buffer.empty()) return {};
    auto st = write_all(buffer);
    buffer.clear();
    return st;
  }

  IoStatus sync() override {
    if (auto st = flush(); !st) return st;
    if (::fdatasync(fd) != 0) return last_error();
    return {};
  }

  IoStatus close() override {
    auto st = flush();
    if (fd >= 0 && ::close(fd) != 0 && st) st = last_error();
    fd = -1;
    return st;
  }

  uint64_t size() const override { return file_size; }

 private:
  static constexpr size_t kBufferSize = 64 * 1024;

  IoStatus write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  int fd;
  uint64_t file_size;
  std::string buffer;
};

class PosixRandomAccessFile final : public RandomAccessFile {
 public:
  explicit PosixRandomAccessFile(int fd) : fd(fd) {}
  ~PosixRandomAccessFile() override { ::close(fd); }

  IoResult<std::string_view> read_at(uint64_t offset, size_t n, char* scratch) const override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd, scratch + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return std::string_view(scratch, done);
  }

  IoResult<uint64_t> size() const override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_error();
    return static_cast<uint64_t>(st.st_size);
  }

 private:
  int fd;
};

class PosixSequentialFile final : public SequentialFile {
 public:
  explicit PosixSequentialFile(int fd) : fd(fd) {}
  ~PosixSequentialFile() override { ::close(fd); }

  IoResult<std::string_view> read(size_t n, char* scratch) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::read(fd, scratch + done, n - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return std::string_view(scratch, done);
  }

  IoStatus skip(uint64_t n) override {
    if (::lseek(fd, static_cast<off_t>(n), SEEK_CUR) < 0) return last_error();
    return {};
  }

 private:
  int fd;
};

class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd(fd) {}
  ~PosixFileLock() override {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }

 private:
  int fd;
};

class PosixFileSystem final : public FileSystem {
 public:
  IoResult<std::unique_ptr<WritableFile>> new_writable_file(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return last_error();
    return std::make_unique<PosixWritableFile>(fd, 0);
  }

  IoResult<std::unique_ptr<WritableFile>> new_appendable_file(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return last_error();
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return io_error(err);
    }
    return std::make_unique<PosixWritableFile>(fd, static_cast<uint64_t>(st.st_size));
  }

  IoResult<std::unique_ptr<RandomAccessFile>> new_random_access_file(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return std::make_unique<PosixRandomAccessFile>(fd);
  }

  IoResult<std::unique_ptr<SequentialFile>> new_sequential_file(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return std::make_unique<PosixSequentialFile>(fd);
  }

  IoResult<bool> exists(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return last_error();
  }

  IoResult<uint64_t> file_size(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return static_cast<uint64_t>(st.st_size);
  }

  IoResult<std::vector<std::string>> list_dir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return last_error();
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return io_error(err);
    return names;
  }

  IoStatus create_dirs(const std::string& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }

  IoStatus remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  IoStatus remove_dir_all(const std::string& dir) override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }

  IoStatus rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  IoStatus truncate(const std::string& path, uint64_t size) override {
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) return last_error();
    return {};
  }

  IoStatus sync_dir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return io_error(err);
    return {};
  }

  IoResult<std::unique_ptr<FileLock>> lock_file(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return last_error();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      return io_error(err);
    }
    return std::make_unique<PosixFileLock>(fd);
  }
};

}  // namespace

std::shared_ptr<FileSystem> default_file_system() {
  static std::shared_ptr<FileSystem> fs = std::make_shared<PosixFileSystem>();
  return fs;
}

IoResult<std::string> read_file(FileSystem& fs, const std::string& path) {
  auto file = fs.new_random_access_file(path);
  if (!file) return std::unexpected(file.error());
  auto size = (*file)->size();
  if (!size) return std::unexpected(size.error());
  std::string out(*size, '\0');
  auto got = (*file)->read_at(0, out.size(), out.data());
  if (!got) return std::unexpected(got.error());
  out.resize(got->size());
  return out;
}

std::string parent_dir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

IoStatus atomic_write_file(FileSystem& fs, const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  auto file = fs.new_writable_file(tmp);
  if (!file) return std::unexpected(file.error());
  // Before the rename a failure leaves no temporary file behind; the old
  // content of path is untouched either way.
  auto abandon = [&](IoStatus failed) {
    (void)(*file)->close();
    (void)fs.remove_file(tmp);
    return failed;
  };
  if (auto st = (*file)->append(data); !st) return abandon(st);
  if (auto st = (*file)->sync(); !st) return abandon(st);
  if (auto st = (*file)->close(); !st) return abandon(st);
  if (auto st = fs.rename(tmp, path); !st) {
    (void)fs.remove_file(tmp);
    return st;
  }
  return fs.sync_dir(parent_dir(path));
}

}  // namespace quorvane::util
