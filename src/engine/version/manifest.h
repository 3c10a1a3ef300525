// The MANIFEST and CURRENT files.
//
// MANIFEST-000001 (in the manifest directory) is the version set's durable
// history: records of the 32 KiB-block log framing, each one encoded
// VersionEdit. A database has one MANIFEST for its whole life; it only grows.
// CURRENT (in the database directory) holds the MANIFEST's file name and a
// line feed, replaced atomically through CURRENT.tmp.
//
// Thread safety: a ManifestWriter is owned by the version set and used only
// under the version-set lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/format/db_error.h"
#include "engine/version/version_edit.h"
#include "engine/wal/log_writer.h"
#include "util/fs.h"

namespace quorvane::engine::version {

constexpr std::string_view kManifestFileName = "MANIFEST-000001";

class ManifestWriter {
 public:
  // Creates the parent directories and the file (truncating an existing one).
  [[nodiscard]] static DbResult<std::unique_ptr<ManifestWriter>> create(std::shared_ptr<util::FileSystem> fs,
                                                                        const std::string& path);
  // Continues an existing MANIFEST: framing resumes at length % 32768.
  [[nodiscard]] static DbResult<std::unique_ptr<ManifestWriter>> open_for_append(
      std::shared_ptr<util::FileSystem> fs, const std::string& path);

  // Appends one edit and flushes it to the file (no sync).
  [[nodiscard]] DbResult<void> write_edit(const VersionEdit& edit);

  // Appends each record, flushes, and with sync forces the file to stable
  // storage. On any failure the file is cut back to its length before the
  // call and the writer recreated there, so no partial record stays behind to
  // read as damage later; if even that fails, the writer refuses every later
  // append. Errors are Io.
  [[nodiscard]] DbResult<void> append(const std::vector<std::string>& records, bool sync);

  // Flushes the buffer and forces the file to stable storage (Io on failure).
  [[nodiscard]] DbResult<void> sync();

  const std::string& path() const { return file_path; }
  uint64_t block_offset() const { return writer->block_offset(); }
  uint64_t file_size() const { return writer ? writer_size : 0; }

 private:
  ManifestWriter(std::shared_ptr<util::FileSystem> fs, std::string path, std::unique_ptr<util::WritableFile> file,
                 uint64_t length);
  [[nodiscard]] DbResult<void> rollback(uint64_t good_len);

  std::shared_ptr<util::FileSystem> fs;
  std::string file_path;
  std::unique_ptr<wal::LogWriter> writer;
  uint64_t writer_size = 0;  // bytes of whole records written
  std::optional<DbError> broken;
};

// Cuts the MANIFEST back to good_len when it is longer (logged at warn),
// syncing the file and, best effort, its directory.
[[nodiscard]] DbResult<void> truncate_torn_tail(util::FileSystem& fs, const std::string& path, uint64_t good_len);

// The MANIFEST name from CURRENT, trailing line feeds removed. Io for open,
// read or encoding failures; Corruption("CURRENT is empty").
[[nodiscard]] DbResult<std::string> read_current_file(util::FileSystem& fs, const std::string& db_dir);

// Writes CURRENT.tmp (name + "\n", synced), renames it over CURRENT and syncs
// the directory (a failed directory sync is logged, not returned).
[[nodiscard]] DbResult<void> set_current_file(util::FileSystem& fs, const std::string& db_dir,
                                              const std::string& name);

// "cf=1 add_files=L0:5,L1:7 del_files= next_file=Some(3) ..." for log lines.
std::string describe_edit_files(const VersionEdit& edit, bool added);

}  // namespace quorvane::engine::version
