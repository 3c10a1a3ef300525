// Whole-file hash verification of key-value table files. A table ends with a
// 16-byte hash record (XXH3-64 of every byte before it, u64 LE, then
// "QVRNFH01") and the 48-byte footer; files written before the hash record
// existed have none and count as legacy. The check only reports: a corrupt
// file is neither moved nor repaired.
//
// Thread safety: verify_sst_hashes runs on its own thread beside normal
// traffic; it reads through its own file handles and only reads `closed`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "util/fs.h"

namespace quorvane::db::open {

enum class FileHashOutcome { Match, Mismatch, NoHashTrailer, IoError };

struct FileHashResult {
  FileHashOutcome outcome = FileHashOutcome::IoError;
  std::string error;  // IoError only
};

// Hashes every byte before the last 64 in 1 MiB chunks and compares the sum
// with the record at the start of the last 64 bytes. NoHashTrailer for a file
// shorter than 64 bytes or one whose record lacks the marker.
FileHashResult verify_whole_file_hash(const util::RandomAccessFile& file, uint64_t size);

struct HashVerifyReport {
  uint64_t ok = 0;
  uint64_t legacy = 0;
  uint64_t corrupt = 0;
  uint64_t unreadable = 0;
  // Set when the run stopped because the database was closed; no summary is
  // logged then.
  bool aborted = false;
  std::vector<std::string> corrupt_paths;
};

// Checks every "*.sst" regular file of sst_dir and of its sub-directories
// named "cf-..." (graph tables, quarantine, value logs are passed over).
// Looks at `closed` before each entry and stops when it is set.
HashVerifyReport verify_sst_hashes(util::FileSystem& fs, const std::string& sst_dir,
                                   const std::atomic<bool>& closed);

}  // namespace quorvane::db::open
