#include "db/cf/cf_stats.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/version/version.h"

namespace quorvane::db::cf {
namespace {

namespace stdfs = std::filesystem;
using engine::version::ColumnFamily;

// An unsigned 32-bit decimal with at most one leading "+".
std::optional<uint32_t> parse_partition_name(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

}  // namespace

std::optional<std::string> cf_dir_name(const ColumnFamily* cf) {
  if (cf == nullptr) return std::nullopt;
  return cf->directory();
}

std::string cf_dir(const std::string& db_root, const std::optional<std::string>& dir_name) {
  if (!dir_name) return db_root;
  std::string path = join(db_root, *dir_name);
  std::error_code ignored;
  stdfs::create_directories(path, ignored);
  return path;
}

CfScanStatsCollector::TableCounts CfScanStatsCollector::table_counts(const ColumnFamily& cf) {
  // The stamp is read before the version: a version installed in between
  // makes the next call walk again rather than serve stale counts.
  const uint64_t stamp = cf.version_number();
  if (auto hit = table_cache.find(cf.id); hit != table_cache.end() && hit->second.version_stamp == stamp) {
    return hit->second;
  }
  TableCounts counts;
  counts.version_stamp = stamp;
  if (auto version = cf.current()) {
    for (int level = 0; level < engine::version::kNumLevels; ++level) {
      for (const auto& f : version->files(level)) {
        if (f->file_type == engine::sst::FileType::GraphSst) {
          counts.gsst_files += 1;
          counts.gsst_bytes += f->file_size;
        } else {
          counts.sst_files += 1;
          counts.sst_bytes += f->file_size;
        }
        counts.entries += f->num_entries;
      }
    }
  }
  walks += 1;
  table_cache[cf.id] = counts;
  return counts;
}

CfScanStatsCollector::DirCounts CfScanStatsCollector::vlog_counts(engine::shard::VlogRegistry& registry,
                                                                  const ColumnFamily& cf,
                                                                  const std::string& family_dir) {
  DirCounts total;
  const std::string root = join(family_dir, "vlog");
  std::error_code ec;
  stdfs::directory_iterator it(root, ec);
  if (ec) return total;
  std::vector<std::pair<uint32_t, std::string>> partitions;  // (key, directory name as found)
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (auto k = parse_partition_name(name)) partitions.emplace_back(*k, std::move(name));
  }
  for (const auto& [k, name] : partitions) {
    const std::pair<uint32_t, uint32_t> cache_key{cf.id, k};
    if (auto log = engine::shard::Vlog::registry_get_by_dir_key(registry, cf.id, k)) {
      {
        std::lock_guard held(dir_cache_lock);
        dir_cache.erase(cache_key);
      }
      const auto stats = log->file_stats();
      total.files += stats.segment_files;
      total.bytes += stats.total_bytes;
      continue;
    }
    {
      std::lock_guard held(dir_cache_lock);
      if (auto hit = dir_cache.find(cache_key); hit != dir_cache.end()) {
        total.files += hit->second.files;
        total.bytes += hit->second.bytes;
        continue;
      }
    }
    DirCounts counts;
    std::error_code list_ec;
    for (stdfs::directory_iterator p(join(root, name), list_ec); !list_ec && p != stdfs::directory_iterator();
         p.increment(list_ec)) {
      std::error_code st_ec;
      const auto status = p->symlink_status(st_ec);
      if (st_ec || stdfs::is_directory(status) || stdfs::is_symlink(status)) continue;
      const auto size = p->file_size(st_ec);
      counts.files += 1;
      if (!st_ec) counts.bytes += size;
    }
    {
      std::lock_guard held(dir_cache_lock);
      dir_cache[cache_key] = counts;
    }
    total.files += counts.files;
    total.bytes += counts.bytes;
  }
  return total;
}

std::vector<CfScanStats> CfScanStatsCollector::collect(const std::vector<engine::version::ColumnFamilyPtr>& families,
                                                       const engine::mem::CfTable* memtables,
                                                       engine::shard::VlogRegistry& registry,
                                                       const std::string& db_root) {
  std::lock_guard held(stats_lock);
  std::erase_if(table_cache, [&](const auto& entry) {
    return std::none_of(families.begin(), families.end(), [&](const auto& f) { return f->id == entry.first; });
  });

  std::vector<CfScanStats> out;
  out.reserve(families.size());
  for (const auto& family : families) {
    CfScanStats s;
    s.cf_name = family->name;
    s.cf_id = family->id;
    s.cf_type = static_cast<uint8_t>(family->cf_type);
    if (memtables != nullptr) {
      if (auto found = memtables->find(family->id); found != memtables->end() && found->second) {
        const auto& m = *found->second;
        auto add = [&](const engine::mem::MemTablePtr& t) {
          if (!t) return;
          s.memtable_memory_bytes += t->approximate_bytes();
          s.memtable_entry_count += t->entry_count();
        };
        add(m.active);
        for (const auto& t : m.frozen) add(t);
        for (const auto& t : m.flushing) add(t);
      }
    }
    const TableCounts t = table_counts(*family);
    s.sst_file_count = t.sst_files;
    s.sst_total_bytes = t.sst_bytes;
    s.sst_entry_count = t.entries;
    s.gsst_file_count = t.gsst_files;
    s.gsst_total_bytes = t.gsst_bytes;
    const std::string family_dir =
        family->directory() ? join(db_root, *family->directory()) : db_root;
    const DirCounts v = vlog_counts(registry, *family, family_dir);
    s.vlog_file_count = v.files;
    s.vlog_total_bytes = v.bytes;
    out.push_back(std::move(s));
  }
  return out;
}

CheckpointPins::Record CheckpointPins::add(std::set<uint64_t> file_numbers) {
  auto record = std::make_shared<const std::set<uint64_t>>(std::move(file_numbers));
  std::lock_guard held(lock);
  records.push_back(record);
  return record;
}

void CheckpointPins::release(const Record& record) {
  std::lock_guard held(lock);
  std::erase(records, record);
}

std::set<uint64_t> CheckpointPins::pinned_files() const {
  std::lock_guard held(lock);
  std::set<uint64_t> out;
  for (const auto& r : records) out.insert(r->begin(), r->end());
  return out;
}

}  // namespace quorvane::db::cf
