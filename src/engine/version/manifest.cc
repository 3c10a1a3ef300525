#include "engine/version/manifest.h"

#include <fmt/format.h>

#include "util/debug_format.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvane::engine::version {

namespace {

constexpr std::string_view kWriterTarget = "quorvane::engine::version::manifest_writer";
constexpr std::string_view kCurrentTarget = "quorvane::engine::version::current";

std::unexpected<DbError> io(const std::error_code& ec) { return std::unexpected(DbError::io(ec)); }

}  // namespace

std::string describe_edit_files(const VersionEdit& edit, bool added) {
  std::string out;
  auto add = [&](uint8_t level, uint64_t number) {
    if (!out.empty()) out.push_back(',');
    out += fmt::format("L{}:{}", level, number);
  };
  if (added) {
    for (const auto& [level, f] : edit.add_files) add(level, f.file_number);
  } else {
    for (const auto& [level, n] : edit.del_files) add(level, n);
  }
  return out;
}

ManifestWriter::ManifestWriter(std::shared_ptr<util::FileSystem> fs, std::string path,
                               std::unique_ptr<util::WritableFile> file, uint64_t length)
    : fs(std::move(fs)),
      file_path(std::move(path)),
      writer(std::make_unique<wal::LogWriter>(std::move(file), length)),
      writer_size(length) {}

DbResult<std::unique_ptr<ManifestWriter>> ManifestWriter::create(std::shared_ptr<util::FileSystem> fs,
                                                                 const std::string& path) {
  if (auto st = fs->create_dirs(util::parent_dir(path)); !st) return io(st.error());
  QV_LOG_INFO(kWriterTarget, "[MANIFEST] creating new manifest {}", path);
  auto file = fs->new_writable_file(path);
  if (!file) return io(file.error());
  return std::unique_ptr<ManifestWriter>(new ManifestWriter(fs, path, std::move(*file), 0));
}

DbResult<std::unique_ptr<ManifestWriter>> ManifestWriter::open_for_append(std::shared_ptr<util::FileSystem> fs,
                                                                          const std::string& path) {
  auto file = fs->new_appendable_file(path);
  if (!file) return io(file.error());
  uint64_t length = (*file)->size();
  QV_LOG_INFO(kWriterTarget, "[MANIFEST] opened existing {} for append at offset {}", path, length);
  return std::unique_ptr<ManifestWriter>(new ManifestWriter(fs, path, std::move(*file), length));
}

DbResult<void> ManifestWriter::write_edit(const VersionEdit& edit) {
  QV_LOG_DEBUG(kWriterTarget, "[MANIFEST] write cf={} add_files={} del_files={} next_file={} last_seq={} min_log={}",
               edit.cf_id, describe_edit_files(edit, true), describe_edit_files(edit, false),
               util::debug(edit.next_file), util::debug(edit.last_seq), util::debug(edit.min_log));
  return append({edit.encode()}, false);
}

DbResult<void> ManifestWriter::rollback(uint64_t good_len) {
  // Drop the writer (and its buffered bytes) before cutting the file.
  auto old = std::move(writer);
  if (old) (void)old->file().close();
  old.reset();
  if (auto st = fs->truncate(file_path, good_len); !st) return io(st.error());
  auto file = fs->new_appendable_file(file_path);
  if (!file) return io(file.error());
  if (auto st = (*file)->sync(); !st) return io(st.error());
  writer = std::make_unique<wal::LogWriter>(std::move(*file), good_len);
  writer_size = good_len;
  return {};
}

DbResult<void> ManifestWriter::append(const std::vector<std::string>& records, bool sync_after) {
  if (broken) return std::unexpected(*broken);
  const uint64_t good_len = writer_size;
  auto fail = [&](const std::error_code& ec) -> DbResult<void> {
    DbError err = DbError::io(ec);
    if (auto r = rollback(good_len); !r) {
      broken = DbError::io(fmt::format("MANIFEST {} is unusable after a failed append ({}); cutting it back failed: {}",
                                       file_path, err.message, r.error().message),
                           ec);
      QV_LOG_ERROR(kWriterTarget, "[MANIFEST] {}", broken->message);
    } else {
      QV_LOG_WARN(kWriterTarget, "[MANIFEST] append to {} failed ({}); cut back to {} bytes", file_path, err.message,
                  good_len);
    }
    return std::unexpected(err);
  };
  for (const auto& record : records) {
    if (auto st = writer->add_record(record); !st) return fail(st.error());
  }
  if (auto st = writer->file().flush(); !st) return fail(st.error());
  if (sync_after) {
    if (auto st = writer->file().sync(); !st) return fail(st.error());
  }
  writer_size = writer->file().size();
  return {};
}

DbResult<void> ManifestWriter::sync() {
  if (broken) return std::unexpected(*broken);
  if (auto st = writer->file().flush(); !st) return io(st.error());
  if (auto st = writer->file().sync(); !st) return io(st.error());
  return {};
}

DbResult<void> truncate_torn_tail(util::FileSystem& fs, const std::string& path, uint64_t good_len) {
  auto len = fs.file_size(path);
  if (!len) return io(len.error());
  if (good_len >= *len) return {};
  QV_LOG_WARN(kWriterTarget,
              "[MANIFEST] truncating torn tail of {}: {} -> {} bytes (dropping {} unrecoverable trailing bytes)", path,
              *len, good_len, *len - good_len);
  if (auto st = fs.truncate(path, good_len); !st) return io(st.error());
  auto file = fs.new_appendable_file(path);
  if (!file) return io(file.error());
  if (auto st = (*file)->sync(); !st) return io(st.error());
  if (auto st = (*file)->close(); !st) return io(st.error());
  (void)fs.sync_dir(util::parent_dir(path));
  return {};
}

DbResult<std::string> read_current_file(util::FileSystem& fs, const std::string& db_dir) {
  auto text = util::read_file(fs, db_dir + "/CURRENT");
  if (!text) return io(text.error());
  if (!util::is_valid_utf8(*text)) {
    return std::unexpected(DbError::io("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  std::string name = std::move(*text);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return std::unexpected(DbError::corruption("CURRENT is empty"));
  return name;
}

DbResult<void> set_current_file(util::FileSystem& fs, const std::string& db_dir, const std::string& name) {
  std::string tmp = db_dir + "/CURRENT.tmp";
  auto file = fs.new_writable_file(tmp);
  if (!file) return io(file.error());
  if (auto st = (*file)->append(name + "\n"); !st) return io(st.error());
  if (auto st = (*file)->sync(); !st) return io(st.error());
  if (auto st = (*file)->close(); !st) return io(st.error());
  if (auto st = fs.rename(tmp, db_dir + "/CURRENT"); !st) return io(st.error());
  if (auto st = fs.sync_dir(db_dir); !st) {
    QV_LOG_WARN(kCurrentTarget, "[current] couldn't open parent dir {} to fsync after CURRENT rename: {}", db_dir,
                st.error().message());
  }
  return {};
}

}  // namespace quorvane::engine::version
