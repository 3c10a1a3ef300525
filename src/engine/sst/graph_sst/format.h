// Graph table files (".gsst"): the container shared by both versions.
//
// A file has no header: its zones lie back to back and the footer ends the
// file. Version 1 ("1TSShprG") serves the disk-resident index (hot zone of
// neighbour lists and codes), version 2 ("2TSShprG") the clustered index
// (ivf and codebook zones). All integers are little-endian. CRC-32 (IEEE,
// zlib's) guards the footer and every 4096-byte page; other zones rely on
// length checks. See docs/formats/graph_table.md.
//
// This header holds the footers, zone handles and bounds check, and the
// index-zone sections (node directory, time ranges, bloom filter,
// tombstones). Every decoder bounds what it allocates by the bytes it is
// given, never by a count read from them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/db_error.h"
#include "util/coding.h"

namespace quorvane::engine::sst::graph_sst {

inline constexpr uint64_t kMagicV1 = 0x4772706853535431ull;  // "1TSShprG"
inline constexpr uint64_t kMagicV2 = 0x4772706853535432ull;  // "2TSShprG"
inline constexpr size_t kPageSize = 4096;
inline constexpr size_t kPageData = 4080;     // hot and vector pages
inline constexpr size_t kPostingData = 4088;  // posting pages
inline constexpr size_t kFooterV1Size = 200;
inline constexpr size_t kFooterV2Size = 224;
inline constexpr uint64_t kAllOnes = ~uint64_t{0};

// Reserved node ids of version-1 cold-zone blocks holding quantizer state.
inline constexpr uint64_t kLegacySq8BlobNode = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint64_t kCodebookBlobNode = 0xFFFFFFFFFFFFFFFEull;

namespace flags_v1 {
inline constexpr uint8_t kHasWarm = 0x01, kHasCodes = 0x02, kHasEdges = 0x04, kHasProps = 0x08;
}
namespace flags_v2 {
inline constexpr uint8_t kHasWarm = 0x01, kHasIvf = 0x02, kHasEdges = 0x04, kHasProps = 0x08, kHasCodebook = 0x10;
}

struct ZoneHandle {
  uint64_t offset = 0;
  uint64_t size = 0;
  bool operator==(const ZoneHandle&) const = default;
};

uint32_t crc32(std::string_view bytes);

struct GraphSstFooter {
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint32_t dim = 0;
  uint16_t m_max0 = 0;
  uint8_t metric = 0;
  uint8_t flags = 0;
  ZoneHandle hot_zone, warm_zone, edge_zone, cold_zone, index_zone;
  uint64_t min_segment_start = 0;
  uint64_t tombstone_count = 0;
  uint64_t covered_raft_index = 0;
  ZoneHandle dict_zone, reverse_edge_zone, node_label_zone;
  uint8_t quantizer_kind = 0;
  uint16_t code_len = 0;
  uint32_t quantizer_generation = 0;

  bool has(uint8_t flag) const { return (flags & flag) != 0; }
  // The 200-byte footer (revision 7).
  std::string encode() const;
  // A candidate of one of the accepted lengths (128 ... 200).
  static DbResult<GraphSstFooter> decode(std::string_view bytes);
  bool operator==(const GraphSstFooter&) const = default;
};

struct GraphSstFooterV2 {
  uint64_t vector_count = 0;
  uint64_t edge_count = 0;
  uint32_t dim = 0;
  uint32_t config_word = 0;
  uint32_t code_len = 0;
  uint8_t metric = 0;
  uint8_t flags = 0;
  uint8_t quantizer_kind = 0;
  ZoneHandle ivf_zone, warm_zone, edge_zone, cold_zone, index_zone, codebook_zone;
  uint64_t min_segment_start = 0;
  uint64_t tombstone_count = 0;
  uint64_t codebook_gen = 1;
  uint64_t covered_raft_index = 0;
  ZoneHandle dict_zone, reverse_edge_zone, node_label_zone;

