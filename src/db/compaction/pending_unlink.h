// PendingUnlink: the database's queue of table files that left every
// version (inputs of an installed compaction, files of a dropped column
// family). A file is deleted only after it has waited `delay` (30 s by
// default) and only when nobody else holds its metadata record: every
// version, iterator or reader that lists the file holds a share of it.
//
// sweep() deletes what is due; force_drain() deletes everything at close.
// A file that is already gone leaves the queue silently; other deletion
// errors keep the entry for the next sweep (force_drain forgets them).
//
// Thread safety: every method may be called from any thread; one mutex
// guards the queue and is held while files are deleted. Nothing is persisted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sst/file_metadata.h"
#include "util/fs.h"

namespace quorvane::db::compaction {

class PendingUnlink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::nanoseconds kDefaultDelay = std::chrono::seconds(30);

  // clock: the monotonic clock (steady_clock::now when empty).
  explicit PendingUnlink(std::shared_ptr<util::FileSystem> fs, std::chrono::nanoseconds delay = kDefaultDelay,
                         Clock clock = {});

  void queue(engine::sst::FileMetaDataPtr file, std::string path, engine::sst::FileType type);
  // Deletes the files that waited long enough and are held by nobody else;
  // returns how many were deleted.
  size_t sweep();
  // Deletes every queued file now, whoever holds it; empties the queue.
  size_t force_drain();

  size_t queued() const;

 private:
  struct Entry {
    std::string path;
    std::chrono::steady_clock::time_point queued_at;
    engine::sst::FileMetaDataPtr file;
    uint64_t file_number = 0;
    engine::sst::FileType file_type = engine::sst::FileType::Sst;
  };

  std::chrono::steady_clock::time_point now() const;

  std::shared_ptr<util::FileSystem> fs;
  std::chrono::nanoseconds delay;
  Clock clock;
  mutable std::mutex mutex;
  std::vector<Entry> entries;
};

}  // namespace quorvane::db::compaction
