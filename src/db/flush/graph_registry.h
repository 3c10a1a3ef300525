// GraphRegistry: what the graph engine registers with a database at run time
// for its graph column families: the per-index-group table-writer settings
// (GraphFlushConfig) and the pair of hooks called around a piggyback flush.
//
// Names: the main index group of graph "people" is registered as "people";
// shared sub-index 3 of it as "people", the byte 0x1F, "3"
// (sub_index_config_name).
//
// Thread safety: every method may be called from any thread. The
// configuration map and the hook map each have their own lock, held only for
// one lookup or update; hooks are called outside both locks.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "db/db_types.h"
#include "engine/format/column_family.h"

namespace quorvane::db::flush {

using engine::ColumnFamilyId;

using db::GraphFlushConfig;
using db::GraphTableVersion;

// The registration name of a shared sub-index: graph name, 0x1F, id in decimal.
std::string sub_index_config_name(std::string_view graph_name, uint32_t sub_index);

using BeforeFlushHook = db::GraphBeforeFlushHook;
using AfterFlushHook = db::GraphAfterFlushHook;

class GraphRegistry {
 public:
  void register_config(std::string_view name, GraphFlushConfig config);
  // A copy of the configuration registered under name.
  std::optional<GraphFlushConfig> config_by_name(std::string_view name) const;

  void register_hooks(std::string_view graph_name, BeforeFlushHook before, AfterFlushHook after);
  // Runs the before-hook of graph_name; none when no hooks are registered.
  std::optional<uint64_t> call_before(std::string_view graph_name, ColumnFamilyId cf) const;
  // Runs the after-hook of graph_name with token; nothing when none is registered.
  void call_after(std::string_view graph_name, ColumnFamilyId cf, uint64_t token) const;

 private:
  mutable std::mutex config_lock;
  std::unordered_map<std::string, GraphFlushConfig> configs;
  mutable std::mutex hooks_lock;
  std::unordered_map<std::string, std::pair<BeforeFlushHook, AfterFlushHook>> hooks;
};

}  // namespace quorvane::db::flush
