#include "engine/sst/sst_metrics.h"

namespace quorvane::engine::sst {

SstMetrics& sst_metrics() {
  static SstMetrics metrics;
  return metrics;
}

}  // namespace quorvane::engine::sst
