#include "engine/sst/file_io.h"

#include "util/log.h"

namespace quorvane::engine::sst {

namespace {
constexpr std::string_view kAtomicWriteTarget = "quorvane::engine::sst::atomic_write";
}

DbResult<void> read_exact_at(const util::RandomAccessFile& file, uint64_t offset, size_t n, char* dst) {
  size_t done = 0;
  while (done < n) {
    auto got = file.read_at(offset + done, n - done, dst + done);
    if (!got) return std::unexpected(DbError::io(got.error()));
    if (got->empty()) {
      return std::unexpected(DbError::io("failed to fill whole buffer in positioned read",
                                         std::make_error_code(std::errc::io_error)));
    }
    // read_at may return a view that is not at dst + done; copy when so.
    if (got->data() != dst + done) std::copy(got->begin(), got->end(), dst + done);
    done += got->size();
  }
  return {};
}

DbResult<TmpFile> atomic_write_tmp_path(util::FileSystem& fs, const std::string& target_path) {
  std::string tmp = target_path + ".tmp";
  auto file = fs.new_writable_file(tmp);
  if (!file) return std::unexpected(DbError::io(file.error()));
  return TmpFile{std::move(tmp), std::move(*file)};
}

DbResult<void> atomic_write(util::FileSystem& fs, std::unique_ptr<util::WritableFile> file,
                            const std::string& tmp_path, const std::string& target_path) {
  if (auto st = file->sync(); !st) {
    (void)file->close();
    return std::unexpected(DbError::io(st.error()));
  }
  if (auto st = file->close(); !st) return std::unexpected(DbError::io(st.error()));
  if (auto st = fs.rename(tmp_path, target_path); !st) return std::unexpected(DbError::io(st.error()));
  std::string dir = util::parent_dir(target_path);
  if (auto st = fs.sync_dir(dir); !st) {
    QV_LOG_WARN(kAtomicWriteTarget, "[atomic_write] couldn't open parent dir {} to fsync after rename: {}", dir,
                st.error().message());
  }
  return {};
}

DbResult<void> write_file_atomically(util::FileSystem& fs, const std::string& path, std::string_view bytes) {
  auto tmp = atomic_write_tmp_path(fs, path);
  if (!tmp) return std::unexpected(tmp.error());
  if (auto st = tmp->file->append(bytes); !st) {
    (void)tmp->file->close();
    (void)fs.remove_file(tmp->tmp_path);
    return std::unexpected(DbError::io(st.error()));
  }
  auto done = atomic_write(fs, std::move(tmp->file), tmp->tmp_path, path);
  if (!done) (void)fs.remove_file(tmp->tmp_path);
  return done;
}

}  // namespace quorvane::engine::sst
