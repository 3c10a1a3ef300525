// Process-wide counters of the memtable layer, exported by the metrics
// endpoint under the names and help texts below. Atomic; updated from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace quorvane::engine::mem {

struct MemCounterInfo {
  std::string_view name;
  std::string_view help;
};

inline constexpr MemCounterInfo kMemtableFreezeTotalInfo{
    "quorvane_memtable_freeze_total", "Total number of memtable freeze operations (active → immutable)"};
inline constexpr MemCounterInfo kMemtableFlushTotalInfo{"quorvane_memtable_flush_total",
                                                        "Total number of memtable flushes to SST files completed"};

struct MemMetrics {
  std::atomic<uint64_t> memtable_freeze_total{0};
  std::atomic<uint64_t> memtable_flush_total{0};
};

MemMetrics& mem_metrics();

}  // namespace quorvane::engine::mem
