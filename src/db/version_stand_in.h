// The database's sequence counters, column-family registry and snapshot list.
//
// This holds, in memory only, what the version set will own once table files
// and the MANIFEST are tracked: the two sequence counters every write uses
// and the table of column-family records that readers load without locking.
//
// Sequence counters:
//   allocated_sequence  the last number handed out; writers take n numbers
//                       with one fetch-and-add of n (old + 1 .. old + n).
//   last_sequence       the last number visible to readers; raised with an
//                       atomic maximum after a write's inserts, never lowered.
//
// Thread safety: all members may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_types.h"
#include "engine/mem/read_mostly_ptr.h"

namespace quorvane::db {

class VersionSetStandIn {
 public:
  VersionSetStandIn();

  std::atomic<uint64_t> allocated_sequence{0};
  std::atomic<uint64_t> last_sequence{0};

  // Raises last_sequence to at least seq.
  void publish_sequence(uint64_t seq);
  // One fresh sequence number, published at once (used by memtable switches).
  uint64_t take_and_publish_one();

  CfRecordTablePtr cf_table() const { return table.load(std::memory_order_acquire); }
  ColumnFamilyPtr cf_by_id(ColumnFamilyId id) const;
  std::optional<ColumnFamilyId> id_by_name(std::string_view name) const;
  std::vector<ColumnFamilyPtr> column_families() const;
  bool is_graph_cf(ColumnFamilyId id) const;

  // Next id of the node-local band 0..255, counting up; above every id seen
  // once the band is used up.
  ColumnFamilyId allocate_node_local_cf_id();
  // ColumnFamilyExists("ColumnFamilyId {} already exists") for a taken id.
  [[nodiscard]] DbResult<void> insert_cf(ColumnFamilyPtr record);
  // UnknownColumnFamily("ColumnFamilyId {} not found").
  [[nodiscard]] DbResult<ColumnFamilyPtr> remove_cf(ColumnFamilyId id);

 private:
  void publish_locked();

  mutable std::mutex lock;
  std::map<ColumnFamilyId, ColumnFamilyPtr> cfs;
  ColumnFamilyId next_local_id = 0;
  ColumnFamilyId max_seen_id = 0;
  engine::mem::ReadMostlyPtr<const CfRecordTable> table;
};

// Pinned sequences: count per sequence under a mutex.
class SnapshotList {
 public:
  void acquire(uint64_t seq);
  void release(uint64_t seq);
  // Smallest pinned sequence, or the largest u64 when none.
  uint64_t oldest() const;

 private:
  mutable std::mutex lock;
  std::map<uint64_t, uint64_t> pinned;
};

}  // namespace quorvane::db
