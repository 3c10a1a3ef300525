// Process-wide counters of the table layer, exported by the metrics endpoint
// under the names and help texts below. Atomic; updated from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace quorvane::engine::sst {

struct CounterInfo {
  std::string_view name;
  std::string_view help;
};

inline constexpr CounterInfo kBlockCacheEvictionsInfo{"quorvane_block_cache_evictions_total",
                                                      "Total number of blocks evicted from the block cache"};
inline constexpr CounterInfo kReadaheadWindowReadsInfo{
    "quorvane_sst_readahead_window_reads_total", "Total coalesced window reads issued by SST sequential readahead"};
inline constexpr CounterInfo kReadaheadBlocksServedInfo{
    "quorvane_sst_readahead_blocks_served_total",
    "Total data blocks served from a resident SST readahead window (no syscall)"};
inline constexpr CounterInfo kReadaheadBytesWastedInfo{
    "quorvane_sst_readahead_bytes_wasted_total", "Total prefetched SST readahead window bytes never served to a block"};

struct SstMetrics {
  std::atomic<uint64_t> block_cache_evictions{0};
  std::atomic<uint64_t> readahead_window_reads{0};
  std::atomic<uint64_t> readahead_blocks_served{0};
  std::atomic<uint64_t> readahead_bytes_wasted{0};
};

// The process-wide instance.
SstMetrics& sst_metrics();

}  // namespace quorvane::engine::sst
