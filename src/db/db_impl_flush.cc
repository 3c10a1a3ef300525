// The database's flush operations for its neighbours: forced flushes, pinned
// creation, graph truncation and the graph compaction coordination.
#include <algorithm>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "util/env.h"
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
    auto held = flush_locks.lock(cf);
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

uint64_t graph_subcompactions_from_env() {
  return std::min<uint64_t>(util::env_u64("QUORVANE_GRAPH_SUBCOMPACTIONS", 1), 8);
}

DbResult<DbImpl::GraphCompactionJobContext> DbImpl::graph_compaction_job_context(
    ColumnFamilyId cf, std::optional<uint32_t> partition, engine::background::CompactionRequest request) {
  auto dir = cf_dir(cf);
  if (!dir) return std::unexpected(dir.error());
  GraphCompactionJobContext ctx;
  ctx.table_dir = db_paths.sst_dir;
  ctx.cf_dir = std::move(*dir);
  const uint64_t outputs = graph_subcompactions_from_env();
  for (uint64_t i = 0; i < outputs; ++i) ctx.reserved_outputs.push_back(vset->new_file_number());
  if (auto version = vset->cf_handle(cf)) {
    for (int level = 0; level < engine::version::kNumLevels; ++level) {
      for (const auto& f : version->files(level)) {
        if (f->file_type == engine::sst::FileType::GraphSst && f->graph_sub == partition) {
          ctx.live_graph_files.insert(f->file_number);
        }
      }
    }
  }
  ctx.request = std::move(request);
  ctx.cf_id = cf;
  ctx.partition = partition;
  ctx.job_file_number = vset->new_file_number();
  ctx.sequence = latest_sequence();
  ctx.db = weak_from_this();
  return ctx;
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
