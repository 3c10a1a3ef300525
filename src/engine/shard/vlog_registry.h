// The value logs of one database, and the upkeep the database runs over
// them: syncing a family's logs before a graph flush is declared durable,
// the periodic garbage-collection tick, and the hook through which a
// key-value compaction moves vector payloads into a log.
//
// Layout: the logs of a column family live under "<cf dir>/vlog/<key>",
// where key is 0 for a family without partition and partition + 1 otherwise.
//
// Thread safety: VlogRegistry is safe for concurrent use. Its lock is held
// for a lookup, and for the whole open of a missing log so that a directory
// is never opened twice; it is never held while a registered log is synced
// or collected. Logs stay registered until the registry is destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/shard/vlog.h"
#include "util/fs.h"

namespace quorvane::engine::shard {

class VlogRegistry {
 public:
  explicit VlogRegistry(std::shared_ptr<util::FileSystem> fs = util::default_file_system());

  VlogRegistry(const VlogRegistry&) = delete;
  VlogRegistry& operator=(const VlogRegistry&) = delete;

  const std::shared_ptr<util::FileSystem>& file_system() const { return fs; }

 private:
  friend class Vlog;

  const std::shared_ptr<util::FileSystem> fs;
  std::mutex mutex;
  // (cf, partition key) -> log.
  std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<Vlog>> logs;
};

// 0 for no partition, partition + 1 otherwise: the directory name.
uint32_t vlog_partition_key(std::optional<uint32_t> partition);
// The partition a directory key stands for (nullopt for key 0).
std::optional<uint32_t> vlog_partition_from_key(uint32_t key);

// "<cf_dir>/vlog/<partition key>".
std::string vlog_dir(std::string_view cf_dir, std::optional<uint32_t> partition);

// The compaction hook: opens (or finds) the log of (cf, partition) under
// cf_dir, appends the payload and returns the 15-byte handle to store in the
// row instead. Any failure yields nullopt (the caller keeps the value
// inline) and the error is dropped.
std::optional<std::string> vlog_sink_put(VlogRegistry& registry, uint32_t cf, std::string_view cf_dir,
                                         std::optional<uint32_t> partition, uint64_t id, uint64_t generation,
                                         std::string_view payload);

// Syncs every registered log of the family in turn; the first failure is
// returned at once and the remaining logs are not synced. No log: success.
[[nodiscard]] util::IoStatus sync_cf_vlogs(VlogRegistry& registry, uint32_t cf);

// A column family as the garbage-collection tick sees it.
struct VlogCfDir {
  uint32_t cf = 0;
  std::string cf_dir;  // the family's directory in the database
};

struct VlogGcTickResult {
  uint64_t segments = 0;  // segments reclaimed
  uint64_t records = 0;   // dead records dropped
  bool operator==(const VlogGcTickResult&) const = default;
};

// One garbage-collection tick over the given families, in order: for every
// partition directory under "<cf dir>/vlog" (a decimal u32 name, optional
// "+"), the registered log or, when the directory exists, a newly opened and
// registered one, collected at most `budget` times. Listing and opening
// problems skip silently; a failing step is logged and ends the work on that
// log only. Never fails.
VlogGcTickResult vlog_gc_tick(VlogRegistry& registry, std::span<const VlogCfDir> cfs, uint64_t budget,
                              const VlogGcSettings& settings = VlogGcSettings::process());

}  // namespace quorvane::engine::shard
