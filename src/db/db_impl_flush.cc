// The database's flush operations for its neighbours: forced flushes, pinned
// creation, graph truncation and the graph compaction coordination.
#include <fmt/format.h>

#include "db/db_impl.h"
#include "util/log.h"

namespace quorvane::db {

DbResult<void> DbImpl::force_flush_cfs(std::span<const ColumnFamilyId> ids) {
  return flush::force_flush_cfs([this](ColumnFamilyId cf) { return flush(cf); }, ids);
}

DbResult<void> DbImpl::create_id_pinned_column_family(ColumnFamilyId id, const std::string& name,
                                                      MergeOperatorPtr merge, ColumnFamilyType type) {
  auto created = create_column_family_with_id(id, name, std::move(merge), type);
  if (!created) return std::unexpected(created.error());
  return {};
}

DbResult<void> DbImpl::truncate_graph_cf(ColumnFamilyId cf) {
  if (auto st = flush(cf); !st) return st;
  if (!flusher) return std::unexpected(DbError::unavailable("the database is not open"));
  if (!cf_by_id(cf)) return std::unexpected(DbError::unknown_column_family(fmt::format("ColumnFamilyId {} not found", cf)));
  DbResult<std::vector<engine::sst::FileMetaDataPtr>> removed;
  {
    std::lock_guard guard(flush_lock);
    removed = flusher->truncate_graph_files(cf);
  }
  if (!removed) return std::unexpected(removed.error());
  // The files left the version; readers still holding it keep them until
  // the delayed deletion finds them unused.
  auto family = vset->find_column_family(cf);
  const auto& cache = vset->table_cache();
  for (const auto& f : *removed) {
    std::string path = engine::version::cf_table_file_path(*fs, db_paths, f->file_number, f->file_type,
                                                            family ? family->directory() : std::nullopt);
    if (cache) (void)cache->evict(f->file_number);
    if (unlink_queue) unlink_queue->queue(f, std::move(path), f->file_type);
  }
  after_table_change();
  return {};
}

std::optional<GraphFlushConfig> DbImpl::graph_flush_config_by_name(std::string_view name) {
  return graph_registry->config_by_name(name);
}

bool DbImpl::graph_rebalance_in_progress(ColumnFamilyId cf) {
  return graph_coord && graph_coord->graph_rebalance_in_progress(cf);
}

void DbImpl::set_graph_rebalance_in_progress(ColumnFamilyId cf, bool in_progress) {
  if (graph_coord) graph_coord->set_graph_rebalance(cf, in_progress);
}

std::optional<flush::GraphCompactionContext> DbImpl::graph_compaction_context(ColumnFamilyId cf) {
  if (!graph_coord) return std::nullopt;
  return graph_coord->graph_compaction_context(cf);
}

flush::FrozenL0Outcome DbImpl::note_frozen_graph_l0(ColumnFamilyId cf, uint64_t l0, uint64_t stop,
                                                    const flush::GraphPickBreakdown& breakdown,
                                                    std::string_view label) {
  if (!graph_coord) return {};
  return graph_coord->note_frozen_graph_l0(cf, l0, stop, breakdown, label);
}

void DbImpl::clear_frozen_graph_l0(ColumnFamilyId cf) {
  if (graph_coord) graph_coord->clear_frozen_graph_l0(cf);
}

}  // namespace quorvane::db
