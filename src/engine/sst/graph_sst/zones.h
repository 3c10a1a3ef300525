// Zone contents of graph table files: hot and vector pages, edge blocks and
// the reverse-edge zone, property blocks, the dict and node-label zones, the
// ivf zone's posting pages and directory, and the codebook zone.
//
// Builders refuse what a page cannot hold: an entry larger than a page's data
// area is an error of the push, never an overflowing page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/format/db_error.h"
#include "engine/sst/graph_sst/format.h"

namespace quorvane::engine::sst::graph_sst {

// --- hot and warm zones ---

struct HotEntry {
  uint64_t node_id = 0;
  std::vector<uint64_t> neighbours;
  std::optional<std::string> code;
  bool operator==(const HotEntry&) const = default;
};

struct VectorEntry {
  uint64_t node_id = 0;
  std::vector<float> vector;
  bool operator==(const VectorEntry&) const = default;
};

inline constexpr size_t kMaxNeighbours = 255;

// Writes the 16-byte trailer (count, min node id, CRC of bytes 0..4090).
std::string close_page(std::string_view data, uint16_t count, uint64_t min_node_id);
// Verifies a page's CRC; `what` names it in the mismatch message.
DbResult<void> verify_page(std::string_view page, std::string_view what, bool with_values = true);

class HotPageBuilder {
 public:
  // The bytes of one entry; errors for more than 255 neighbours or an entry
  // that no page can hold.
  static DbResult<std::string> encode_entry(uint64_t node_id, std::span<const uint64_t> neighbours,
                                            std::optional<std::string_view> code);
  DbResult<void> push(uint64_t node_id, std::span<const uint64_t> neighbours, std::optional<std::string_view> code);
  size_t closed_pages() const { return pages_.size(); }
  std::vector<std::string> finish();

 private:
  void close();
  std::string data_;
  uint16_t count_ = 0;
  uint64_t min_id_ = kAllOnes;
  std::vector<std::string> pages_;
};

class VectorPageBuilder {
 public:
  explicit VectorPageBuilder(uint32_t dim) : dim_(dim), entry_size_(8 + 4 * uint64_t{dim}) {}
  DbResult<void> push(uint64_t node_id, std::span<const float> vector);
  size_t closed_pages() const { return pages_.size(); }
  std::vector<std::string> finish();

