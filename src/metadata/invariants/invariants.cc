#include "metadata/invariants/invariants.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "metrics/families.h"
#include "util/log.h"

namespace quorvane::metadata::invariants {
namespace {

constexpr std::string_view kTarget = "quorvane::metadata::invariants";

metrics::Gauge& gauge(InvariantId id) {
  return metrics::metadata_registry_invariant_violations().gauge({invariant_name(id)});
}

std::string key_text(const state::Bytes& key) { return fmt::format("[{}]", fmt::join(key, ", ")); }

template <class T>
std::string optional_text(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

void log_violation(const InvariantViolation& v, std::string_view context) {
  QV_LOG_WARN(kTarget, "[metadata][invariant] {} VIOLATED ({}): {} — {}", invariant_name(v.invariant), context,
              v.subject, v.detail);
}

}  // namespace

std::string_view invariant_name(InvariantId id) {
  static constexpr std::string_view kNames[] = {"inv1", "inv2", "inv3", "inv4", "inv5", "inv6"};
  return kNames[static_cast<size_t>(id)];
}

int64_t invariant_gauge_value(InvariantId id) { return gauge(id).value(); }

std::vector<InvariantViolation> collect_invariant_violations(const state::MetadataState& s) {
  std::vector<InvariantViolation> out;
  auto add = [&](InvariantId id, std::string subject, std::string detail) {
    out.push_back(InvariantViolation{std::move(subject), std::move(detail), id});
  };

  // inv1: every graph index has its family and a shard of it.
  for (const auto& [name, idx] : s.graph_indexes) {
    const std::string cf = "g:" + name;
    if (!s.column_families.contains(cf)) {
      add(InvariantId::Inv1, name, fmt::format("graph-index '{}' has no CF registry entry '{}'", name, cf));
    }
    const bool has_shard =
        std::any_of(s.shards.begin(), s.shards.end(), [&](const auto& e) { return e.second.cf == cf; });
    if (!has_shard) {
      add(InvariantId::Inv1, name, fmt::format("graph-index '{}' has no ShardMap shard for cf '{}'", name, cf));
    }
  }

  // inv2: the family registry and the id table agree.
  std::map<uint32_t, std::string> first_name;
  for (const auto& [name, cf] : s.column_families) {
    auto [it, inserted] = first_name.emplace(cf.cf_id, name);
    if (!inserted && it->second != name) {
      add(InvariantId::Inv2, fmt::format("{}", cf.cf_id),
          fmt::format("cf_id {} owned by two names: '{}' and '{}'", cf.cf_id, it->second, name));
    }
  }
  for (const auto& [name, cf] : s.column_families) {
    auto mapped = s.cf_id_to_name.find(cf.cf_id);
    if (mapped == s.cf_id_to_name.end()) {
      add(InvariantId::Inv2, name, fmt::format("CF '{}' (cf_id {}) missing from cf_id_to_name", name, cf.cf_id));
    } else if (mapped->second != name) {
      add(InvariantId::Inv2, name,
          fmt::format("CF '{}' has cf_id {} but cf_id_to_name[{}]='{}'", name, cf.cf_id, cf.cf_id, mapped->second));
    }
  }
  for (const auto& [id, name] : s.cf_id_to_name) {
    auto cf = s.column_families.find(name);
    if (cf == s.column_families.end()) {
      add(InvariantId::Inv2, fmt::format("{}", id),
          fmt::format("cf_id_to_name[{}]='{}' but no such CF is registered", id, name));
    } else if (cf->second.cf_id != id) {
      add(InvariantId::Inv2, fmt::format("{}", id),
          fmt::format("cf_id_to_name[{}]='{}' but CF '{}' has cf_id {}", id, name, name, cf->second.cf_id));
    }
  }

  // inv3: every shard's family is registered.
  for (const auto& [id, shard] : s.shards) {
    if (!s.column_families.contains(shard.cf)) {
      add(InvariantId::Inv3, shard.cf, fmt::format("shard {} references unregistered cf '{}'", id, shard.cf));
    }
  }

  // inv5: each family's shards tile the key space.
  std::map<std::string, std::vector<const state::ShardInfo*>> by_cf;
  for (const auto& [id, shard] : s.shards) by_cf[shard.cf].push_back(&shard);
  for (auto& [cf, list] : by_cf) {
    std::stable_sort(list.begin(), list.end(),
                     [](const state::ShardInfo* a, const state::ShardInfo* b) { return a->start_key < b->start_key; });
    if (!list.front()->start_key.empty()) {
      add(InvariantId::Inv5, cf,
          fmt::format("cf '{}' lowest shard {} starts at {}, not unbounded — keys below it route nowhere", cf,
                      list.front()->id, key_text(list.front()->start_key)));
    }
    for (size_t i = 1; i < list.size(); ++i) {
      const state::ShardInfo& prev = *list[i - 1];
      const state::ShardInfo& next = *list[i];
      if (!prev.end_key.empty() && prev.end_key == next.start_key) continue;
      const bool gap = !prev.end_key.empty() && prev.end_key < next.start_key;
      add(InvariantId::Inv5, cf,
          fmt::format("cf '{}' shards {} and {} are not contiguous (prev end {} vs next start {}) — {}", cf, prev.id,
                      next.id, key_text(prev.end_key), key_text(next.start_key), gap ? "gap" : "overlap"));
    }
    if (!list.back()->end_key.empty()) {
      add(InvariantId::Inv5, cf,
          fmt::format("cf '{}' highest shard {} ends at {}, not unbounded — keys above it route nowhere", cf,
                      list.back()->id, key_text(list.back()->end_key)));
    }
  }

  // inv6: partition records of partitioned graph indexes.
  for (const auto& [name, idx] : s.graph_indexes) {
    if (idx.partitions < 2) continue;
    for (uint32_t i = 0; i < idx.partitions; ++i) {
      auto sub = s.graph_indexes.find(state::graph_partition_name(name, i));
      if (sub == s.graph_indexes.end()) {
        add(InvariantId::Inv6, name,
            fmt::format("partitioned graph '{}' (partitions={}) is missing the sub-index meta for partition {}", name,
                        idx.partitions, i));
      } else if (idx.distributed) {
        if (sub->second.shared_sub || sub->second.cf_ids.empty()) {
          add(InvariantId::Inv6, name,
              fmt::format("distributed partition {} of '{}' must own a dedicated CF (shared_sub={}, cf_ids=[{}])", i,
                          name, optional_text(sub->second.shared_sub), fmt::join(sub->second.cf_ids, ", ")));
        }
      } else if (sub->second.shared_sub != std::optional<uint32_t>(i)) {
        add(InvariantId::Inv6, name,
            fmt::format("partition {} of '{}' has shared_sub={}, expected Some({})", i, name,
                        optional_text(sub->second.shared_sub), i));
      }
    }
  }
  return out;
}

void report_invariant_violations(const std::vector<InvariantViolation>& violations, std::string_view context,
                                 bool publish_inv4) {
  std::array<int64_t, kInvariantCount> counts{};
  for (const auto& v : violations) {
    ++counts[static_cast<size_t>(v.invariant)];
    log_violation(v, context);
  }
  for (size_t i = 0; i < kInvariantCount; ++i) {
    if (static_cast<InvariantId>(i) == InvariantId::Inv4 && !publish_inv4) continue;
    gauge(static_cast<InvariantId>(i)).set(counts[i]);
  }
  if (!violations.empty()) {
    QV_LOG_ERROR(kTarget,
                 "[metadata][invariant] {} registry-consistency violation(s) detected ({}) — the CF registry / "
                 "ShardMap / graph-index registry have drifted; see warnings above",
                 violations.size(), context);
  } else {
    QV_LOG_INFO(kTarget, "[metadata][invariant] all registry invariants hold ({})", context);
  }
}

void report_orphan_cf_violations(const std::vector<InvariantViolation>& violations, std::string_view context) {
  for (const auto& v : violations) log_violation(v, context);
  gauge(InvariantId::Inv4).set(static_cast<int64_t>(violations.size()));
  if (!violations.empty()) {
    QV_LOG_ERROR(kTarget,
                 "[metadata][invariant] {} physical-orphan CF(s) detected ({}) — data on a node has no CF registry "
                 "entry and is unroutable; set QUORVANE_METADATA_ADOPT_ORPHAN_CFS=1 to auto-adopt, or re-register "
                 "manually",
                 violations.size(), context);
  }
}

}  // namespace quorvane::metadata::invariants
