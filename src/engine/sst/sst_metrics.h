// The table layer's counters in the process-wide metric registry:
//   quorvane_block_cache_evictions_total        blocks evicted
//   quorvane_sst_readahead_window_reads_total   read-ahead windows read
//   quorvane_sst_readahead_blocks_served_total  blocks taken from a window
//   quorvane_sst_readahead_bytes_wasted_total   window bytes dropped unread
// Each is registered on first use. Atomic; updated from any thread.
#pragma once

#include "metrics/registry.h"

namespace quorvane::engine::sst {

struct SstMetrics {
  metrics::Counter& block_cache_evictions;
  metrics::Counter& readahead_window_reads;
  metrics::Counter& readahead_blocks_served;
  metrics::Counter& readahead_bytes_wasted;
};

// The process-wide counters.
SstMetrics& sst_metrics();

}  // namespace quorvane::engine::sst
