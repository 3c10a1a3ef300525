// Builders of graph table files: collect a file's contents, then write the
// zones in order and the footer (finish). Version 1 keeps the hot and warm
// pages and the lists of the later zones in memory; version 2 writes its ivf
// and codebook zones at once when asked, before anything finish writes.
//
// A builder lives for one file. After any error it and its sink are dropped
// and the caller deletes the temporary file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/format/db_error.h"
#include "engine/sst/graph_sst/format.h"
#include "engine/sst/graph_sst/zones.h"
#include "util/fs.h"

namespace quorvane::engine::sst::graph_sst {

using Sink = std::unique_ptr<util::WritableFile>;

struct GraphSstWriterParams {
  uint32_t dim = 0;
  uint32_t generation = 0;
  uint16_t m_max0 = 0;
  uint16_t code_size = 0;
  uint8_t quantizer_kind = 0;
  uint8_t metric = 0;
  bool has_codes = false;
};

// Counts bytes handed to the sink; offsets never come from the file system.
class ZoneSink {
 public:
  explicit ZoneSink(Sink sink) : sink_(std::move(sink)) {}
  DbResult<ZoneHandle> write(std::string_view bytes);
  uint64_t offset() const { return offset_; }
  Sink release() { return std::move(sink_); }

 private:
  Sink sink_;
  uint64_t offset_ = 0;
};

// What both versions collect for the zones that finish writes after the
// warm zone, with the adds that are the same in both.
class GraphSstWriterBase {
 public:
  void add_reverse_edge_block(NodeEdgeBlock block) { reverse_.push_back(std::move(block)); }
  void add_dict_entry(uint32_t id, std::string name) { dict_.push_back(DictEntry{id, std::move(name)}); }
  void add_label_row(uint8_t tag, std::string key, std::string value) {
    labels_.push_back(LabelRow{tag, std::move(key), std::move(value)});
  }
  // Kept in the order added, duplicates included.
  void add_tombstone(uint64_t node_id) { tombstones_.push_back(node_id); }
  void set_covered_raft_index(uint64_t index) { covered_raft_index_ = index; }

 protected:
  explicit GraphSstWriterBase(Sink sink) : sink_(std::move(sink)) {}
  void count_edges(const NodeEdgeBlock& block);
  // Cold zone from the props records; offsets[i] = file offset of record i.
  DbResult<ZoneHandle> write_cold_zone(std::vector<uint64_t>* offsets);
  // Dict, reverse-edge (sorted by node id) and node-label zones into the
  // footer; (0, 0) for a zone with nothing.
  template <typename Footer>
  DbResult<void> write_optional_zones(Footer& footer);
  // The index zone: `head` (the directory section, and cluster sizes in
  // version 2), then time ranges, bloom filter and tombstones.
  DbResult<ZoneHandle> write_index_zone(std::string head, std::span<const TimeRangeEntry> ranges,
                                        const BloomFilter& bloom);

  ZoneSink sink_;
  std::vector<NodeEdgeBlock> edges_;
  std::vector<NodeEdgeBlock> reverse_;
  std::vector<std::pair<uint64_t, std::string>> props_;
  std::vector<DictEntry> dict_;
  std::vector<LabelRow> labels_;
  std::vector<uint64_t> tombstones_;
  uint64_t edge_count_ = 0, min_segment_start_ = kAllOnes, covered_raft_index_ = 0;
};

class GraphSstWriter final : public GraphSstWriterBase {
 public:
  GraphSstWriter(Sink sink, GraphSstWriterParams params, uint64_t node_count_hint);

  // Neighbours at most 255; a code of the length the parameters imply (or
  // none). An entry no page can hold is refused.
  DbResult<void> add_hot_entry(uint64_t node_id, std::span<const uint64_t> neighbours,
                               std::optional<std::string_view> code);
  DbResult<void> add_warm_entry(uint64_t node_id, std::span<const float> vector);
  void add_edge_block(NodeEdgeBlock block);
  void add_props_block(uint64_t node_id, std::string bytes);

  // Writes every zone and the 200-byte footer; the sink comes back
  // positioned after the footer.
  DbResult<Sink> finish() &&;

 private:
  struct DirEntry {
    uint64_t node_id = 0;
    std::optional<uint64_t> edge_block, props_block;
    uint32_t hot_page = 0, warm_page = 0;
  };
  DirEntry* find(uint64_t node_id);

  GraphSstWriterParams params_;
  size_t code_len_ = 0;
  HotPageBuilder hot_;
  VectorPageBuilder warm_;
  std::vector<DirEntry> dir_;
  std::unordered_map<uint64_t, size_t> dir_pos_;  // node id -> latest entry
  BloomFilter bloom_;
  uint64_t node_count_ = 0;
};

struct GraphSstWriterV2Params {
  uint64_t codebook_gen = 1;
  uint32_t dim = 0;
  uint32_t config_word = 0;
  uint32_t code_len = 0;
  uint8_t quantizer_kind = 0;
  uint8_t metric = 0;
};

// Code length of a posting for a file's quantizer kind.
uint64_t posting_code_len(uint8_t quantizer_kind, uint32_t dim, uint32_t code_len);

using PostingMap = std::map<uint32_t, std::vector<std::pair<std::string, uint64_t>>>;  // cluster -> (code, id)

class GraphSstWriterV2 final : public GraphSstWriterBase {
 public:
  GraphSstWriterV2(Sink sink, GraphSstWriterV2Params params, uint64_t capacity_hint);

  // Every code must have posting_code_len bytes (the flush filters first).
  DbResult<void> write_ivf_zone(const PostingMap& postings);
  DbResult<void> write_codebook_zone(std::span<const std::vector<float>> centroids, const PqCodebookData& cb);
  DbResult<void> write_codebook_zone_with_blob(std::span<const std::vector<float>> centroids, std::string_view blob);
  DbResult<void> add_warm_entry(uint64_t node_id, std::span<const float> vector) { return warm_.push(node_id, vector); }
  void add_edge_block(NodeEdgeBlock block);
  void add_props_block(uint64_t node_id, std::string bytes) { props_.emplace_back(node_id, std::move(bytes)); }

  DbResult<Sink> finish() &&;

 private:
  GraphSstWriterV2Params params_;
  VectorPageBuilder warm_;
  BloomFilter bloom_;
  std::vector<uint32_t> cluster_sizes_;
  std::optional<ZoneHandle> ivf_zone_, codebook_zone_;
  uint64_t vector_count_ = 0;
};

}  // namespace quorvane::engine::sst::graph_sst
