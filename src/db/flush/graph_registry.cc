#include "db/flush/graph_registry.h"

#include <fmt/format.h>

namespace quorvane::db::flush {

std::string sub_index_config_name(std::string_view graph_name, uint32_t sub_index) {
  return fmt::format("{}\x1f{}", graph_name, sub_index);
}

void GraphRegistry::register_config(std::string_view name, GraphFlushConfig config) {
  std::lock_guard guard(config_lock);
  configs.insert_or_assign(std::string(name), config);
}

std::optional<GraphFlushConfig> GraphRegistry::config_by_name(std::string_view name) const {
  std::lock_guard guard(config_lock);
  auto it = configs.find(std::string(name));
  if (it == configs.end()) return std::nullopt;
  return it->second;
}

void GraphRegistry::register_hooks(std::string_view graph_name, BeforeFlushHook before, AfterFlushHook after) {
  std::lock_guard guard(hooks_lock);
  hooks.insert_or_assign(std::string(graph_name), std::make_pair(std::move(before), std::move(after)));
}

std::optional<uint64_t> GraphRegistry::call_before(std::string_view graph_name, ColumnFamilyId cf) const {
  BeforeFlushHook before;
  {
    std::lock_guard guard(hooks_lock);
    auto it = hooks.find(std::string(graph_name));
    if (it == hooks.end() || !it->second.first) return std::nullopt;
    before = it->second.first;
  }
  return before(cf);
}

void GraphRegistry::call_after(std::string_view graph_name, ColumnFamilyId cf, uint64_t token) const {
  AfterFlushHook after;
  {
    std::lock_guard guard(hooks_lock);
    auto it = hooks.find(std::string(graph_name));
    if (it == hooks.end() || !it->second.second) return;
    after = it->second.second;
  }
  after(cf, token);
}

}  // namespace quorvane::db::flush
