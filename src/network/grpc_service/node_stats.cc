#include "network/grpc_service/node_stats.h"

#include <sys/statvfs.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quorvane::network::grpc_service {

namespace {

class LinuxSystemStats final : public SystemStatsSource {
 public:
  float cpu_usage_percent() override {
    std::ifstream in("/proc/stat");
    std::string label;
    uint64_t total = 0, idle = 0, v = 0;
    in >> label;
    if (label != "cpu") return 0;
    for (int i = 0; i < 10 && in >> v; ++i) {
      total += v;
      if (i == 3 || i == 4) idle += v;  // idle, iowait
    }
    float usage = 0;
    if (last && total > last->first) {
      const uint64_t dt = total - last->first;
      const uint64_t di = idle >= last->second ? idle - last->second : 0;
      usage = 100.0f * static_cast<float>(dt - std::min(di, dt)) / static_cast<float>(dt);
    }
    last = std::make_pair(total, idle);
    return usage;
  }

  std::pair<uint64_t, uint64_t> memory() override {
    std::ifstream in("/proc/meminfo");
    std::string line;
    uint64_t total = 0, available = 0;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name;
      uint64_t kib = 0;
      fields >> name >> kib;
      if (name == "MemTotal:") total = kib * 1024;
      if (name == "MemAvailable:") available = kib * 1024;
    }
    return {total, available};
  }

  std::vector<DiskSpace> disks() override {
    std::ifstream in("/proc/mounts");
    std::string device, mount_point, rest;
    std::set<std::string> seen;
    std::vector<DiskSpace> out;
    while (in >> device >> mount_point && std::getline(in, rest)) {
      if (!device.starts_with("/dev/") || !seen.insert(device).second) continue;
      struct statvfs st {};
      if (::statvfs(mount_point.c_str(), &st) != 0) continue;
      out.push_back({static_cast<uint64_t>(st.f_blocks) * st.f_frsize, static_cast<uint64_t>(st.f_bavail) * st.f_frsize});
    }
    return out;
  }

 private:
  std::optional<std::pair<uint64_t, uint64_t>> last;
};

}  // namespace

std::unique_ptr<SystemStatsSource> linux_system_stats() { return std::make_unique<LinuxSystemStats>(); }

NodeStatsSampler::NodeStatsSampler(std::unique_ptr<SystemStatsSource> source, Clock clock)
    : source(std::move(source)), clock(std::move(clock)) {}

NodeSystemStats NodeStatsSampler::sample() {
  std::lock_guard lock(mutex);
  const auto now = clock();
  if (!refreshed_at || now - *refreshed_at >= std::chrono::seconds(1)) {
    NodeSystemStats s;
    s.cpu_usage_percent = static_cast<double>(source->cpu_usage_percent());
    const auto [total, available] = source->memory();
    s.memory_total_bytes = total;
    s.memory_used_bytes = total >= available ? total - available : 0;
    for (const auto& d : source->disks()) {
      s.disk_total_bytes += d.total;
      s.disk_used_bytes += d.available > d.total ? 0 : d.total - d.available;
    }
    cached = s;
    refreshed_at = now;
  }
  return cached;
}

NodeSystemStats sample_node_system_stats() {
  static NodeStatsSampler sampler(linux_system_stats(), [] { return std::chrono::steady_clock::now(); });
  return sampler.sample();
}

}  // namespace quorvane::network::grpc_service
