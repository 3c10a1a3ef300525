// Types shared by the database interface and its implementations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/format/column_family.h"
#include "engine/format/db_error.h"

namespace quorvane::db {

using engine::ColumnFamilyId;
using engine::ColumnFamilyType;
using engine::DbError;
using engine::DbErrorKind;
using engine::DbResult;

// "System", "User", "Graph".
std::string_view column_family_type_name(ColumnFamilyType type);

// Per-column-family merge operator. Operands are passed newest first.
// Returning nothing means the merge failed.
//
// full_merge folds operands onto a base value; the base is absent when the
// key has no value below its operands (never written, or deleted). Reads and
// compactions call it with a base only and fold base-less operands with
// partial_merge; the graph flush resolves adjacency rows with full_merge and
// an absent base.
class MergeOperator {
 public:
  virtual ~MergeOperator() = default;
  virtual std::optional<std::string> full_merge(std::string_view key, std::optional<std::string_view> base,
                                                const std::vector<std::string>& operands) const = 0;
  virtual std::optional<std::string> partial_merge(std::string_view key, std::string_view newer,
                                                   std::string_view older) const = 0;
};
using MergeOperatorPtr = std::shared_ptr<const MergeOperator>;

// The shared per-column-family record.
//
// level0_files stands in for the column family's current version until the
// version set tracks table files: the number of level-0 table files, read by
// the write path's room checks.
struct ColumnFamily {
  std::string name;
  ColumnFamilyId id = 0;
  ColumnFamilyType cf_type = ColumnFamilyType::User;
  MergeOperatorPtr merge_operator;
  std::optional<std::string> graph_group;
  std::atomic<uint64_t> level0_files{0};

  uint64_t level0_file_count() const { return level0_files.load(std::memory_order_acquire); }
};
using ColumnFamilyPtr = std::shared_ptr<ColumnFamily>;
using CfRecordTable = std::unordered_map<ColumnFamilyId, ColumnFamilyPtr>;
using CfRecordTablePtr = std::shared_ptr<const CfRecordTable>;

struct ConditionalWriteOutcome {
  std::optional<std::string> prev_value;
  uint64_t seq = 0;
  bool prev_found = false;
  bool operator==(const ConditionalWriteOutcome&) const = default;
};

// The result of applying a replicated or replayed batch.
struct ApplyAck {
  enum class Kind : uint8_t { Plain, Conditional, ConditionFailed };
  Kind kind = Kind::Plain;
  std::optional<std::string> prev_value;
  uint64_t seq = 0;  // Conditional: first sequence of the batch
  bool prev_found = false;
  uint64_t prev_seq = 0;  // ConditionFailed
};

// Outcome of get_from_memtables.
struct MemtableLookup {
  enum class Kind : uint8_t { Found, Deleted, NotInMemtables };
  Kind kind = Kind::NotInMemtables;
  std::string value;
};

// An iterator over the live rows of a column family at one sequence, in key
// order. Not thread safe; holds what it needs to stay valid on its own.
class DbIterator {
 public:
  virtual ~DbIterator() = default;
  virtual bool valid() const = 0;
  virtual void seek_to_first() = 0;
  // First row whose key is >= target.
  virtual void seek(std::string_view target) = 0;
  virtual void next() = 0;
  virtual std::string_view key() const = 0;
  virtual std::string_view value() const = 0;
  // The first error met while reading (an unreadable or damaged table
  // block). Once it is set the iterator is not valid and stays so; a reader
  // that finds valid() false checks status() before taking it as the end.
  [[nodiscard]] virtual DbResult<void> status() const { return {}; }
};

// Arguments of delete_range (the local database ignores them).
struct DeleteRangeRequest {
  ColumnFamilyId cf_id = 0;
  std::string begin;
  std::string end;
};

enum class GraphTableVersion : uint8_t { V1 = 1, V2 = 2 };
enum class GraphMetric : uint8_t { L2 = 0, Cosine = 1, InnerProduct = 2 };
enum class GraphBackend : uint8_t { DiskResident = 0, Partitioned = 1 };

// The settings a graph engine registers for one index group of a graph
// family (register_graph_flush_config). The graph flush reads dim, m_max0
// and the table writer version; the graph table writers and the graph
// compaction get the whole record.
struct GraphFlushConfig {
  uint64_t edge_segment_duration = 0;
  uint32_t dim = 0;
  uint32_t nlist = 0;
  // Version-2 posting code length for quantizer kinds none and product, and
  // the default product-quantizer sub-quantizer count.
  uint32_t pq_num_sub = 0;
  uint16_t m_max0 = 0;
  GraphMetric metric = GraphMetric::L2;
  GraphBackend backend = GraphBackend::DiskResident;
  GraphTableVersion version = GraphTableVersion::V1;
  // Codebook generation recorded in version-2 tables.
  uint64_t codebook_gen = 1;
  // The configuration word carried unchanged into version-2 tables.
  uint32_t config_word = 0;
  // Whether version-1 tables may carry quantizer codes.
  bool hot_codes = true;
  bool operator==(const GraphFlushConfig&) const = default;
};

// The graph table compaction settings of the database options that graph
// compactions read.
struct GraphCompactionSettings {
  uint64_t graph_sst_file_num_compaction_trigger = 8;
  double graph_sst_tombstone_ratio_compaction_trigger = 0.2;
  uint64_t graph_sst_max_compaction_inputs = 16;
  uint64_t graph_sst_small_file_bytes = 262144;
  uint64_t graph_sst_small_file_num_trigger = 4;
  uint64_t graph_sst_l0_min_merge = 2;
};

// Called before a piggyback graph flush; returns a token handed to the
// after-hook.
using GraphBeforeFlushHook = std::function<uint64_t(ColumnFamilyId)>;
// Called with the token once the piggyback flush succeeded.
using GraphAfterFlushHook = std::function<void(ColumnFamilyId, uint64_t token)>;

using KvVisitor = std::function<void(std::string_view key, std::string_view value)>;

}  // namespace quorvane::db
