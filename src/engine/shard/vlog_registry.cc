#include "engine/shard/vlog_registry.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/debug_format.h"
#include "util/env.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvane::engine::shard {
namespace {

constexpr const char* kLogTarget = "quorvane::engine::vector::vlog";
constexpr const char* kDbLogTarget = "quorvane::db::db_impl::accessors";

}  // namespace

VlogRegistry::VlogRegistry(std::shared_ptr<util::FileSystem> fs) : fs(std::move(fs)) {}

uint32_t vlog_partition_key(std::optional<uint32_t> partition) { return partition ? *partition + 1 : 0; }

std::optional<uint32_t> vlog_partition_from_key(uint32_t key) {
  if (key == 0) return std::nullopt;
  return key - 1;
}

std::string vlog_dir(std::string_view cf_dir, std::optional<uint32_t> partition) {
  return fmt::format("{}/vlog/{}", cf_dir, vlog_partition_key(partition));
}

util::IoResult<std::shared_ptr<Vlog>> Vlog::registry_open(VlogRegistry& registry, uint32_t cf,
                                                          std::optional<uint32_t> partition, const std::string& dir) {
  std::lock_guard lock(registry.mutex);
  const auto key = std::pair{cf, vlog_partition_key(partition)};
  if (auto it = registry.logs.find(key); it != registry.logs.end()) return it->second;
  auto log = Vlog::open(dir, registry.fs);
  if (!log) return std::unexpected(log.error());
  registry.logs.emplace(key, *log);
  return *log;
}

std::shared_ptr<Vlog> Vlog::registry_get(VlogRegistry& registry, uint32_t cf, std::optional<uint32_t> partition) {
  return registry_get_by_dir_key(registry, cf, vlog_partition_key(partition));
}

std::shared_ptr<Vlog> Vlog::registry_get_by_dir_key(VlogRegistry& registry, uint32_t cf, uint32_t partition_key) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.logs.find(std::pair{cf, partition_key});
  return it == registry.logs.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Vlog>> Vlog::registry_for_cf(VlogRegistry& registry, uint32_t cf) {
  std::lock_guard lock(registry.mutex);
  std::vector<std::shared_ptr<Vlog>> out;
  for (auto it = registry.logs.lower_bound(std::pair{cf, 0u});
       it != registry.logs.end() && it->first.first == cf; ++it) {
    out.push_back(it->second);
  }
  return out;
}

std::optional<uint64_t> Vlog::registry_durable_generation(VlogRegistry& registry, uint32_t cf) {
  std::optional<uint64_t> durable;
  for (const auto& log : registry_for_cf(registry, cf)) {
    if (auto oldest = log->oldest_unsynced_generation()) {
      uint64_t bound = *oldest == 0 ? 0 : *oldest - 1;
      durable = std::min(durable.value_or(bound), bound);
    }
  }
  return durable;
}

std::pair<uint64_t, uint64_t> Vlog::close(VlogRegistry& registry) {
  std::vector<std::shared_ptr<Vlog>> logs;
  {
    std::lock_guard lock(registry.mutex);
    for (const auto& [key, log] : registry.logs) logs.push_back(log);
  }
  uint64_t synced = 0;
  uint64_t failed = 0;
  for (const auto& log : logs) {
    if (auto st = log->sync(); st) {
      ++synced;
    } else {
      ++failed;
      QV_LOG_WARN(kLogTarget, "[Vlog] sync-on-close failed: {}", st.error().message());
    }
  }
  return {synced, failed};
}

std::optional<std::string> vlog_sink_put(VlogRegistry& registry, uint32_t cf, std::string_view cf_dir,
                                         std::optional<uint32_t> partition, uint64_t id, uint64_t generation,
                                         std::string_view payload) {
  auto log = Vlog::registry_open(registry, cf, partition, vlog_dir(cf_dir, partition));
  if (!log) return std::nullopt;
  auto handle = (*log)->append(id, generation, payload);
  if (!handle) return std::nullopt;
  return handle->encode();
}

util::IoStatus sync_cf_vlogs(VlogRegistry& registry, uint32_t cf) {
  for (const auto& log : Vlog::registry_for_cf(registry, cf)) {
    if (auto st = log->sync(); !st) return st;
  }
  return {};
}

VlogGcTickResult vlog_gc_tick(VlogRegistry& registry, std::span<const VlogCfDir> cfs, uint64_t budget,
                              const VlogGcSettings& settings) {
  VlogGcTickResult result;
  if (budget == 0) return result;
  util::FileSystem& fs = *registry.file_system();
  for (const VlogCfDir& family : cfs) {
    auto names = fs.list_dir(family.cf_dir + "/vlog");
    if (!names) continue;
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      if (!util::is_valid_utf8(name)) continue;
      auto key = util::parse_unsigned_decimal(name, std::numeric_limits<uint32_t>::max());
      if (!key) continue;
      const std::optional<uint32_t> partition = vlog_partition_from_key(static_cast<uint32_t>(*key));

      std::shared_ptr<Vlog> log = Vlog::registry_get(registry, family.cf, partition);
      if (!log) {
        const std::string dir = vlog_dir(family.cf_dir, partition);
        // Only an existing directory is opened: opening creates it.
        auto listed = fs.list_dir(dir);
        if (!listed) continue;
        auto opened = Vlog::registry_open(registry, family.cf, partition, dir);
        if (!opened) continue;
        log = *opened;
      }

      for (uint64_t step = 0; step < budget; ++step) {
        auto report = log->gc_segment(settings);
        if (!report) {
          QV_LOG_WARN(kDbLogTarget, "[DB] vlog GC tick failed (cf={} sub={}): {}", family.cf,
                      util::debug(partition),
                      report.error().message());
          break;
        }
        if (!*report) break;
        result.segments += 1;
        result.records += (*report)->dropped;
      }
    }
  }
  return result;
}

}  // namespace quorvane::engine::shard
