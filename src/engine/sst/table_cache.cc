#include "engine/sst/table_cache.h"

#include <mutex>

namespace quorvane::engine::sst {

namespace {

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

bool path_exists(util::FileSystem& fs, const std::string& path) {
  auto e = fs.exists(path);
  return e && *e;
}

}  // namespace

TableCache::TableCache(std::shared_ptr<util::FileSystem> fs, std::string dir, BlockCachePtr block_cache,
                       FilterPolicyPtr filter_policy, uint64_t capacity)
    : fs(std::move(fs)),
      dir(std::move(dir)),
      block_cache(std::move(block_cache)),
      capacity(capacity == 0 ? 1 : capacity),
      filter_policy(std::move(filter_policy)) {}

SstReaderPtr TableCache::lookup(uint64_t file_number) {
  std::shared_lock lock(mutex);
  auto it = readers.find(file_number);
  if (it == readers.end()) return nullptr;
  it->second.last_used->store(tick.fetch_add(1), std::memory_order_relaxed);
  return it->second.reader;
}

DbResult<SstReaderPtr> TableCache::open_and_insert(uint64_t file_number, const std::string& path) {
  auto opened = SstReader::open(*fs, file_number, path, block_cache, filter_policy);
  if (!opened) return std::unexpected(opened.error());
  uint64_t stamp = tick.fetch_add(1);
  std::unique_lock lock(mutex);
  auto it = readers.find(file_number);
  if (it != readers.end()) {
    it->second.last_used->store(stamp, std::memory_order_relaxed);
    return it->second.reader;
  }
  SstReaderPtr reader = std::move(*opened);
  readers.emplace(file_number, Entry{reader, std::make_unique<std::atomic<uint64_t>>(stamp)});
  while (readers.size() > capacity) {
    auto oldest = readers.begin();
    for (auto i = readers.begin(); i != readers.end(); ++i) {
      if (i->second.last_used->load(std::memory_order_relaxed) <
          oldest->second.last_used->load(std::memory_order_relaxed)) {
        oldest = i;
      }
    }
    readers.erase(oldest);
  }
  return reader;
}

DbResult<SstReaderPtr> TableCache::find_table(const FileMetaData& file, const std::optional<std::string>& table_dir) {
  if (auto hit = lookup(file.file_number)) return hit;
  std::string name = table_file_name(file.file_number, file.file_type);
  std::string path;
  if (table_dir) {
    std::string in_dir = join(join(dir, *table_dir), name);
    std::string flat = join(dir, name);
    if (path_exists(*fs, in_dir)) {
      path = in_dir;
    } else if (path_exists(*fs, flat)) {
      path = flat;
    } else {
      path = in_dir;
    }
  } else {
    path = join(dir, name);
  }
  return open_and_insert(file.file_number, path);
}

DbResult<SstReaderPtr> TableCache::find_table_by_number(uint64_t file_number) {
  if (auto hit = lookup(file_number)) return hit;
  return open_and_insert(file_number, join(dir, table_file_name(file_number, FileType::Sst)));
}

SstReaderPtr TableCache::evict(uint64_t file_number) {
  std::unique_lock lock(mutex);
  auto it = readers.find(file_number);
  if (it == readers.end()) return nullptr;
  SstReaderPtr reader = std::move(it->second.reader);
  readers.erase(it);
  return reader;
}

void TableCache::retain(const std::unordered_set<uint64_t>& live) {
  std::unique_lock lock(mutex);
  std::erase_if(readers, [&](const auto& kv) { return !live.contains(kv.first); });
}

size_t TableCache::size() const {
  std::shared_lock lock(mutex);
  return readers.size();
}

bool TableCache::contains(uint64_t file_number) const {
  std::shared_lock lock(mutex);
  return readers.contains(file_number);
}

}  // namespace quorvane::engine::sst