 private:
  void close();
  uint32_t dim_;
  uint64_t entry_size_;
  std::string data_;
  uint16_t count_ = 0;
  uint64_t min_id_ = kAllOnes;
  std::vector<std::string> pages_;
};

// Entry decoders over the bytes from the entry to the page end.
DbResult<std::pair<HotEntry, size_t>> decode_hot_entry(std::string_view bytes, size_t code_len);
DbResult<std::vector<HotEntry>> hot_page_entries(std::string_view page, size_t code_len);
// One node's entry of a verified page; entries before it are skipped without
// being decoded.
DbResult<std::optional<HotEntry>> hot_page_find(std::string_view page, uint64_t node_id, size_t code_len);
DbResult<VectorEntry> decode_vector_entry(std::string_view bytes, uint32_t dim);
DbResult<std::vector<VectorEntry>> vector_page_entries(std::string_view page, uint32_t dim);
std::optional<std::vector<float>> vector_page_find(std::string_view page, uint64_t node_id, uint32_t dim);
// Little-endian f32 values without a length (a vector row's value).
std::string encode_vector_value(std::span<const float> v);

// --- edge, reverse-edge and cold zones ---

inline constexpr uint64_t kTxTag = 0x42585F54584D4731ull;
inline constexpr uint64_t kAuthorTag = 0x42585F4155544831ull;

struct EdgeValue {
  uint64_t target = 0;
  uint32_t edge_type_id = 0;
  uint64_t valid_from = 0;
  uint64_t valid_to = 0;
  std::string edge_type;
  std::string props;
  uint64_t tx_from = 0;
  uint64_t tx_to = 0;
  uint64_t author_agent_id = 0;
  bool operator==(const EdgeValue&) const = default;
};

struct TimeSegment {
  uint64_t start = 0;
  uint64_t end = 0;
  std::optional<std::pair<uint64_t, uint64_t>> tx;  // (tx_from, tx_to)
  std::vector<EdgeValue> edges;
  bool operator==(const TimeSegment&) const = default;
};

struct NodeEdgeBlock {
  uint64_t node_id = 0;
  std::vector<TimeSegment> segments;
  bool operator==(const NodeEdgeBlock&) const = default;
};

std::vector<TimeSegment> build_time_segments(std::vector<EdgeValue> edges, uint64_t width);
DbResult<std::string> encode_node_edge_block(const NodeEdgeBlock& block);
DbResult<std::pair<NodeEdgeBlock, size_t>> decode_node_edge_block(std::string_view bytes);

struct ErevDirEntry {
  uint64_t node_id = 0;
  uint64_t offset = 0;
  bool operator==(const ErevDirEntry&) const = default;
};
// Blocks ascending by node id.
DbResult<std::string> encode_reverse_edge_zone(std::span<const NodeEdgeBlock> blocks);
// The directory and its length 4 + 16 n.
DbResult<std::pair<std::vector<ErevDirEntry>, size_t>> decode_erev_directory(std::string_view zone);

struct NodePropsBlock {
  uint64_t node_id = 0;
  std::string props;
  bool operator==(const NodePropsBlock&) const = default;
};
std::string encode_props_block(uint64_t node_id, std::string_view props);
DbResult<std::pair<NodePropsBlock, size_t>> decode_props_block(std::string_view bytes);

// --- dict and node-label zones ---

struct DictEntry {
  uint32_t id = 0;
  std::string name;
  bool operator==(const DictEntry&) const = default;
};
struct LabelRow {
  uint8_t tag = 0;
  std::string key;
  std::string value;
  bool operator==(const LabelRow&) const = default;
};
std::string encode_dict_zone(std::span<const DictEntry> entries);
DbResult<std::vector<DictEntry>> decode_dict_zone(std::string_view zone);
std::string encode_node_label_zone(std::span<const LabelRow> rows);
DbResult<std::vector<LabelRow>> decode_node_label_zone(std::string_view zone);

// --- ivf zone ---

inline constexpr uint32_t kMaxPostingEntries = 511;

struct PostingEntry {
  uint64_t vector_id = 0;
  std::string code;
  bool operator==(const PostingEntry&) const = default;
};

// Entries per posting page for a code length; 0 when the length is unusable.
uint64_t postings_per_page(uint64_t code_len);
// The pages of one cluster; every code must have code_len bytes.
DbResult<std::vector<std::string>> build_posting_pages(std::span<const PostingEntry> entries, uint64_t code_len);
std::vector<PostingEntry> posting_page_entries(std::string_view page, uint64_t code_len);

struct IvfDirEntry {
  uint64_t offset = 0;
  uint32_t count = 0;
  bool operator==(const IvfDirEntry&) const = default;
};
std::string encode_ivf_directory(std::span<const IvfDirEntry> dir);
DbResult<std::vector<IvfDirEntry>> decode_ivf_directory(std::string_view bytes);

// --- codebook zone ---

struct PqCodebookData {
  std::vector<float> values;
  uint32_t num_sub = 0;
  uint32_t num_centroids = 0;
  uint32_t sub_dim = 0;
  bool operator==(const PqCodebookData&) const = default;
};

struct CodebookZone {
  std::vector<std::vector<float>> centroids;
  std::variant<std::string, PqCodebookData> quantizer;  // blob bytes or a bare PQ codebook
  bool operator==(const CodebookZone&) const = default;
};

inline constexpr uint32_t kBlobMagic = 0x51474251;  // "QBGQ"

std::string encode_centroids(std::span<const std::vector<float>> centroids);
DbResult<std::vector<std::vector<float>>> decode_centroids(std::string_view bytes);
std::string encode_pq_codebook(const PqCodebookData& cb);
DbResult<PqCodebookData> decode_pq_codebook(std::string_view bytes);
std::string encode_codebook_zone(std::span<const std::vector<float>> centroids, const PqCodebookData& cb);
std::string encode_codebook_zone_with_blob(std::span<const std::vector<float>> centroids, std::string_view blob);
DbResult<CodebookZone> decode_codebook_zone(std::string_view zone);

}  // namespace quorvane::engine::sst::graph_sst
