// File helpers of the table layer: exact positioned reads and the atomic
// completion of a file written under "<target>.tmp".
//
// A file becomes visible under its final name only complete and synced:
// writers create "<target>.tmp" with atomic_write_tmp_path, write it, and hand
// it to atomic_write (sync, close, rename over the target, sync the directory).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/format/db_error.h"
#include "util/fs.h"

namespace quorvane::engine::sst {

// Reads exactly n bytes at offset into dst. Io with the operating system's
// error, or Io("failed to fill whole buffer in positioned read") when the file
// ends first.
[[nodiscard]] DbResult<void> read_exact_at(const util::RandomAccessFile& file, uint64_t offset, size_t n, char* dst);

struct TmpFile {
  std::string tmp_path;
  std::unique_ptr<util::WritableFile> file;
};

// "<target>.tmp", created (or truncated) for writing. Io on failure.
[[nodiscard]] DbResult<TmpFile> atomic_write_tmp_path(util::FileSystem& fs, const std::string& target_path);

// Syncs and closes the file, renames tmp_path over target_path (replacing it)
// and syncs the parent directory. A failed sync closes the file and fails; a
// failed rename fails and leaves both files where they are; a directory that
// cannot be synced is logged at warn and does not fail the call.
[[nodiscard]] DbResult<void> atomic_write(util::FileSystem& fs, std::unique_ptr<util::WritableFile> file,
                                          const std::string& tmp_path, const std::string& target_path);

// Whole-file convenience: tmp file, write bytes, atomic_write. When writing
// fails the temporary file is deleted and the error returned.
[[nodiscard]] DbResult<void> write_file_atomically(util::FileSystem& fs, const std::string& path,
                                                   std::string_view bytes);

}  // namespace quorvane::engine::sst
