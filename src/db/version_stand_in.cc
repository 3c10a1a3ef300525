#include "db/version_stand_in.h"

#include <limits>

#include <fmt/format.h>

#include "util/log.h"

namespace quorvane::db {

std::string_view column_family_type_name(ColumnFamilyType type) {
  switch (type) {
    case ColumnFamilyType::System:
      return "System";
    case ColumnFamilyType::User:
      return "User";
    case ColumnFamilyType::Graph:
      return "Graph";
  }
  return "User";
}

VersionSetStandIn::VersionSetStandIn() { table.store(std::make_shared<const CfRecordTable>()); }

void VersionSetStandIn::publish_sequence(uint64_t seq) {
  uint64_t cur = last_sequence.load(std::memory_order_relaxed);
  while (cur < seq && !last_sequence.compare_exchange_weak(cur, seq, std::memory_order_release)) {
  }
}

uint64_t VersionSetStandIn::take_and_publish_one() {
  const uint64_t seq = allocated_sequence.fetch_add(1) + 1;
  publish_sequence(seq);
  return seq;
}

ColumnFamilyPtr VersionSetStandIn::cf_by_id(ColumnFamilyId id) const {
  auto t = cf_table();
  auto it = t->find(id);
  return it == t->end() ? nullptr : it->second;
}

std::optional<ColumnFamilyId> VersionSetStandIn::id_by_name(std::string_view name) const {
  const CfRecordTablePtr t = cf_table();  // kept alive for the loop
  for (const auto& [id, cf] : *t) {
    if (cf->name == name) return id;
  }
  return std::nullopt;
}

std::vector<ColumnFamilyPtr> VersionSetStandIn::column_families() const {
  std::lock_guard guard(lock);
  std::vector<ColumnFamilyPtr> out;
  for (const auto& [id, cf] : cfs) out.push_back(cf);
  return out;
}

bool VersionSetStandIn::is_graph_cf(ColumnFamilyId id) const {
  std::lock_guard guard(lock);
  auto it = cfs.find(id);
  return it != cfs.end() && it->second->graph_group.has_value();
}

ColumnFamilyId VersionSetStandIn::allocate_node_local_cf_id() {
  std::lock_guard guard(lock);
  while (next_local_id < 256 && cfs.contains(next_local_id)) ++next_local_id;
  if (next_local_id < 256) return next_local_id++;
  const ColumnFamilyId id = max_seen_id + 1;
  max_seen_id = id;
  QV_LOG_WARN("quorvane::engine::version::version_set",
              "[VersionSet] node-local CF id band (<{}) is full; allocating {} outside it — this id may collide "
              "with a metadata-registered CF",
              256, id);
  return id;
}

DbResult<void> VersionSetStandIn::insert_cf(ColumnFamilyPtr record) {
  std::lock_guard guard(lock);
  if (cfs.contains(record->id)) {
    return std::unexpected(
        DbError::column_family_exists(fmt::format("ColumnFamilyId {} already exists", record->id)));
  }
  max_seen_id = std::max(max_seen_id, record->id);
  cfs.emplace(record->id, std::move(record));
  publish_locked();
  return {};
}

DbResult<ColumnFamilyPtr> VersionSetStandIn::remove_cf(ColumnFamilyId id) {
  std::lock_guard guard(lock);
  auto it = cfs.find(id);
  if (it == cfs.end()) {
    return std::unexpected(DbError::unknown_column_family(fmt::format("ColumnFamilyId {} not found", id)));
  }
  ColumnFamilyPtr out = std::move(it->second);
  cfs.erase(it);
  publish_locked();
  return out;
}

void VersionSetStandIn::publish_locked() {
  table.store(std::make_shared<const CfRecordTable>(cfs.begin(), cfs.end()), std::memory_order_release);
}

void SnapshotList::acquire(uint64_t seq) {
  std::lock_guard guard(lock);
  pinned[seq] += 1;
}

void SnapshotList::release(uint64_t seq) {
  std::lock_guard guard(lock);
  auto it = pinned.find(seq);
  if (it == pinned.end()) return;
  if (--it->second == 0) pinned.erase(it);
}

uint64_t SnapshotList::oldest() const {
  std::lock_guard guard(lock);
  return pinned.empty() ? std::numeric_limits<uint64_t>::max() : pinned.begin()->first;
}

}  // namespace quorvane::db
