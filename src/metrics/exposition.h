// The text served at /metrics: the process-wide registry in the Prometheus
// text format, followed by the extra metrics text (the gateway's aggregate of
// the data nodes' storage figures).
//
// A family defined in the extra text (by a "# TYPE <name> ..." line) is left
// out of the registry's part, so that one exposition never names a family
// twice; the extra text's figures, taken over every data node, win.
//
// Thread safety: both functions may be called from any thread; the extra
// text is guarded by a reader-writer lock.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::metrics {

std::string gather_metrics_text();

// Replaces the extra text (initially empty); it is appended unchanged.
void set_extra_metrics_text(std::string text);

}  // namespace quorvane::metrics
