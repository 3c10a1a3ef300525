// MetadataState::normalize_after_load: brings a registry read from an older
// snapshot up to the rules the running registry keeps.
#include <algorithm>
#include <limits>

#include "metadata/state/metadata_state.h"

namespace quorvane::metadata::state {

uint32_t MetadataState::normalize_after_load() {
  if (!namespaces.contains("system")) namespaces.emplace("system", NamespaceMeta{"system", Uuid{}, NamespaceOptions{}, 0});
  if (!databases.contains({"system", "default"})) {
    databases.emplace(std::pair<std::string, std::string>{"system", "default"},
                      DatabaseMeta{"system", "default", DatabaseOptions{}, 0});
  }
  std::optional<uint32_t> highest;
  for (auto& [name, cf] : column_families) {
    if (cf.namespace_name.empty()) {
      auto [ns, db] = cf_scope(name);
      cf.namespace_name = std::move(ns);
      cf.database = std::move(db);
    }
    if (cf.cf_type != kCfTypeGraph) cf.cf_type = cf.namespace_name == "system" ? kCfTypeSystem : kCfTypeOrdinary;
    highest = std::max(highest.value_or(0), cf.cf_id);
  }
  if (highest) {
    // An id space used up to its last id leaves the counter at the maximum
    // rather than wrapping it to 0.
    const uint32_t above = *highest == std::numeric_limits<uint32_t>::max() ? *highest : *highest + 1;
    next_cf_id = std::max(next_cf_id, above);
  }
  return next_cf_id;
}

}  // namespace quorvane::metadata::state
