// Close-time flush, forced flush of a set of families and id-pinned creation.
#include <algorithm>

#include <fmt/format.h>

#include "db/flush/flusher.h"
#include "util/log.h"

namespace quorvane::db::flush {
namespace {

constexpr const char* kTarget = "quorvane::db::db_impl::flush";
constexpr const char* kRecoveryTarget = "quorvane::db::db_impl::recovery";
constexpr const char* kBatchTarget = "quorvane::db::db_impl::batch_apply";

DbResult<void> flush_families_for_close(Flusher& flusher) {
  const FlushEnv& e = flusher.env();
  auto table = e.memtables->published();
  std::vector<ColumnFamilyId> ids;
  for (const auto& [id, cf] : *table) {
    if (cf->active->entry_count() != 0) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (ColumnFamilyId id : ids) {
    const bool graph = e.versions->is_graph_cf(id);
    if (graph) {
      QV_LOG_INFO(kRecoveryTarget, "[DB] close: flushing graph cf={}", id);
    } else {
      QV_LOG_INFO(kRecoveryTarget, "[DB] close: flushing active memtable cf={}", id);
    }
    const uint64_t seq = flusher.fresh_sequence();
    // A new log segment at the freeze: once the frozen rows are in a table,
    // the segments holding them are behind every live memtable and are not
    // replayed again at the next open (a replayed merge would apply twice).
    uint64_t log_number = 0;
    if (e.wal != nullptr) {
      auto rotated = e.wal->rotate();
      if (!rotated) return std::unexpected(rotated.error());
      log_number = *rotated;
    }
    auto frozen = e.memtables->freeze_active(id, seq, log_number);
    if (!frozen) return std::unexpected(frozen.error());
    // Memtables of the family still waiting from a failed flush go first (or
    // along): a table never holds rows older than a table numbered below it.
    if (graph) {
      const MemTablePtr one[] = {*frozen};
      const auto batch = order_flush_batch(one, *e.memtables);
      if (auto st = flusher.flush_graph(batch); !st) return st;
      continue;
    }
    if (MemTablePtr next = e.memtables->pick_flush_candidate(id)) {
      const MemTablePtr one[] = {next};
      for (const auto& m : order_flush_batch(one, *e.memtables)) {
        if (auto st = flusher.flush_memtable(m); !st) return st;
      }
    }
  }
  return {};
}

}  // namespace

void flush_before_close(Flusher& flusher, const CloseSteps& steps) {
  if (steps.closed != nullptr && steps.closed->load()) return;
  flusher.close_flush_switch().store(true);
  if (auto st = flush_families_for_close(flusher); st) {
    flusher.close_flush_switch().store(false);
    (void)flusher.env().versions->sync_manifest();
  } else {
    QV_LOG_ERROR(kTarget, "[DB] flush before close failed: {}", st.error().to_string());
  }
  if (steps.sync_value_logs) {
    auto [synced, failed] = steps.sync_value_logs();
    if (synced != 0 || failed != 0) {
      QV_LOG_INFO(kTarget, "[DB] vlog sync-on-close: {} store(s) synced, {} failed", synced, failed);
    }
  }
  if (steps.close) steps.close();
}

DbResult<void> force_flush_cfs(const std::function<DbResult<void>(ColumnFamilyId)>& flush_one,
                               std::span<const ColumnFamilyId> ids) {
  for (ColumnFamilyId id : ids) {
    auto st = flush_one(id);
    if (st) continue;
    if (st.error().kind == engine::DbErrorKind::UnknownColumnFamily) {
      QV_LOG_DEBUG(kBatchTarget, "[DB] force_flush_cfs: skipping dropped cf {} ({})", id, st.error().to_string());
      continue;
    }
    return st;
  }
  return {};
}

DbResult<void> create_id_pinned_column_family(engine::version::VersionSet& versions,
                                              engine::mem::MemTableSet& memtables, std::mutex& creation_lock,
                                              ColumnFamilyId id, const std::string& name,
                                              engine::version::MergeOperatorPtr merge_operator,
                                              engine::ColumnFamilyType cf_type) {
  return create_id_pinned_column_family(versions, creation_lock, id, name, std::move(merge_operator), cf_type,
                                        [&] { memtables.insert_cf(id, versions.last_sequence()); });
}

DbResult<void> create_id_pinned_column_family(engine::version::VersionSet& versions, std::mutex& creation_lock,
                                              ColumnFamilyId id, const std::string& name,
                                              engine::version::MergeOperatorPtr merge_operator,
                                              engine::ColumnFamilyType cf_type,
                                              const std::function<void()>& add_memtables) {
  std::lock_guard guard(creation_lock);
  if (auto existing = versions.find_column_family(id)) {
    if (existing->name == name) return {};
    return std::unexpected(DbError::invalid_argument(fmt::format(
        "cannot create column family '{}' at id {}: that id already holds '{}'", name, id, existing->name)));
  }
  for (const auto& cf : versions.column_families()) {
    if (cf->name == name) return {};
  }
  QV_LOG_INFO(kTarget, "[DB] creating id-pinned column family '{}' id={} type={}", name, id,
              engine::version::column_family_type_name(cf_type));
  auto record =
      engine::version::open_column_family(id, cf_type, name, versions.table_cache(), std::move(merge_operator));
  if (auto st = versions.insert_cf(record); !st) {
    if (st.error().kind == engine::DbErrorKind::ColumnFamilyExists) return {};
    return st;
  }
  if (add_memtables) add_memtables();
  QV_LOG_DEBUG(kTarget, "[DB] id-pinned column family '{}' (id={}) created successfully", name, id);
  return {};
}

}  // namespace quorvane::db::flush
