// Numbered database files ("000042.sst", "7.wal", "+000007.del") and the
// file-number scan of open: the largest number already used on disk, so that
// no number is handed out twice after a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/fs.h"

namespace quorvane::db::open {

// The number of a name "<digits><suffix>": the part before the suffix must be
// an unsigned decimal with at most one leading "+" that fits in 64 bits.
// "+000007.sst" -> 7; "-7.sst", "x7.sst", ".sst", "+.sst" -> nothing.
std::optional<uint64_t> parse_numbered_name(std::string_view name, std::string_view suffix);

// The largest number of a "<number><suffix>" entry in dir and in each real
// sub-directory of dir (one level; not "quarantine", not a symbolic link);
// 0 when there is none or dir cannot be listed.
uint64_t max_numbered_file(util::FileSystem& fs, const std::string& dir, std::string_view suffix);

// True for a directory that is not a symbolic link.
bool is_real_directory(const std::string& path);
// The last-write time in whole seconds since the Unix epoch; nothing when it
// cannot be read.
std::optional<uint64_t> last_write_secs(const std::string& path);

// dir + "/" + name.
std::string join_path(const std::string& dir, std::string_view name);

}  // namespace quorvane::db::open
