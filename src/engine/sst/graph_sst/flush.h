// Graph flush: turns the index rows of one graph sub-index, collected from
// frozen memtables by the database's graph flush, into one graph table file.
//
// Version 1 (disk-resident index): role-1 adjacency rows become the hot
// zone's neighbour lists (at most 255 ids, the smallest kept), role-3 code
// rows the nodes' codes when every node has a valid one; the quantizer blobs
// go into the cold zone as sentinel blocks. Version 2 (clustered index):
// role-1 posting rows become the ivf zone, role-3 codebook rows the codebook
// zone. Both add the deleted node ids as tombstones and the covered log
// index. Rows come one per key (the database's collector keeps the newest
// version); where a key still repeats, the later row counts.
//
// The functions only transform their inputs into the sink; creating,
// completing or deleting the file is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "db/db_types.h"
#include "db/flush/graph_table_writer.h"
#include "engine/sst/graph_sst/writer.h"

namespace quorvane::engine::sst::graph_sst {

using RoleBuckets = db::flush::RoleBuckets;

DbResult<Sink> graph_sst_flush_v1(Sink sink, const db::GraphFlushConfig& config, const RoleBuckets& rows,
                                  std::span<const uint64_t> tombstones, uint64_t covered_raft_index);
DbResult<Sink> graph_sst_flush_v2(Sink sink, const db::GraphFlushConfig& config, const RoleBuckets& rows,
                                  std::span<const uint64_t> tombstones, uint64_t covered_raft_index);

// The database's writer of graph table files (install it with
// DbImpl::install_graph_table_writer).
class GraphSstTableWriter final : public db::flush::GraphTableWriter {
 public:
  DbResult<Sink> write_v1(Sink out, const db::GraphFlushConfig& config, const RoleBuckets& buckets,
                          std::span<const uint64_t> deleted_node_ids, uint64_t covered_index) override {
    return graph_sst_flush_v1(std::move(out), config, buckets, deleted_node_ids, covered_index);
  }
  DbResult<Sink> write_v2(Sink out, const db::GraphFlushConfig& config, const RoleBuckets& buckets,
                          std::span<const uint64_t> deleted_node_ids, uint64_t covered_index) override {
    return graph_sst_flush_v2(std::move(out), config, buckets, deleted_node_ids, covered_index);
  }
};

// Partition names: base, byte 0x1E, "part", a decimal u32 (optional "+").
std::optional<std::pair<std::string, uint32_t>> split_partition_suffix(std::string_view name);
// The logical group of a partition name or of a vector-index graph name
// ("[scope 0x1F]vecidx__<index>" -> "[scope 0x1F]vecidx"); none otherwise.
std::optional<std::string> strip_partition_suffix(std::string_view name);

}  // namespace quorvane::engine::sst::graph_sst
