#include "db/compaction/pending_unlink.h"

#include <fmt/format.h>

#include "util/log.h"

namespace quorvane::db::compaction {

namespace {
constexpr std::string_view kTarget = "quorvane::db::pending_unlink";
}

PendingUnlink::PendingUnlink(std::shared_ptr<util::FileSystem> fs_in, std::chrono::nanoseconds delay_in,
                             Clock clock_in)
    : fs(std::move(fs_in)), delay(delay_in), clock(std::move(clock_in)) {}

std::chrono::steady_clock::time_point PendingUnlink::now() const {
  return clock ? clock() : std::chrono::steady_clock::now();
}

void PendingUnlink::queue(engine::sst::FileMetaDataPtr file, std::string path, engine::sst::FileType type) {
  const uint64_t number = file ? file->file_number : 0;
  const auto stamp = now();
  std::lock_guard lock(mutex);
  entries.push_back(Entry{std::move(path), stamp, std::move(file), number, type});
}

size_t PendingUnlink::sweep() {
  const auto at = now();
  std::lock_guard lock(mutex);
  size_t reclaimed = 0;
  std::vector<Entry> kept;
  for (auto& e : entries) {
    // An entry queued after the clock reading counts as just queued.
    const auto elapsed = at > e.queued_at ? at - e.queued_at : std::chrono::steady_clock::duration::zero();
    // The queue's own share is the only one left when use_count is 1.
    if (elapsed < delay || (e.file && e.file.use_count() > 1)) {
      kept.push_back(std::move(e));
      continue;
    }
    auto st = fs->remove_file(e.path);
    if (st) {
      QV_LOG_INFO(kTarget, "[PendingUnlink] reclaimed {} (file_number={}, type={})", e.path, e.file_number,
                  engine::sst::file_type_name(e.file_type));
      ++reclaimed;
    } else if (!util::is_not_found(st.error())) {
      QV_LOG_WARN(kTarget, "[PendingUnlink] failed to unlink {} (file_number={}): {} — will retry next sweep", e.path,
                  e.file_number, st.error().message());
      kept.push_back(std::move(e));
    }
  }
  entries = std::move(kept);
  return reclaimed;
}

size_t PendingUnlink::force_drain() {
  std::lock_guard lock(mutex);
  std::vector<Entry> taken = std::move(entries);
  entries.clear();
  size_t reclaimed = 0;
  for (const auto& e : taken) {
    auto st = fs->remove_file(e.path);
    if (st) {
      ++reclaimed;
    } else if (!util::is_not_found(st.error())) {
      QV_LOG_WARN(kTarget, "[PendingUnlink] force_drain unlink {} failed: {}", e.path, st.error().message());
    }
  }
  return reclaimed;
}

size_t PendingUnlink::queued() const {
  std::lock_guard lock(mutex);
  return entries.size();
}

}  // namespace quorvane::db::compaction