  bool has(uint8_t flag) const { return (flags & flag) != 0; }
  // The 224-byte footer (revision 2).
  std::string encode() const;
  // A candidate of one of the accepted lengths (160 ... 224).
  static DbResult<GraphSstFooterV2> decode(std::string_view bytes);
  bool operator==(const GraphSstFooterV2&) const = default;
};

// Accepted footer lengths, longest first (the order a reader probes them).
inline constexpr size_t kFooterV1Lengths[] = {200, 192, 176, 160, 144, 136, 128};
inline constexpr size_t kFooterV2Lengths[] = {224, 208, 192, 176, 168, 160};

// Finds and decodes the footer in the file's last bytes (tail = the last
// min(file length, 200 or 224) bytes; file_len the whole file's length).
DbResult<GraphSstFooter> locate_footer_v1(std::string_view tail, uint64_t file_len);
DbResult<GraphSstFooterV2> locate_footer_v2(std::string_view tail, uint64_t file_len);

// The zone's size when it lies inside the file (size 0 is always accepted).
DbResult<uint64_t> check_zone_bounds(ZoneHandle zone, uint64_t file_len, std::string_view name);

// --- index zone sections ---

struct NodeDirEntry {
  uint64_t node_id = 0;
  uint32_t hot_page = 0;
  uint16_t hot_slot = 0;
  uint32_t warm_page = 0;
  uint16_t warm_slot = 0;
  uint64_t edge_offset = 0;
  uint64_t props_offset = 0;
  bool operator==(const NodeDirEntry&) const = default;
};
inline constexpr size_t kNodeDirEntrySize = 36;
std::string encode_node_directory(std::span<const NodeDirEntry> entries);
DbResult<std::vector<NodeDirEntry>> decode_node_directory(std::string_view bytes);

struct TimeRangeEntry {
  uint64_t min_start = 0;
  uint64_t max_end = 0;
  uint32_t block = 0;
  bool operator==(const TimeRangeEntry&) const = default;
};
std::string encode_time_range_index(std::span<const TimeRangeEntry> entries);
DbResult<std::vector<TimeRangeEntry>> decode_time_range_index(std::string_view bytes);

// Bloom filter over u64 ids: 10 bits a key, 7 probes by double hashing.
struct BloomFilter {
  uint64_t num_bits = 64;
  std::string bytes = std::string(8, '\0');

  static BloomFilter with_capacity(uint64_t n);
  void insert(uint64_t key);
  bool may_contain(uint64_t key) const;
  std::string encode() const;
  static DbResult<BloomFilter> decode(std::string_view bytes);
  bool operator==(const BloomFilter&) const = default;
};

std::string encode_tombstones(std::span<const uint64_t> ids);
// v2 selects the "v2 " message prefix.
DbResult<std::vector<uint64_t>> decode_tombstones(std::string_view bytes, bool v2 = false);

// --- small codecs ---

void put_varint64(std::string* out, uint64_t v);
// Neighbour ids, ascending: the first id, then wrapping differences.
void encode_delta_varints(std::span<const uint64_t> ids, std::string* out);
// Reads n varints from bytes; consumed = bytes read.
DbResult<std::vector<uint64_t>> decode_delta_varints(std::string_view bytes, size_t n, size_t* consumed);

// u32 count n, then the values; a short input yields the values that fit.
std::vector<uint32_t> decode_u32_list(std::string_view bytes);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Little-endian fixed-width fields (callers check the range first).
inline uint16_t rd16(const char* p) { return util::decode_fixed16(p); }
inline uint32_t rd32(const char* p) { return util::decode_fixed32(p); }
inline uint64_t rd64(const char* p) { return util::decode_fixed64(p); }
inline void put8(std::string* o, uint8_t v) { o->push_back(static_cast<char>(v)); }
inline void put16(std::string* o, uint16_t v) { util::put_fixed16(o, v); }
inline void put32(std::string* o, uint32_t v) { util::put_fixed32(o, v); }
inline void put64(std::string* o, uint64_t v) { util::put_fixed64(o, v); }

}  // namespace quorvane::engine::sst::graph_sst
