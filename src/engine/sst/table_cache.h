// TableCache: the database's open SstReaders by file number, up to a count
// limit, evicting the least recently used. Every reader it opens reads its
// data blocks through the shared block cache.
//
// Thread safety: all methods may be called concurrently. Lookups take a
// shared lock (stamps are atomics); insertion, eviction and retention take it
// exclusively. Opening a file happens outside any lock: two threads missing
// the same file both open it and the first insertion wins. A removed reader
// stays usable by its holders; the file closes when the last share drops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/sst/file_metadata.h"
#include "engine/sst/table_reader.h"

namespace quorvane::engine::sst {

class TableCache {
 public:
  // A capacity of 0 is taken as 1.
  TableCache(std::shared_ptr<util::FileSystem> fs, std::string dir, BlockCachePtr block_cache,
             FilterPolicyPtr filter_policy, uint64_t capacity);

  // Opens by the file's number and type. With a table directory (relative to
  // dir): dir/table_dir/name, else dir/name when only that exists, else the
  // table-directory path (whose open error is returned). A failed open is
  // returned unchanged and not remembered.
  [[nodiscard]] DbResult<SstReaderPtr> find_table(const FileMetaData& file,
                                                  const std::optional<std::string>& table_dir);
  // The key-value table of that number directly in dir.
  [[nodiscard]] DbResult<SstReaderPtr> find_table_by_number(uint64_t file_number);

  SstReaderPtr evict(uint64_t file_number);
  // Removes every reader whose number is not in the set.
  void retain(const std::unordered_set<uint64_t>& live);

  size_t size() const;
  bool contains(uint64_t file_number) const;
  const BlockCachePtr& blocks() const { return block_cache; }
  const FilterPolicyPtr& policy() const { return filter_policy; }
  util::FileSystem& file_system() const { return *fs; }
  const std::string& directory() const { return dir; }

 private:
  struct Entry {
    SstReaderPtr reader;
    std::unique_ptr<std::atomic<uint64_t>> last_used;
  };

  SstReaderPtr lookup(uint64_t file_number);
  [[nodiscard]] DbResult<SstReaderPtr> open_and_insert(uint64_t file_number, const std::string& path);

  std::shared_ptr<util::FileSystem> fs;
  std::string dir;
  BlockCachePtr block_cache;
  mutable std::shared_mutex mutex;
  std::unordered_map<uint64_t, Entry> readers;
  std::atomic<uint64_t> tick{0};
  uint64_t capacity;
  FilterPolicyPtr filter_policy;
};

using TableCachePtr = std::shared_ptr<TableCache>;

}  // namespace quorvane::engine::sst
