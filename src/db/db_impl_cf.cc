// Value-log upkeep, per-family statistics and directories of the local
// database.
#include <fmt/format.h>

#include "db/cf/vector_passes.h"
#include "db/db_impl.h"
#include "engine/shard/vlog.h"
#include "engine/shard/vlog_registry.h"

namespace quorvane::db {

DbResult<void> DbImpl::sync_cf_vlogs(ColumnFamilyId cf) {
  if (auto st = engine::shard::sync_cf_vlogs(*vlogs, cf); !st) return std::unexpected(DbError::io(st.error()));
  return {};
}

uint64_t DbImpl::sync_vlogs() {
  // Every registered store, whatever its family: one store that fails must
  // not leave the others unsynced (each failure is logged by the registry).
  return engine::shard::Vlog::close(*vlogs).second;
}

std::pair<uint64_t, uint64_t> DbImpl::vlog_gc_tick(uint64_t budget) {
  if (budget == 0 || !vset) return {0, 0};
  std::vector<engine::shard::VlogCfDir> dirs;
  for (const auto& family : vset->column_families()) {
    dirs.push_back({family->id, cf::cf_dir(db_paths.sst_dir, cf::cf_dir_name(family.get()))});
  }
  auto result = engine::shard::vlog_gc_tick(*vlogs, dirs, budget);
  return {result.segments, result.records};
}

std::vector<cf::CfScanStats> DbImpl::cf_scan_stats() {
  if (!vset) return {};
  auto memtables = mem ? mem->published() : nullptr;
  return scan_stats.collect(vset->column_families(), memtables.get(), *vlogs, db_paths.sst_dir);
}

DbResult<std::string> DbImpl::cf_dir(ColumnFamilyId cf) {
  auto family = vset ? vset->find_column_family(cf) : nullptr;
  if (!family) return std::unexpected(DbError::unknown_column_family(fmt::format("ColumnFamilyId {} not found", cf)));
  return cf::cf_dir(db_paths.sst_dir, cf::cf_dir_name(family.get()));
}

cf::VectorApplyContext DbImpl::vector_apply_context() {
  cf::VectorApplyContext ctx;
  ctx.registry = vlogs.get();
  ctx.is_graph_cf = [this](ColumnFamilyId cf) { return is_graph_cf(cf); };
  ctx.cf_dir = [this](ColumnFamilyId cf) {
    auto dir = cf_dir(cf);
    return dir ? *dir : db_paths.sst_dir;
  };
  return ctx;
}

DbResult<ApplyAck> DbImpl::apply_batch_no_wal_at(uint64_t index, WriteBatch batch, std::optional<LogStamp> stamp) {
  const cf::VectorApplyContext ctx = vector_apply_context();
  auto resolve = [this, stamp](WriteBatch b) { return resolve_conditional_entry(std::move(b), stamp); };
  auto note = [this](ColumnFamilyId cf, uint64_t applied) {
    {
      std::lock_guard guard(applied_lock);
      auto& slot = applied_indexes[cf];
      slot = std::max(slot, applied);
    }
    // Without a log of its own the database numbers its memtables by the
    // replicated index: memtables created for the family from now on name at
    // least this index. With a local log the memtable numbers are log segment
    // numbers, and a raised number would let a flush delete a segment whose
    // rows are not in a table yet.
    if (mem && !wal_rotation) mem->note_applied(cf, applied);
  };
  return cf::apply_batch_no_wal_at(ctx, index, std::move(batch), cf::vector_vlog_enabled(), resolve, note);
}

std::optional<uint64_t> DbImpl::applied_index(ColumnFamilyId cf) {
  std::lock_guard guard(applied_lock);
  auto it = applied_indexes.find(cf);
  if (it == applied_indexes.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvane::db
