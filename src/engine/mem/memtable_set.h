// MemTableSet: per column family of one database, the active memtable that
// receives writes, the frozen memtables waiting for a flush and the memtables
// being flushed.
//
// Publication: every change (under cf_lock) builds new CfMemTables entries
// and swaps a new immutable copy of the whole table into `published`.
// Readers and writers load that copy atomically and never lock; a writer
// applying a batch keeps the copy it loaded, so a memtable frozen meanwhile
// may still receive the tail of that batch.
//
// Lifecycle of a memtable: active -> frozen (freeze_active) -> flushing
// (pick_flush_candidate) -> gone (finish_flush); freeze_and_pick goes from
// active to flushing directly. A memtable that left the set lives on while
// someone holds it.
//
// Errors: UnknownColumnFamily ("Unknown column family id: {}" for freezes and
// apply, "Unknown CF id: {}" for finish_flush).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/batch/write_batch.h"
#include "engine/format/column_family.h"
#include "engine/format/db_error.h"
#include "engine/mem/memtable.h"
#include "engine/mem/read_mostly_ptr.h"

namespace quorvane::engine::mem {

struct CfMemTables {
  std::deque<MemTablePtr> frozen;    // oldest at the front
  std::vector<MemTablePtr> flushing;  // in hand-over order
  MemTablePtr active;
};

using CfMemTablesPtr = std::shared_ptr<const CfMemTables>;
using CfTable = std::unordered_map<ColumnFamilyId, CfMemTablesPtr>;
using CfTablePtr = std::shared_ptr<const CfTable>;

// (origin, position): the shard id and Raft log index of an applied batch.
using LogStamp = std::pair<uint64_t, uint64_t>;

class MemTableSet {
 public:
  MemTableSet(uint64_t start_sequence, std::span<const ColumnFamilyId> cf_ids, uint64_t log_number);
  MemTableSet(const MemTableSet&) = delete;
  MemTableSet& operator=(const MemTableSet&) = delete;

  // The published copy; lock-free.
  CfTablePtr published() const { return table.load(std::memory_order_acquire); }
  CfMemTablesPtr cf_memtables(ColumnFamilyId id) const;

  void insert_cf(ColumnFamilyId id, uint64_t sequence);
  void remove_cf(ColumnFamilyId id);
  [[nodiscard]] DbResult<MemTablePtr> freeze_active(ColumnFamilyId id, uint64_t new_sequence, uint64_t log_number);
  [[nodiscard]] DbResult<MemTablePtr> freeze_and_pick(ColumnFamilyId id, uint64_t new_sequence,
                                                      uint64_t log_number);
  MemTablePtr pick_flush_candidate(ColumnFamilyId id);
  [[nodiscard]] DbResult<void> finish_flush(ColumnFamilyId id, const MemTablePtr& flushed);
  uint64_t min_log_in_use(std::span<const MemTablePtr> exclude) const;
  // Smallest log number still needed by unflushed data, as of the last
  // publication; 0 when no memtable holds data.
  uint64_t min_log_number() const { return min_log.load(std::memory_order_acquire); }

  uint64_t frozen_count(ColumnFamilyId id) const;
  uint64_t total_memory() const;
  std::optional<std::pair<ColumnFamilyId, uint64_t>> largest_active() const;

  std::vector<ColumnFamilyId> graph_cfs_due_for_flush(std::span<const ColumnFamilyId> graph_ids,
                                                      uint64_t min_bytes, std::chrono::nanoseconds max_delay);
  void forget_graph_timer(ColumnFamilyId id);

  void note_applied(ColumnFamilyId id, uint64_t index);
  uint64_t last_applied(ColumnFamilyId id) const;
  uint64_t log_number_for(ColumnFamilyId id, uint64_t log_number) const;

  // The newest entry of key visible at read_sequence over all memtables of
  // the family: Put -> value; Merge/PutWithTTL -> bytes after the 8-byte
  // prefix (whole when shorter), none when expired; Delete, nothing or an
  // absent family -> none. Merge operands are not combined.
  std::optional<std::string> get(ColumnFamilyId id, uint64_t read_sequence, std::string_view key) const;

  // General apply of a batch under sequences first, first + 1, ...; records
  // the stamp on the active memtable of every family touched when its origin
  // is not 0.
  [[nodiscard]] DbResult<void> apply_batch(uint64_t first_sequence, const batch::WriteBatch& b,
                                           std::optional<LogStamp> stamp = std::nullopt);

 private:
  void publish_locked();
  DbResult<MemTablePtr> freeze_locked(ColumnFamilyId id, uint64_t new_sequence, uint64_t log_number, bool pick);
  uint64_t applied_or_zero(ColumnFamilyId id) const;

