// The small file-system interface that every durable component (database
// WAL, tables, MANIFEST, Raft WAL, value log) reads and writes through, so
// that tests can swap in a layer that fails fsync, runs out of space, tears
// writes or drops everything not yet synced.
//
// Errors are std::error_code values in the generic (errno) category;
// std::errc::no_such_file_or_directory means "does not exist" and callers
// must treat every other error as a real failure.
//
// Thread safety: a FileSystem is safe for concurrent use. A file object is
// used by one thread at a time, except RandomAccessFile::read_at, which is
// safe for concurrent readers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvane::util {

template <typename T>
using IoResult = std::expected<T, std::error_code>;
using IoStatus = std::expected<void, std::error_code>;

inline std::unexpected<std::error_code> io_error(int err) {
  return std::unexpected(std::error_code(err, std::generic_category()));
}
inline bool is_not_found(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory;
}

// Appends to a file. Bytes are durable only after sync() returns success.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  [[nodiscard]] virtual IoStatus append(std::string_view data) = 0;
  // Hands buffered bytes to the operating system (not durable).
  [[nodiscard]] virtual IoStatus flush() = 0;
  // flush() then fdatasync.
  [[nodiscard]] virtual IoStatus sync() = 0;
  [[nodiscard]] virtual IoStatus close() = 0;
  // Bytes appended so far, including the size the file had when opened.
  virtual uint64_t size() const = 0;
};

class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Reads up to n bytes at offset into scratch (which must hold n bytes);
  // the result views scratch and is shorter than n only at end of file.
  [[nodiscard]] virtual IoResult<std::string_view> read_at(uint64_t offset, size_t n, char* scratch) const = 0;
  [[nodiscard]] virtual IoResult<uint64_t> size() const = 0;
};

class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // Reads up to n bytes; an empty result means end of file.
  [[nodiscard]] virtual IoResult<std::string_view> read(size_t n, char* scratch) = 0;
  [[nodiscard]] virtual IoStatus skip(uint64_t n) = 0;
};

// An exclusive lock on a file, released when the object is destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates or truncates.
  [[nodiscard]] virtual IoResult<std::unique_ptr<WritableFile>> new_writable_file(const std::string& path) = 0;
  // Opens for appending, creating when missing.
  [[nodiscard]] virtual IoResult<std::unique_ptr<WritableFile>> new_appendable_file(const std::string& path) = 0;
  [[nodiscard]] virtual IoResult<std::unique_ptr<RandomAccessFile>> new_random_access_file(const std::string& path) = 0;
  [[nodiscard]] virtual IoResult<std::unique_ptr<SequentialFile>> new_sequential_file(const std::string& path) = 0;

  [[nodiscard]] virtual IoResult<bool> exists(const std::string& path) = 0;
  [[nodiscard]] virtual IoResult<uint64_t> file_size(const std::string& path) = 0;
  // Names (not paths) of the entries of a directory, in no particular order.
  [[nodiscard]] virtual IoResult<std::vector<std::string>> list_dir(const std::string& dir) = 0;
  [[nodiscard]] virtual IoStatus create_dirs(const std::string& dir) = 0;
  [[nodiscard]] virtual IoStatus remove_file(const std::string& path) = 0;
  [[nodiscard]] virtual IoStatus remove_dir_all(const std::string& dir) = 0;
  [[nodiscard]] virtual IoStatus rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual IoStatus truncate(const std::string& path, uint64_t size) = 0;
  // fsync of a directory, making renames and creations in it durable.
  [[nodiscard]] virtual IoStatus sync_dir(const std::string& dir) = 0;
  // Exclusive advisory lock (flock); EWOULDBLOCK when another holder has it.
  [[nodiscard]] virtual IoResult<std::unique_ptr<FileLock>> lock_file(const std::string& path) = 0;
};

// The operating system's file system. The returned object is shared and lives
// for the whole process.
std::shared_ptr<FileSystem> default_file_system();

// Reads a whole file.
[[nodiscard]] IoResult<std::string> read_file(FileSystem& fs, const std::string& path);

// Replaces path atomically: writes "<path>.tmp", syncs it, renames it over
// path and syncs the directory.
[[nodiscard]] IoStatus atomic_write_file(FileSystem& fs, const std::string& path, std::string_view data);

// The parent directory of a path ("." when it has none).
std::string parent_dir(const std::string& path);

}  // namespace quorvane::util
