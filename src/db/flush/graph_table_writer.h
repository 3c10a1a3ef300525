// GraphTableWriter: the writers of graph table files ("gsst"), format
// versions 1 and 2. The graph flush hands each index group's rows to one of
// them; what the file holds is the writer's business.
//
// Contract of both calls: write one complete graph table through `out` (a
// buffered writer over the table's temporary file) and hand the writer back;
// the flush then flushes it and completes the file (sync, rename, directory
// sync). On failure return the DbError; the flush deletes the temporary file.
//
// Thread safety: implementations must allow concurrent calls for different
// files (graph flushes of different families run at the same time).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/flush/graph_registry.h"
#include "engine/format/db_error.h"
#include "util/fs.h"

namespace quorvane::db::flush {

using engine::DbResult;

// Role-bucket number -> (payload, value) pairs of that bucket in arrival order.
using RoleBuckets = std::map<uint8_t, std::vector<std::pair<std::string, std::string>>>;

class GraphTableWriter {
 public:
  virtual ~GraphTableWriter() = default;
  // deleted_node_ids: ascending, no repeats. covered_index: the replicated-log
  // index the flushed rows cover.
  [[nodiscard]] virtual DbResult<std::unique_ptr<util::WritableFile>> write_v1(
      std::unique_ptr<util::WritableFile> out, const GraphFlushConfig& config, const RoleBuckets& buckets,
      std::span<const uint64_t> deleted_node_ids, uint64_t covered_index) = 0;
  [[nodiscard]] virtual DbResult<std::unique_ptr<util::WritableFile>> write_v2(
      std::unique_ptr<util::WritableFile> out, const GraphFlushConfig& config, const RoleBuckets& buckets,
      std::span<const uint64_t> deleted_node_ids, uint64_t covered_index) = 0;
};

using GraphTableWriterPtr = std::shared_ptr<GraphTableWriter>;

}  // namespace quorvane::db::flush
