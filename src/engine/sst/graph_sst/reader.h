// Readers of graph table files. Opening decodes the footer and the index
// zone once (GraphSstIndex / GraphSstIndexV2, which own the file); each zone
// read then checks the zone's bounds, reads it whole and decodes it. Every
// allocation is bounded by the file's real length or the bytes read, never by
// a count taken from the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/format/db_error.h"
#include "engine/sst/graph_sst/format.h"
#include "engine/sst/graph_sst/zones.h"
#include "util/fs.h"

namespace quorvane::engine::sst::graph_sst {

using FilePtr = std::shared_ptr<const util::RandomAccessFile>;

struct GraphSstIndex {
  std::vector<NodeDirEntry> directory;
  std::vector<TimeRangeEntry> time_ranges;
  BloomFilter bloom;
  std::vector<uint64_t> tombstones;
  FilePtr file;
  GraphSstFooter footer;
  uint64_t file_len = 0;

  size_t code_len() const { return footer.has(flags_v1::kHasCodes) ? footer.code_len : 0; }
};

struct GraphSstIndexV2 {
  // None when the file carries no filter: every lookup then answers "maybe".
  std::optional<BloomFilter> bloom;
  std::vector<TimeRangeEntry> time_ranges;
  std::vector<uint32_t> cluster_sizes;
  std::vector<uint64_t> tombstones;
  FilePtr file;
  GraphSstFooterV2 footer;
  uint64_t file_len = 0;

  bool may_contain(uint64_t id) const { return !bloom || bloom->may_contain(id); }
};

namespace GraphSst {

DbResult<GraphSstIndex> read_index_zone_v1(FilePtr file, uint64_t file_len);
DbResult<GraphSstIndexV2> read_index_zone_v2(FilePtr file, uint64_t file_len);
// Opens by path (the file's length is taken from the open handle).
DbResult<GraphSstIndex> open_v1(util::FileSystem& fs, const std::string& path);
DbResult<GraphSstIndexV2> open_v2(util::FileSystem& fs, const std::string& path);

inline bool node_bloom_may_contain(const BloomFilter& f, uint64_t key) { return f.may_contain(key); }

DbResult<std::vector<HotEntry>> read_hot_zone(const GraphSstIndex& index);
// One node's HotEntry through the directory: one page read and verified.
DbResult<std::optional<HotEntry>> read_hot_node(const GraphSstIndex& index, uint64_t node_id);
DbResult<std::vector<VectorEntry>> read_warm_zone(const GraphSstIndex& index);
DbResult<std::vector<VectorEntry>> read_warm_zone(const GraphSstIndexV2& index);

// Zones shared by both versions: the footer decides where they are.
template <typename Index>
DbResult<std::vector<NodeEdgeBlock>> read_edge_zone(const Index& index);
template <typename Index>
DbResult<std::vector<NodeEdgeBlock>> read_reverse_edge_zone(const Index& index);
template <typename Index>
DbResult<std::vector<NodePropsBlock>> read_cold_zone(const Index& index);
template <typename Index>
DbResult<std::vector<DictEntry>> read_dict_zone(const Index& index);
template <typename Index>
DbResult<std::vector<LabelRow>> read_node_label_zone(const Index& index);

// (cluster id, entries) of every cluster below `clusters` that has entries.
DbResult<std::vector<std::pair<uint32_t, std::vector<PostingEntry>>>> read_ivf_zone(const GraphSstIndexV2& index,
                                                                                    uint32_t clusters);
// NotFound "no codebook zone in GraphSST v2" when the file has none.
DbResult<CodebookZone> read_codebook_zone(const GraphSstIndexV2& index);

}  // namespace GraphSst

// Reads exactly n bytes at offset (a short read is an I/O error).
DbResult<std::string> read_exact(const util::RandomAccessFile& file, uint64_t offset, uint64_t n);

}  // namespace quorvane::engine::sst::graph_sst
