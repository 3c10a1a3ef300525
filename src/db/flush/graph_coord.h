// GraphCoordinator: the database's side of graph compaction planning. It
// answers which writer settings a graph family has, whether the family is
// being rebalanced online, what a graph compaction needs to know of the
// family, and keeps the frozen-level-0 safety valve: a graph family whose
// level 0 is full while the picker finds nothing to merge is counted scan by
// scan, and after QUORVANE_GRAPH_FROZEN_L0_ESCALATE_TICKS scans (default 3,
// read at every call; 0 escalates at once) the valve clears orphaned
// being-compacted flags or tells the operator why nothing can be done.
//
// Metric: gauge quorvane_graph_compaction_frozen_l0_escalations{cf}.
//
// Thread safety: every method may be called from any thread. The counters,
// the rebalance set and the registry each have their own lock, held only for
// one lookup or update; logging and version-set calls happen outside them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "db/flush/graph_registry.h"
#include "engine/version/version_set.h"

namespace quorvane::db::flush {

// What the graph picker saw when it produced no plan.
struct GraphPickBreakdown {
  uint64_t total_gsst = 0;
  uint64_t pickable = 0;
  uint64_t excluded_running = 0;
  uint64_t excluded_being_compacted = 0;
  uint64_t excluded_cross_backend = 0;
};
// "total_gsst={} pickable={} excluded_running={} excluded_being_compacted={} excluded_cross_backend={}"
std::string to_string(const GraphPickBreakdown& b);

using db::GraphCompactionSettings;

struct GraphCompactionContext {
  std::string table_dir;  // the table-file directory, joined with the family's own
  GraphFlushConfig config;
  GraphCompactionSettings settings;
};

// What one frozen-level-0 note did.
enum class FrozenL0Action : uint8_t {
  Counted,           // below the threshold or not pinned
  ClearedPickable,   // pickable files but no plan: orphaned flags cleared, count reset
  ClearedExcluded,   // all excluded by registrations: flags cleared (maybe 0), count reset
  OperatorRequired,  // every file foreign or unreadable: count kept, repeats next scan
};
struct FrozenL0Outcome {
  uint32_t ticks = 0;
  bool warned = false;  // the GRAPH-FROZEN-L0 warn line was logged
  FrozenL0Action action = FrozenL0Action::Counted;
  size_t cleared = 0;
};

// The threshold of QUORVANE_GRAPH_FROZEN_L0_ESCALATE_TICKS: an unsigned
// 32-bit decimal with an optional leading '+'; anything else gives 3.
uint32_t frozen_l0_escalate_ticks();

class GraphCoordinator {
 public:
  GraphCoordinator(std::shared_ptr<engine::version::VersionSet> versions, std::shared_ptr<GraphRegistry> registry,
                   GraphCompactionSettings settings);

  std::optional<GraphFlushConfig> graph_flush_config_by_name(std::string_view name) const;
  // None for an unknown family, a family without a graph name, or a graph
  // whose settings are not registered.
  std::optional<GraphFlushConfig> graph_flush_config_for_cf(ColumnFamilyId cf) const;

  bool graph_rebalance_in_progress(ColumnFamilyId cf) const;
  void set_graph_rebalance(ColumnFamilyId cf, bool in_progress);

  std::optional<GraphCompactionContext> graph_compaction_context(ColumnFamilyId cf) const;

  // Called by the compaction scan for a graph family whose picker produced
  // no plan; stop = 0 never counts as pinned.
  FrozenL0Outcome note_frozen_graph_l0(ColumnFamilyId cf, uint64_t l0, uint64_t stop,
                                       const GraphPickBreakdown& breakdown, std::string_view label);
  // Called when the picker produced a plan: forgets the count, gauge to 0.
  void clear_frozen_graph_l0(ColumnFamilyId cf);
  std::optional<uint32_t> frozen_ticks(ColumnFamilyId cf) const;

 private:
  std::shared_ptr<engine::version::VersionSet> versions;
  std::shared_ptr<GraphRegistry> registry;
  GraphCompactionSettings settings;
  mutable std::shared_mutex rebalance_lock;
  std::unordered_set<ColumnFamilyId> rebalancing;
  mutable std::mutex counters_lock;
  std::unordered_map<ColumnFamilyId, uint32_t> counters;
};

}  // namespace quorvane::db::flush
