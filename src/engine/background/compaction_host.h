// What the background worker needs of a database to schedule compactions.
// The database implements CompactionHost; the version set's plans, the
// key-value strategy and executor and the graph compaction executors stay
// behind these interfaces, so the scheduling rules (how many plans, which
// pool, when a registered plan is released) live in one place and can be
// tested without a database.
//
// Thread safety: every member may be called from any thread at the same
// time (flush threads, compaction threads, the scan threads).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/format/column_family.h"

namespace quorvane::engine::background {

// A full-range request has neither begin nor end.
struct CompactionRequest {
  ColumnFamilyId cf_id = 0;
  std::optional<std::string> begin;
  std::optional<std::string> end;
};
using CompactionRequestPtr = std::shared_ptr<const CompactionRequest>;

inline CompactionRequestPtr full_range_request(ColumnFamilyId cf) {
  return std::make_shared<const CompactionRequest>(CompactionRequest{cf, std::nullopt, std::nullopt});
}

// One queued compaction, run once on a pool thread. The job itself holds a
// weak reference to the database and does nothing when it is gone.
using CompactionJob = std::function<void()>;

// A plan picked from a column family's current version, not yet registered.
class CompactionPlan {
 public:
  virtual ~CompactionPlan() = default;
  // Registers the plan's input files with the version set; false when an
  // earlier plan holds one of them.
  virtual bool try_register() = 0;
  // Releases a registered plan that will not run, so that its files can be
  // picked again.
  virtual void release() = 0;
};

// The strategy and executor of one key-value column family.
class KvCompaction {
 public:
  virtual ~KvCompaction() = default;
  // The next plan within [begin, end), or null when there is none. Input
  // files of registered plans are never offered again.
  virtual std::unique_ptr<CompactionPlan> pick(const std::optional<std::string>& begin,
                                               const std::optional<std::string>& end) = 0;
  // The job that executes a registered plan and installs its result.
  virtual CompactionJob make_job(std::unique_ptr<CompactionPlan> plan) = 0;
};

// One input file of a graph plan as the routing sees it.
struct GraphInputFile {
  // A graph table file (".gsst"); clear for a key-value table file.
  bool graph_table = false;
  // Set when the file belongs to a shared sub-index with this number.
  std::optional<uint32_t> shared_sub_index;
};

class GraphCompactionPlan : public CompactionPlan {
 public:
  virtual std::vector<GraphInputFile> first_inputs() const = 0;
  virtual std::vector<GraphInputFile> second_inputs() const = 0;
};

// Which registered graph flush configuration a tiered graph job runs with.
struct GraphJobConfig {
  // Absent: the column family's own configuration. Present: the name made by
  // shared_sub_index_name, for a shared sub-index.
  std::optional<std::string> sub_index_name;
  std::optional<uint32_t> sub_index;
};

class CompactionHost {
 public:
  virtual ~CompactionHost() = default;

  virtual bool is_graph_cf(ColumnFamilyId cf) = 0;
  // max_background_compactions of the options in force now.
  virtual uint64_t max_background_compactions() = 0;
  // True when the database's compaction style is Universal, which key-value
  // compaction does not implement.
  virtual bool universal_compaction_style() = 0;
  // The strategy and executor for the request's column family; null when the
  // family has been dropped.
  virtual std::unique_ptr<KvCompaction> kv_compaction(const CompactionRequest& request) = 0;

  // --- graph families ---
  virtual bool has_graph_flush_config(ColumnFamilyId cf) = 0;
  virtual bool has_graph_compaction_settings(ColumnFamilyId cf) = 0;
  // Plans with disjoint inputs; empty when nothing is due.
  virtual std::vector<std::unique_ptr<GraphCompactionPlan>> pick_graph(ColumnFamilyId cf) = 0;
  virtual std::optional<std::string> graph_group_name(ColumnFamilyId cf) = 0;
  virtual bool has_sub_index_flush_config(const std::string& name) = 0;
  // The tiered job for a registered plan with the chosen configuration (the
  // host picks the partitioned or the disk-resident executor by it).
  virtual CompactionJob make_graph_job(ColumnFamilyId cf, std::unique_ptr<GraphCompactionPlan> plan,
                                       const GraphJobConfig& config) = 0;

  // --- compaction scan ---
  struct Level0 {
    uint64_t files = 0;
    uint64_t bytes = 0;
  };
  // Column families of the current table, in table order.
  virtual std::vector<ColumnFamilyId> scan_cf_ids() = 0;
  // The family's level-0 totals; none when it has been dropped.
  virtual std::optional<Level0> level0(ColumnFamilyId cf) = 0;
  virtual uint64_t level0_file_num_compaction_trigger() = 0;
  virtual uint64_t level0_stop_writes_trigger() = 0;
  // The graph picker's dry run: whether it would pick anything now.
  virtual bool graph_picker_would_pick(ColumnFamilyId cf) = 0;
  virtual void note_frozen_l0(ColumnFamilyId cf, uint64_t l0_files, uint64_t stop, bool picker_would_pick,
                              const std::string& reason) = 0;
  virtual void clear_frozen_l0(ColumnFamilyId cf) = 0;
};

// The key under which the flush configuration of a shared sub-index is
// registered: the group name, U+001F, the number in decimal.
std::string shared_sub_index_name(std::string_view group, uint32_t sub_index);

}  // namespace quorvane::engine::background
