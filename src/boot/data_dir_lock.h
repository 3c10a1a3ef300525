// The exclusive lock on a data directory's LOCK file, which keeps a second
// process off the directory while this one lives.
//
// The lock is an flock on the whole file, tied to the open file: it ends when
// the returned handle is destroyed or the process ends (also when it dies),
// so a LOCK file left behind by a dead process has no effect. Nothing is
// written to the file.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "boot/boot_error.h"
#include "util/fs.h"

namespace quorvane::boot {

// Creates the directory (and parents) and takes the lock on "{dir}/LOCK".
// Errors: "create data dir {}: {}", "open lock file {}: {}" or the
// already-locked text naming the directory and the lock file. On success logs
// "acquired exclusive lock on {}".
[[nodiscard]] std::expected<std::unique_ptr<util::FileLock>, BootError> lock_data_dir(util::FileSystem& fs,
                                                                                    const std::string& dir);

}  // namespace quorvane::boot
