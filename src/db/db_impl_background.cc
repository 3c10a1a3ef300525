// The database's side of the background flush command and the small
// accessors around the column-family table that background work and the
// data node's statistics use.
#include <set>
#include <vector>

#include "db/db_impl.h"

namespace quorvane::db {

DbResult<void> DbImpl::run_flush_job(const std::deque<engine::mem::MemTablePtr>& memtables) {
  if (!flusher) return {};
  DbResult<void> st;
  {
    std::set<ColumnFamilyId> families;
    for (const auto& m : memtables) families.insert(m->cf_id());
    auto held = flush_locks.lock(families);
    const std::vector<engine::mem::MemTablePtr> batch(memtables.begin(), memtables.end());
    st = flusher->run_flush_job(batch);
  }
  after_table_change();
  return st;
}

std::optional<std::string> DbImpl::cf_dir_name(ColumnFamilyId cf) const {
  if (!vset) return std::nullopt;
  return cf::cf_dir_name(vset->find_column_family(cf).get());
}

}  // namespace quorvane::db