  mutable std::mutex cf_lock;
  std::unordered_map<ColumnFamilyId, CfMemTablesPtr> cf_tables;
  ReadMostlyPtr<const CfTable> table;
  std::atomic<uint64_t> min_log{0};
  std::mutex graph_timer_lock;
  std::unordered_map<ColumnFamilyId, std::chrono::steady_clock::time_point> graph_first_seen;
  mutable std::mutex applied_lock;
  std::unordered_map<ColumnFamilyId, uint64_t> applied;
};

// --- Applying batches (the caller made room, logged the batch, resolved
// conditions and reserved the sequence block). ---

// Every family the batch names has memtables in the published table, else
// UnknownColumnFamily: a batch that passes cannot fail apply_batch_to with
// that table, so writers check it before they log the batch.
[[nodiscard]] DbResult<void> check_batch_families(const CfTable& published, const batch::WriteBatch& b);
// MemTableSet::apply_batch into the memtables of a table loaded earlier.
[[nodiscard]] DbResult<void> apply_batch_to(MemTableSet& set, const CfTable& published, uint64_t first_sequence,
                                            const batch::WriteBatch& b, std::optional<LogStamp> stamp = std::nullopt);
// One family, no stamp. Unknown family: UnknownColumnFamily.
[[nodiscard]] DbResult<void> apply_single_cf_batch(MemTableSet& set, const CfTable& published, ColumnFamilyId id,
                                                   uint64_t first_sequence, const batch::WriteBatch& b);
// One family, stamp recorded when its origin is not 0.
[[nodiscard]] DbResult<void> apply_cf_batch_noting(MemTableSet& set, const CfTable& published, ColumnFamilyId id,
                                                   uint64_t first_sequence, const batch::WriteBatch& b,
                                                   std::optional<LogStamp> stamp);
// Inserts every entry into the family's active memtable whatever id the
// entry carries; charges the sum once and adds the batch count. A
// conditional entry is a broken invariant.
void apply_to_cf_memtables(const CfMemTables& cf, uint64_t first_sequence, const batch::WriteBatch& b);
// kind: 1 Delete, 2 Merge (prefix = expire_at), else Put or PutWithTTL.
[[nodiscard]] DbResult<void> insert_entry(const CfTable& published, ColumnFamilyId id, uint64_t sequence,
                                          std::string_view key, std::string_view value, uint64_t expire_at,
                                          uint8_t kind);
[[nodiscard]] DbResult<void> insert_put(const CfTable& published, ColumnFamilyId id, uint64_t sequence,
                                        std::string_view key, std::string_view value, uint64_t expire_at);
[[nodiscard]] DbResult<void> insert_plain(const CfTable& published, ColumnFamilyId id, uint64_t sequence,
                                          std::string_view key, std::string_view value, ValueType type);

// Visits the memtables of a family newest first, the active one first and
// the waiting ones by creation sequence (frozen and flushing memtables are
// not kept in age order: a manual flush and a write-triggered freeze may
// hand them over in either order). Waiting memtables created below
// flushed_below are left out: the version a read loaded after the memtables
// holds their rows already. Stops when f returns false.
template <typename F>
void for_each_memtable_newest_first(const CfMemTables& cf, uint64_t flushed_below, F&& f) {
  if (!f(cf.active)) return;
  // Selection by (creation sequence, position): a handful of memtables, and
  // no allocation on the read path.
  const size_t frozen = cf.frozen.size();
  const size_t total = frozen + cf.flushing.size();
  auto at = [&](size_t i) -> const MemTablePtr& { return i < frozen ? cf.frozen[i] : cf.flushing[i - frozen]; };
  auto before = [&](size_t a, size_t b) {
    const uint64_t sa = at(a)->creation_sequence();
    const uint64_t sb = at(b)->creation_sequence();
    return sa != sb ? sa < sb : a < b;
  };
  std::optional<size_t> last;
  while (true) {
    std::optional<size_t> best;
    for (size_t i = 0; i < total; ++i) {
      if (at(i)->creation_sequence() < flushed_below) continue;
      if (last && !before(i, *last)) continue;
      if (!best || before(*best, i)) best = i;
    }
    if (!best) return;
    last = best;
    if (!f(at(*best))) return;
  }
}

// Visits the versions of key visible at read_sequence, newest first over the
// memtables for_each_memtable_newest_first visits. Stops when push returns
// true (the key is settled).
void collect_versions(const CfMemTables& cf, std::string_view key, uint64_t read_sequence,
                      const std::function<bool(const SearchKey&, std::string_view)>& push,
                      uint64_t flushed_below = 0);

// Distinct user keys starting with prefix that have an entry of any type in
// the family's memtables; empty for an absent family.
std::unordered_set<std::string> memtable_prefix_keys(const MemTableSet& set, ColumnFamilyId id,
                                                     std::string_view prefix);

}  // namespace quorvane::engine::mem
