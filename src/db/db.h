// Db: the one interface through which every layer above the storage engine
// reads and writes the key-value store. 43 operations, in this order.
//
// Implementations: DbImpl (the local database) and the replicated shard's
// facade. Held as std::shared_ptr<Db>; every operation may be called from
// any thread at the same time.
//
// Blocking: write, conditional_write and the single-key writes block the
// calling thread (group commit, write stalls); asynchronous callers run them
// on the runtime's pool for blocking work.
//
// Errors: DbError. Reads and merge on an absent column family give
// UnknownColumnFamily (the id in decimal); writes that reach the memtables
// without that lookup report InvalidArgument.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/db_types.h"
#include "engine/batch/write_batch.h"
#include "engine/mem/memtable.h"
#include "engine/sst/file_metadata.h"

namespace quorvane::db {

using engine::batch::WriteBatch;

// The exact texts of the two operations no implementation supports.
inline constexpr std::string_view kDeleteRangeUnsupported =
    "delete_range is not implemented: range deletion semantics are unsupported";
DbError compact_range_unsupported(ColumnFamilyId cf, uint64_t level, std::optional<std::string_view> begin,
                                  std::optional<std::string_view> end);

class Db {
 public:
  virtual ~Db() = default;

  // --- column families ---
  [[nodiscard]] virtual DbResult<ColumnFamilyPtr> create_column_family_default(std::string_view name,
                                                                               MergeOperatorPtr merge) = 0;
  [[nodiscard]] virtual DbResult<ColumnFamilyId> create_column_family_with_id(ColumnFamilyId id,
                                                                              std::string_view name,
                                                                              MergeOperatorPtr merge,
                                                                              ColumnFamilyType type) = 0;
  [[nodiscard]] virtual DbResult<ColumnFamilyPtr> create_column_family(std::string_view name, MergeOperatorPtr merge,
                                                                       ColumnFamilyType type) = 0;
  [[nodiscard]] virtual DbResult<void> drop_column_family(ColumnFamilyId cf) = 0;
  virtual std::optional<ColumnFamilyId> column_family_id(std::string_view name) = 0;

  // --- writes ---
  [[nodiscard]] virtual DbResult<void> put(ColumnFamilyId cf, std::string_view key, std::string_view value) = 0;
  [[nodiscard]] virtual DbResult<void> put_with_ttl(ColumnFamilyId cf, std::string_view key, std::string_view value,
                                                    uint64_t expire_at) = 0;
  // The `delete` operation (a C++ keyword).
  [[nodiscard]] virtual DbResult<void> del(ColumnFamilyId cf, std::string_view key) = 0;
  [[nodiscard]] virtual DbResult<void> delete_range(const DeleteRangeRequest& request) = 0;
  [[nodiscard]] virtual DbResult<void> write(WriteBatch batch) = 0;
  // The database a facade forwards to; none for the local database.
  virtual std::shared_ptr<Db> inner_handle() = 0;
  [[nodiscard]] virtual DbResult<ConditionalWriteOutcome> conditional_write(WriteBatch batch) = 0;

  // --- reads ---
  // (value as of the key's newest sequence, that sequence or 0).
  [[nodiscard]] virtual DbResult<std::pair<std::optional<std::string>, uint64_t>> get_with_seq(
      ColumnFamilyId cf, std::string_view key) = 0;
  [[nodiscard]] virtual DbResult<void> merge(ColumnFamilyId cf, std::string_view key, std::string_view operand) = 0;
  [[nodiscard]] virtual DbResult<std::optional<std::string>> get(ColumnFamilyId cf, std::string_view key) = 0;
  [[nodiscard]] virtual DbResult<std::optional<std::string>> get_at_seq(ColumnFamilyId cf, std::string_view key,
                                                                        uint64_t sequence) = 0;
  [[nodiscard]] virtual DbResult<std::vector<std::optional<std::string>>> multi_get(
      ColumnFamilyId cf, std::span<const std::string> keys) = 0;
  [[nodiscard]] virtual DbResult<std::unique_ptr<DbIterator>> new_iterator(ColumnFamilyId cf,
                                                                           std::optional<uint64_t> snapshot) = 0;
  virtual std::unordered_set<std::string> memtable_prefix_keys(ColumnFamilyId cf, std::string_view prefix) = 0;
  virtual MemtableLookup get_from_memtables(ColumnFamilyId cf, std::string_view key) = 0;
  virtual std::optional<uint64_t> memtable_latest_seq(ColumnFamilyId cf, std::string_view key) = 0;
  [[nodiscard]] virtual DbResult<std::optional<uint64_t>> sst_latest_seq(ColumnFamilyId cf, std::string_view key) = 0;
  virtual uint64_t latest_sequence() = 0;

  // --- maintenance ---
  [[nodiscard]] virtual DbResult<void> flush(ColumnFamilyId cf) = 0;
  [[nodiscard]] virtual DbResult<void> compact_range(ColumnFamilyId cf, uint64_t level,
                                                     std::optional<std::string_view> begin,
                                                     std::optional<std::string_view> end) = 0;
  virtual uint64_t snapshot() = 0;
  virtual void release_snapshot(uint64_t sequence) = 0;
  virtual uint64_t oldest_snapshot() = 0;
  [[nodiscard]] virtual DbResult<void> flush_memtable(const engine::mem::MemTablePtr& memtable) = 0;
  virtual CfRecordTablePtr cf_table_snapshot() = 0;

  // --- graph column families ---
  [[nodiscard]] virtual DbResult<std::vector<std::string>> graph_sst_paths(ColumnFamilyId cf) = 0;
  [[nodiscard]] virtual DbResult<std::vector<std::pair<std::string, engine::sst::FileMetaDataPtr>>>
  graph_sst_file_list(ColumnFamilyId cf) = 0;
  [[nodiscard]] virtual DbResult<std::unordered_set<uint64_t>> graph_tombstones(ColumnFamilyId cf) = 0;
  [[nodiscard]] virtual DbResult<std::optional<std::string>> vlog_get(ColumnFamilyId cf,
                                                                      std::optional<uint32_t> partition,
                                                                      std::string_view pointer) = 0;
  [[nodiscard]] virtual DbResult<std::unordered_set<uint64_t>> graph_tombstones_for_partition(
      ColumnFamilyId cf, std::optional<uint32_t> partition) = 0;
  [[nodiscard]] virtual DbResult<std::optional<std::string>> graph_kv_point_get(ColumnFamilyId cf,
                                                                                std::string_view key) = 0;
  [[nodiscard]] virtual DbResult<std::vector<std::optional<std::string>>> graph_kv_multi_get(
      ColumnFamilyId cf, std::span<const std::string> keys) = 0;
  [[nodiscard]] virtual DbResult<std::vector<std::pair<std::string, std::string>>> graph_kv_scan_sorted(
      ColumnFamilyId cf, std::string_view prefix) = 0;
  [[nodiscard]] virtual DbResult<void> graph_kv_scan(ColumnFamilyId cf, std::string_view prefix,
                                                     const KvVisitor& visitor) = 0;
  [[nodiscard]] virtual DbResult<void> graph_kv_scan_all(ColumnFamilyId cf, const KvVisitor& visitor) = 0;
  virtual void register_graph_flush_config(std::string_view group, GraphFlushConfig config) = 0;
  virtual void register_graph_hooks(std::string_view group, GraphBeforeFlushHook before,
                                    GraphAfterFlushHook after) = 0;

  [[nodiscard]] virtual DbResult<void> close() = 0;
};

}  // namespace quorvane::db
