// The machine figures of the GetNodeStats reply: CPU, memory and disk use,
// sampled at most once per second by a process-wide sampler and otherwise
// answered from its cache (the gateway's DBSIZE estimate asks every data
// node often).
//
// Thread safety: a sampler serialises its callers on one lock; a refresh
// happens under it, so concurrent callers wait for at most one refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvane::network::grpc_service {

struct NodeSystemStats {
  double cpu_usage_percent = 0;  // sampled as float32, widened
  uint64_t memory_used_bytes = 0;   // total - available
  uint64_t memory_total_bytes = 0;
  uint64_t disk_used_bytes = 0;     // over all disks: total - available (0 when available > total)
  uint64_t disk_total_bytes = 0;
  bool operator==(const NodeSystemStats&) const = default;
};

struct DiskSpace {
  uint64_t total = 0;
  uint64_t available = 0;
};

// The platform's system-statistics facility.
class SystemStatsSource {
 public:
  virtual ~SystemStatsSource() = default;
  // Global CPU use since the previous call, in percent (0 on the first).
  virtual float cpu_usage_percent() = 0;
  // (total, available) bytes of memory.
  virtual std::pair<uint64_t, uint64_t> memory() = 0;
  virtual std::vector<DiskSpace> disks() = 0;
};

// /proc/stat, /proc/meminfo and the block-device file systems of /proc/mounts.
std::unique_ptr<SystemStatsSource> linux_system_stats();

class NodeStatsSampler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  NodeStatsSampler(std::unique_ptr<SystemStatsSource> source, Clock clock);
  // The cached figures, refreshed first when a whole second has passed
  // since the last refresh (or there was none).
  NodeSystemStats sample();

 private:
  std::mutex mutex;
  std::unique_ptr<SystemStatsSource> source;
  Clock clock;
  NodeSystemStats cached;
  std::optional<std::chrono::steady_clock::time_point> refreshed_at;
};

// The process-wide sampler over linux_system_stats and the steady clock.
NodeSystemStats sample_node_system_stats();

}  // namespace quorvane::network::grpc_service
