// A FileSystem for tests that wraps another one and can make it misbehave
// the ways disks and kernels do: fail an fsync, fail an append with EIO or
// ENOSPC, tear an append at a chosen byte, and "crash", dropping every byte
// that was appended but not yet synced, file by file.
//
//   auto fault = std::make_shared<FaultFileSystem>(default_file_system());
//   fault->inject({.op = FaultOp::Sync, .path_contains = ".log"});   // next fsync of a .log fails
//   fault->inject({.op = FaultOp::Append, .error = ENOSPC, .skip = 3, .times = kForever});
//   fault->inject({.op = FaultOp::Append, .tear_at = 40000});       // writes up to offset 40000, then EIO
//   ...
//   fault->crash();                 // files cut back to their synced length
//   fault->crash(CrashOptions{.seed = 7});  // keep a random prefix of each unsynced tail
//
// Model of durability:
//   1. A file's durable length is the length it had at its last successful
//      sync() through this layer; a file that existed before this layer first
//      saw it counts as fully durable.
//   2. Bytes an append hands to this layer reach the wrapped file at once (no
//      user-space buffering here), so readers see them before any sync, as
//      they would see the page cache.
//   3. crash() cuts every file this layer wrote to back to its durable length
//      (plus, when a seed is given, a random number of its unsynced bytes, so
//      the tail may end mid-record) and makes every file handle opened before
//      the crash fail with EIO from then on. Handles opened afterwards work:
//      the test "restarts" by opening again through the same layer.
//   4. Directory entries (creations, renames, removals) and truncations are
//      taken as durable at once; only file contents are modelled.
//
// Faults: each injected Fault matches calls of one operation on paths that
// contain `path_contains` (empty matches all); the first `skip` matching
// calls go through, the next `times` calls fail, then the fault is spent.
// A failed append writes nothing unless `tear_at` is set: then the bytes up
// to that file offset are written (and count as appended, unsynced) before
// the append fails.
//
// Hooks (appends and syncs only): a fault with a `hook` runs it on the
// calling thread, outside the layer's lock, before the call goes on; with
// `error` 0 the call then proceeds normally. Tests use this to hold a writer
// at a chosen point (a latch in the hook) instead of sleeping and hoping.
//
// Thread safety: safe for concurrent use, like every FileSystem. One mutex
// serialises the writes, syncs and crash() so that a crash never lands in
// the middle of an append.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/fs.h"

namespace quorvane::util {

enum class FaultOp : uint8_t {
  Append,    // WritableFile::append
  Sync,      // WritableFile::sync
  Open,      // new_writable_file / new_appendable_file
  Truncate,  // FileSystem::truncate
  Rename,    // FileSystem::rename
  SyncDir,   // FileSystem::sync_dir
};

inline constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();

struct Fault {
  FaultOp op = FaultOp::Append;
  std::string path_contains;
  int error = EIO;
  uint64_t skip = 0;
  uint64_t times = 1;
  // Append only: write the bytes that fall below this file offset, then fail.
  std::optional<uint64_t> tear_at;
  // Append and Sync only: runs when the fault fires, before the call goes on.
  std::function<void()> hook;
};

struct CrashOptions {
  // Without a seed every unsynced byte is lost; with one, each file keeps a
  // random prefix (0 to all) of its unsynced tail.
  std::optional<uint64_t> seed;
};

class FaultWritableFile;

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(std::shared_ptr<FileSystem> base);

  void inject(Fault fault);
  void clear_faults();
  // Injected faults that have not yet failed all their calls.
  size_t pending_faults() const;

  // Cuts every written file back to what was durable (see the model above)
  // and invalidates every handle opened so far. Returns the number of bytes
  // dropped over all files.
  uint64_t crash(CrashOptions options = {});

  // The length this layer considers durable for a path (nullopt when it has
  // not seen the file written).
  std::optional<uint64_t> durable_size(const std::string& path) const;

  // Successful syncs and appends so far, for tests that count flushes.
  uint64_t sync_count() const;
  uint64_t append_count() const;

  IoResult<std::unique_ptr<WritableFile>> new_writable_file(const std::string& path) override;
  IoResult<std::unique_ptr<WritableFile>> new_appendable_file(const std::string& path) override;
  IoResult<std::unique_ptr<RandomAccessFile>> new_random_access_file(const std::string& path) override;
  IoResult<std::unique_ptr<SequentialFile>> new_sequential_file(const std::string& path) override;
  IoResult<bool> exists(const std::string& path) override;
  IoResult<uint64_t> file_size(const std::string& path) override;
  IoResult<std::vector<std::string>> list_dir(const std::string& dir) override;
  IoStatus create_dirs(const std::string& dir) override;
  IoStatus remove_file(const std::string& path) override;
  IoStatus remove_dir_all(const std::string& dir) override;
  IoStatus rename(const std::string& from, const std::string& to) override;
  IoStatus truncate(const std::string& path, uint64_t size) override;
  IoStatus sync_dir(const std::string& dir) override;
  IoResult<std::unique_ptr<FileLock>> lock_file(const std::string& path) override;

 private:
  friend class FaultWritableFile;
  struct State;
  IoResult<std::unique_ptr<WritableFile>> open_writable(const std::string& path, bool truncate_file);

  std::shared_ptr<FileSystem> base;
  // Shared with the file handles, which may outlive this object.
  std::shared_ptr<State> state;
};

}  // namespace quorvane::util
