#include "engine/sst/sst_metrics.h"

#include "metrics/families.h"

namespace quorvane::engine::sst {

SstMetrics& sst_metrics() {
  static SstMetrics m{metrics::block_cache_evictions_total().counter(),
                      metrics::sst_readahead_window_reads_total().counter(),
                      metrics::sst_readahead_blocks_served_total().counter(),
                      metrics::sst_readahead_bytes_wasted_total().counter()};
  return m;
}

}  // namespace quorvane::engine::sst
