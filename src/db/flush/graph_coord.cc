#include "db/flush/graph_coord.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "metrics/registry.h"
#include "util/log.h"

namespace quorvane::db::flush {
namespace {

constexpr const char* kTarget = "quorvane::db::db_impl::graph_coord";
constexpr uint32_t kDefaultEscalateTicks = 3;

metrics::Family& escalation_gauges() {
  static metrics::Family& family = [&]() -> metrics::Family& {
    auto& registry = metrics::default_registry();
    if (auto* existing = registry.find("quorvane_graph_compaction_frozen_l0_escalations")) return *existing;
    return registry.register_family("quorvane_graph_compaction_frozen_l0_escalations",
                                    "Times the frozen-L0 safety valve escalated for a graph CF (#214)",
                                    metrics::MetricKind::gauge, {"cf"});
  }();
  return family;
}

void set_gauge(ColumnFamilyId cf, int64_t v) { escalation_gauges().gauge({fmt::format("{}", cf)}).set(v); }

}  // namespace

std::string to_string(const GraphPickBreakdown& b) {
  return fmt::format("total_gsst={} pickable={} excluded_running={} excluded_being_compacted={} "
                     "excluded_cross_backend={}",
                     b.total_gsst, b.pickable, b.excluded_running, b.excluded_being_compacted,
                     b.excluded_cross_backend);
}

uint32_t frozen_l0_escalate_ticks() {
  const char* raw = std::getenv("QUORVANE_GRAPH_FROZEN_L0_ESCALATE_TICKS");
  if (raw == nullptr) return kDefaultEscalateTicks;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultEscalateTicks;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultEscalateTicks;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return kDefaultEscalateTicks;
  }
  return static_cast<uint32_t>(v);
}

GraphCoordinator::GraphCoordinator(std::shared_ptr<engine::version::VersionSet> versions,
                                   std::shared_ptr<GraphRegistry> registry, GraphCompactionSettings settings)
    : versions(std::move(versions)), registry(std::move(registry)), settings(settings) {}

std::optional<GraphFlushConfig> GraphCoordinator::graph_flush_config_by_name(std::string_view name) const {
  return registry->config_by_name(name);
}

std::optional<GraphFlushConfig> GraphCoordinator::graph_flush_config_for_cf(ColumnFamilyId cf) const {
  auto record = versions->column_family(cf);
  if (!record || !(*record)->graph_name) return std::nullopt;
  return registry->config_by_name(*(*record)->graph_name);
}

bool GraphCoordinator::graph_rebalance_in_progress(ColumnFamilyId cf) const {
  std::shared_lock guard(rebalance_lock);
  return rebalancing.contains(cf);
}

void GraphCoordinator::set_graph_rebalance(ColumnFamilyId cf, bool in_progress) {
  std::unique_lock guard(rebalance_lock);
  if (in_progress) {
    rebalancing.insert(cf);
  } else {
    rebalancing.erase(cf);
  }
}

std::optional<GraphCompactionContext> GraphCoordinator::graph_compaction_context(ColumnFamilyId cf) const {
  auto config = graph_flush_config_for_cf(cf);
  if (!config) return std::nullopt;
  GraphCompactionContext ctx{versions->paths().sst_dir, *config, settings};
  if (auto record = versions->find_column_family(cf); record && record->directory()) {
    ctx.table_dir += "/" + *record->directory();
  }
  return ctx;
}

std::optional<uint32_t> GraphCoordinator::frozen_ticks(ColumnFamilyId cf) const {
  std::lock_guard guard(counters_lock);
  auto it = counters.find(cf);
  if (it == counters.end()) return std::nullopt;
  return it->second;
}

FrozenL0Outcome GraphCoordinator::note_frozen_graph_l0(ColumnFamilyId cf, uint64_t l0, uint64_t stop,
                                                       const GraphPickBreakdown& breakdown, std::string_view label) {
  const uint32_t threshold = frozen_l0_escalate_ticks();
  const bool pinned = stop != 0 && l0 >= stop;
  FrozenL0Outcome out;
  {
    std::lock_guard guard(counters_lock);
    uint32_t& count = counters[cf];
    if (count < std::numeric_limits<uint32_t>::max()) ++count;
    out.ticks = count;
  }
  const std::string text = to_string(breakdown);
  if (out.ticks == 1 || out.ticks == threshold) {
    out.warned = true;
    QV_LOG_WARN(kTarget,
                "[DB] compaction scan ({}) cf={} GRAPH-FROZEN-L0: L0={} (stop={}) pinned={} picker would pick "
                "NOTHING ({}) consecutive_ticks={}",
                label, cf, l0, stop, pinned, text, out.ticks);
  }
  if (!pinned || out.ticks < threshold) return out;

  auto forget = [&] {
    std::lock_guard guard(counters_lock);
    counters.erase(cf);
  };
  if (breakdown.pickable > 0) {
    out.cleared = versions->clear_orphaned_compaction_flags(cf);
    out.action = FrozenL0Action::ClearedPickable;
    QV_LOG_ERROR(kTarget,
                 "[DB] cf={} FROZEN-L0 ESCALATION after {} ticks: {} pickable file(s) but no plan while pinned at "
                 "stop_trigger={}; cleared {} ORPHANED being_compacted flag(s); next scan will re-pick. "
                 "Breakdown: {}",
                 cf, out.ticks, breakdown.pickable, stop, out.cleared, text);
    forget();
  } else if (breakdown.excluded_running != 0 || breakdown.excluded_being_compacted != 0) {
    out.cleared = versions->clear_orphaned_compaction_flags(cf);
    out.action = FrozenL0Action::ClearedExcluded;
    if (out.cleared > 0) {
      QV_LOG_ERROR(kTarget,
                   "[DB] cf={} FROZEN-L0 ESCALATION after {} ticks: 0 pickable, all excluded by "
                   "running/being_compacted; cleared {} ORPHANED flag(s); next scan will re-pick. Breakdown: {}",
                   cf, out.ticks, out.cleared, text);
    } else {
      QV_LOG_WARN(kTarget,
                  "[DB] cf={} FROZEN-L0 after {} ticks: all candidates held by LIVE registrations (queued or "
                  "executing compaction) — waiting for them to finish; zombie sweeper covers dead owners. "
                  "Breakdown: {}",
                  cf, out.ticks, text);
    }
    forget();
  } else {
    out.action = FrozenL0Action::OperatorRequired;
    QV_LOG_ERROR(kTarget,
                 "[DB] cf={} FROZEN-L0 ESCALATION after {} ticks: L0 pinned at stop_trigger={} but ALL {} GraphSST "
                 "file(s) are cross-backend/unreadable for this backend — writes are HARD-STALLED and no automatic "
                 "merge is safe. Operator action required (migrate or remove foreign .gsst). Breakdown: {}",
                 cf, out.ticks, stop, breakdown.total_gsst, text);
  }
  set_gauge(cf, out.ticks);
  return out;
}

void GraphCoordinator::clear_frozen_graph_l0(ColumnFamilyId cf) {
  bool had = false;
  {
    std::lock_guard guard(counters_lock);
    had = counters.erase(cf) > 0;
  }
  if (had) set_gauge(cf, 0);
}

}  // namespace quorvane::db::flush
