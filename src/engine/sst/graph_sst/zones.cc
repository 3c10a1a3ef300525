#include "engine/sst/graph_sst/zones.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include <fmt/format.h>

namespace quorvane::engine::sst::graph_sst {
namespace {

DbError corrupt(std::string m) { return DbError::corruption(std::move(m)); }

void put_f32(std::string* o, float f) { put32(o, std::bit_cast<uint32_t>(f)); }
float rd_f32(const char* p) { return std::bit_cast<float>(rd32(p)); }

}  // namespace

std::string close_page(std::string_view data, uint16_t count, uint64_t min_node_id) {
  std::string page(kPageSize, '\0');
  std::memcpy(page.data(), data.data(), std::min(data.size(), kPageData));
  std::string trailer;
  put16(&trailer, count);
  put64(&trailer, min_node_id);
  std::memcpy(page.data() + kPageData, trailer.data(), trailer.size());
  std::string crc;
  put32(&crc, crc32(std::string_view(page).substr(0, 4090)));
  std::memcpy(page.data() + 4090, crc.data(), 4);
  return page;
}

DbResult<void> verify_page(std::string_view page, std::string_view what, bool with_values) {
  const uint32_t stored = rd32(page.data() + 4090);
  const uint32_t computed = crc32(page.substr(0, 4090));
  if (stored == computed) return {};
  if (!with_values) return std::unexpected(corrupt(fmt::format("{} checksum mismatch", what)));
  return std::unexpected(
      corrupt(fmt::format("{} checksum mismatch: stored={:#x}, computed={:#x}", what, stored, computed)));
}

// --- hot zone ---

DbResult<std::string> HotPageBuilder::encode_entry(uint64_t node_id, std::span<const uint64_t> neighbours,
                                                   std::optional<std::string_view> code) {
  if (neighbours.size() > kMaxNeighbours) {
    return std::unexpected(DbError::invalid_argument(fmt::format("adj_count overflow: {} > 255", neighbours.size())));
  }
  std::vector<uint64_t> sorted(neighbours.begin(), neighbours.end());
  std::sort(sorted.begin(), sorted.end());
  std::string e;
  put64(&e, node_id);
  put8(&e, static_cast<uint8_t>(sorted.size()));
  encode_delta_varints(sorted, &e);
  if (code) e.append(*code);
  e.resize((e.size() + 7) / 8 * 8, '\0');
  if (e.size() > kPageData) {
    return std::unexpected(DbError::invalid_argument(
        fmt::format("hot entry of node {} takes {} bytes, more than the {}-byte page data area", node_id, e.size(),
                    kPageData)));
  }
  return e;
}

DbResult<void> HotPageBuilder::push(uint64_t node_id, std::span<const uint64_t> neighbours,
                                    std::optional<std::string_view> code) {
  auto e = encode_entry(node_id, neighbours, code);
  if (!e) return std::unexpected(e.error());
  if (!data_.empty() && data_.size() + e->size() > kPageData) close();
  min_id_ = std::min(min_id_, node_id);
  data_ += *e;
  ++count_;
  return {};
}

void HotPageBuilder::close() {
  pages_.push_back(close_page(data_, count_, min_id_));
  data_.clear();
  count_ = 0;
  min_id_ = kAllOnes;
}

std::vector<std::string> HotPageBuilder::finish() {
  if (!data_.empty()) close();
  return std::move(pages_);
}

DbResult<void> VectorPageBuilder::push(uint64_t node_id, std::span<const float> vector) {
  if (vector.size() != dim_) {
    return std::unexpected(DbError::invalid_argument(
        fmt::format("vector of node {} has {} values, the table's dimension is {}", node_id, vector.size(), dim_)));
  }
  if (entry_size_ > kPageData) {
    return std::unexpected(DbError::invalid_argument(fmt::format(
        "vector entry of {} bytes (dim {}) exceeds the {}-byte page data area", entry_size_, dim_, kPageData)));
  }
  if (!data_.empty() && data_.size() + entry_size_ > kPageData) close();
  min_id_ = std::min(min_id_, node_id);
  put64(&data_, node_id);
  for (float f : vector) put_f32(&data_, f);
  ++count_;
  return {};
}

void VectorPageBuilder::close() {
  pages_.push_back(close_page(data_, count_, min_id_));
  data_.clear();
  count_ = 0;
  min_id_ = kAllOnes;
}

std::vector<std::string> VectorPageBuilder::finish() {
  if (!data_.empty()) close();
  return std::move(pages_);
}

DbResult<std::pair<HotEntry, size_t>> decode_hot_entry(std::string_view b, size_t code_len) {
  if (b.size() < 9) return std::unexpected(corrupt("HotEntry header truncated"));
  HotEntry e;
  e.node_id = rd64(b.data());
  const size_t n = static_cast<uint8_t>(b[8]);
  size_t used = 0;
  auto ids = decode_delta_varints(b.substr(9), n, &used);
  if (!ids) return std::unexpected(ids.error());
  e.neighbours = std::move(*ids);
  size_t pos = 9 + used;
  if (code_len > 0) {
    if (b.size() - pos < code_len) return std::unexpected(corrupt("HotEntry truncated SQ code"));
    e.code = std::string(b.substr(pos, code_len));
    pos += code_len;
  }
  const size_t occupied = std::min(b.size(), (pos + 7) / 8 * 8);
  return std::pair{std::move(e), occupied};
}

DbResult<std::vector<HotEntry>> hot_page_entries(std::string_view page, size_t code_len) {
  std::vector<HotEntry> out;
  const uint16_t count = rd16(page.data() + kPageData);
  size_t off = 0;
  while (out.size() < count && off < kPageData) {
    auto e = decode_hot_entry(page.substr(off, kPageSize - off), code_len);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(e->first));
    off += std::max<size_t>(e->second, 8);
  }
  return out;
}

DbResult<std::optional<HotEntry>> hot_page_find(std::string_view page, uint64_t node_id, size_t code_len) {
  const uint16_t count = rd16(page.data() + kPageData);
  size_t off = 0;
  for (uint16_t i = 0; i < count && off < kPageData; ++i) {
    if (rd64(page.data() + off) == node_id) {
      auto e = decode_hot_entry(page.substr(off, kPageSize - off), code_len);
      if (!e) return std::unexpected(e.error());
      return std::optional<HotEntry>(std::move(e->first));
    }
    // Skip: the count byte, its varints (each ends at a byte below 0x80), the code.
    size_t pos = off + 9;
    for (size_t n = static_cast<uint8_t>(page[off + 8]); n > 0 && pos < kPageSize; ++pos) {
      if ((static_cast<uint8_t>(page[pos]) & 0x80) == 0) --n;
    }
    pos += code_len;
    off = std::max(off + 8, (pos + 7) / 8 * 8);
  }
  return std::optional<HotEntry>();
}

DbResult<VectorEntry> decode_vector_entry(std::string_view b, uint32_t dim) {
  const uint64_t need = 8 + 4 * uint64_t{dim};
  if (b.size() < need) return std::unexpected(corrupt(fmt::format("VectorEntry too short: {} < {}", b.size(), need)));
  VectorEntry e;
  e.node_id = rd64(b.data());
  e.vector.reserve(dim);
  for (uint32_t i = 0; i < dim; ++i) e.vector.push_back(rd_f32(b.data() + 8 + 4 * i));
  return e;
}

DbResult<std::vector<VectorEntry>> vector_page_entries(std::string_view page, uint32_t dim) {
  std::vector<VectorEntry> out;
  const uint16_t count = rd16(page.data() + kPageData);
  const uint64_t size = 8 + 4 * uint64_t{dim};
  for (uint64_t i = 0; i < count && (i + 1) * size <= kPageData; ++i) {
    auto e = decode_vector_entry(page.substr(i * size), dim);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

std::optional<std::vector<float>> vector_page_find(std::string_view page, uint64_t node_id, uint32_t dim) {
  const uint16_t count = rd16(page.data() + kPageData);
  const uint64_t size = 8 + 4 * uint64_t{dim};
  for (uint64_t i = 0; i < count && (i + 1) * size <= kPageData; ++i) {
    if (rd64(page.data() + i * size) != node_id) continue;
    auto e = decode_vector_entry(page.substr(i * size), dim);
    if (e) return std::move(e->vector);
  }
  return std::nullopt;
}

std::string encode_vector_value(std::span<const float> v) {
  std::string o;
  o.reserve(4 * v.size());
  for (float f : v) put_f32(&o, f);
  return o;
}

// --- edges ---

std::vector<TimeSegment> build_time_segments(std::vector<EdgeValue> edges, uint64_t width) {
  std::vector<TimeSegment> segs;
  if (edges.empty()) return segs;
  std::stable_sort(edges.begin(), edges.end(),
                   [](const EdgeValue& a, const EdgeValue& b) { return a.valid_from > b.valid_from; });
  const uint64_t c = edges.back().valid_from;
  if (width == 0) {
    TimeSegment s;
    s.start = c;
    s.end = edges.front().valid_from;
    s.edges = std::move(edges);
    segs.push_back(std::move(s));
  } else {
    std::map<uint64_t, TimeSegment, std::greater<>> buckets;
    for (auto& e : edges) {
      const uint64_t k = (e.valid_from - c) / width;
      auto [it, fresh] = buckets.try_emplace(k);
      if (fresh) {
        it->second.start = c + width * k;
        it->second.end = c + width * (k + 1) - 1;
      }
      it->second.edges.push_back(std::move(e));
    }
    for (auto& [k, s] : buckets) segs.push_back(std::move(s));
  }
  for (auto& s : segs) {
    uint64_t lo = kAllOnes, hi = 0;
    for (const auto& e : s.edges) {
      lo = std::min(lo, e.tx_from);
      hi = std::max(hi, e.tx_to == 0 ? kAllOnes : e.tx_to);
    }
    s.tx = std::pair{lo, hi};
  }
  return segs;
}

DbResult<std::string> encode_node_edge_block(const NodeEdgeBlock& block) {
  if (block.segments.size() > 255) {
    return std::unexpected(DbError::invalid_argument(fmt::format(
        "node edge block time-segment count {} exceeds the u8 EDGE-ZONE limit of {}", block.segments.size(), 255)));
  }
  uint64_t total = 0;
  for (const auto& s : block.segments) total += s.edges.size();
  std::string o;
  put64(&o, block.node_id);
  put32(&o, static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX)));
  put8(&o, static_cast<uint8_t>(block.segments.size()));
  for (const auto& s : block.segments) {
    put64(&o, s.start);
    put64(&o, s.end);
    if (s.edges.size() > 32767) {
      return std::unexpected(DbError::invalid_argument(
          fmt::format("segment edge count {} exceeds the EDGE-ZONE 15-bit limit of {}", s.edges.size(), 32767)));
    }
    const auto count = static_cast<uint16_t>(s.edges.size());
    if (s.tx) {
      put16(&o, count | 0x8000);
      put64(&o, s.tx->first);
      put64(&o, s.tx->second);
    } else {
      put16(&o, count);
    }
    for (const auto& e : s.edges) {
      put64(&o, e.target);
      put32(&o, e.edge_type_id);
      put64(&o, e.valid_from);
      put64(&o, e.valid_to);
      if (e.edge_type.size() > 65535) {
        return std::unexpected(DbError::invalid_argument(fmt::format(
            "edge_type length {} exceeds the EDGE-ZONE u16 limit of {} bytes", e.edge_type.size(), 65535)));
      }
      if (e.props.size() > 65535) {
        return std::unexpected(DbError::invalid_argument(
            fmt::format("edge props length {} exceeds the EDGE-ZONE u16 limit of {} bytes", e.props.size(), 65535)));
      }
      put16(&o, static_cast<uint16_t>(e.edge_type.size()));
      o += e.edge_type;
      put16(&o, static_cast<uint16_t>(e.props.size()));
      o += e.props;
      if (e.tx_from != 0 || e.tx_to != 0) {
        put64(&o, e.tx_from);
        put64(&o, e.tx_to);
        put64(&o, kTxTag);
      }
      if (e.author_agent_id != 0) {
        put64(&o, e.author_agent_id);
        put64(&o, kAuthorTag);
      }
    }
  }
  return o;
}

DbResult<std::pair<NodeEdgeBlock, size_t>> decode_node_edge_block(std::string_view b) {
  if (b.size() < 13) return std::unexpected(corrupt("NodeEdgeBlock header too short"));
  NodeEdgeBlock block;
  block.node_id = rd64(b.data());
  const size_t nseg = static_cast<uint8_t>(b[12]);
  size_t p = 13;
  auto left = [&] { return b.size() - p; };
  block.segments.reserve(std::min(nseg, left() / 18));
  for (size_t s = 0; s < nseg; ++s) {
    if (left() < 18) return std::unexpected(corrupt("TimeSegment header too short"));
    TimeSegment seg;
    seg.start = rd64(b.data() + p);
    seg.end = rd64(b.data() + p + 8);
    const uint16_t word = rd16(b.data() + p + 16);
    if ((word & 0x8000) != 0) {
      if (left() < 34) return std::unexpected(corrupt("TimeSegment tx bounds truncated"));
      seg.tx = std::pair{rd64(b.data() + p + 18), rd64(b.data() + p + 26)};
      p += 34;
    } else {
      p += 18;
    }
    const size_t count = word & 0x7FFF;
    seg.edges.reserve(std::min(count, left() / 32));
    for (size_t i = 0; i < count; ++i) {
      if (left() < 30) return std::unexpected(corrupt("Edge too short"));
      const char* q = b.data() + p;
      EdgeValue e;
      e.target = rd64(q);
      e.edge_type_id = rd32(q + 8);
      e.valid_from = rd64(q + 12);
      e.valid_to = rd64(q + 20);
      const size_t L = rd16(q + 28);
      if (left() < L + 32) return std::unexpected(corrupt("Edge type string truncated"));
      e.edge_type = utf8_lossy(b.substr(p + 30, L));
      const size_t P = rd16(q + 30 + L);
      if (left() < L + P + 32) return std::unexpected(corrupt("Edge props truncated"));
      e.props.assign(b.substr(p + 32 + L, P));
      p += 32 + L + P;
      if (left() >= 24 && rd64(b.data() + p + 16) == kTxTag) {
        const uint64_t f = rd64(b.data() + p), t = rd64(b.data() + p + 8);
        if (f != 0 || t != 0) {
          e.tx_from = f;
          e.tx_to = t;
          p += 24;
        }
      }
      if (left() >= 16 && rd64(b.data() + p + 8) == kAuthorTag) {
        const uint64_t a = rd64(b.data() + p);
        if (a != 0) {
          e.author_agent_id = a;
          p += 16;
        }
      }
      seg.edges.push_back(std::move(e));
    }
    block.segments.push_back(std::move(seg));
  }
  return std::pair{std::move(block), p};
}

DbResult<std::string> encode_reverse_edge_zone(std::span<const NodeEdgeBlock> blocks) {
  std::vector<std::string> encoded;
  encoded.reserve(blocks.size());
  for (const auto& b : blocks) {
    auto e = encode_node_edge_block(b);
    if (!e) return std::unexpected(e.error());
    encoded.push_back(std::move(*e));
  }
  std::string o;
  put32(&o, static_cast<uint32_t>(blocks.size()));
  uint64_t off = 4 + 16 * uint64_t{blocks.size()};
  for (size_t i = 0; i < blocks.size(); ++i) {
    put64(&o, blocks[i].node_id);
    put64(&o, off);
    off += encoded[i].size();
  }
  for (const auto& e : encoded) o += e;
  return o;
}

DbResult<std::pair<std::vector<ErevDirEntry>, size_t>> decode_erev_directory(std::string_view zone) {
  std::vector<ErevDirEntry> dir;
  if (zone.size() < 4) return std::pair{std::move(dir), size_t{0}};
  const uint64_t n = rd32(zone.data());
  if (zone.size() < 4 + 16 * n) return std::unexpected(corrupt("erev zone directory truncated"));
  dir.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const char* p = zone.data() + 4 + 16 * i;
    dir.push_back(ErevDirEntry{rd64(p), rd64(p + 8)});
  }
  return std::pair{std::move(dir), static_cast<size_t>(4 + 16 * n)};
}

std::string encode_props_block(uint64_t node_id, std::string_view props) {
  std::string o;
  o.reserve(12 + props.size());
  put64(&o, node_id);
  put32(&o, static_cast<uint32_t>(props.size()));
  o += props;
  return o;
}

DbResult<std::pair<NodePropsBlock, size_t>> decode_props_block(std::string_view b) {
  if (b.size() < 12) return std::unexpected(corrupt("NodePropsBlock header too short"));
  const uint64_t n = rd32(b.data() + 8);
  if (b.size() < 12 + n) return std::unexpected(corrupt("NodePropsBlock props truncated"));
  return std::pair{NodePropsBlock{rd64(b.data()), std::string(b.substr(12, n))}, static_cast<size_t>(12 + n)};
}

// --- dict and labels ---

std::string encode_dict_zone(std::span<const DictEntry> entries) {
  std::string o;
  put32(&o, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put32(&o, e.id);
    put32(&o, static_cast<uint32_t>(e.name.size()));
    o += e.name;
  }
  return o;
}

DbResult<std::vector<DictEntry>> decode_dict_zone(std::string_view b) {
  std::vector<DictEntry> out;
  if (b.size() < 4) return out;
  const uint64_t n = rd32(b.data());
  out.reserve(std::min<uint64_t>(n, (b.size() - 4) / 8));
  size_t p = 4;
  for (uint64_t i = 0; i < n; ++i) {
    if (b.size() - p < 8) return std::unexpected(corrupt("dict zone truncated at header"));
    const uint32_t id = rd32(b.data() + p);
    const uint64_t len = rd32(b.data() + p + 4);
    p += 8;
    if (b.size() - p < len) return std::unexpected(corrupt("dict zone truncated at string"));
    out.push_back(DictEntry{id, utf8_lossy(b.substr(p, len))});
    p += len;
  }
  return out;
}

std::string encode_node_label_zone(std::span<const LabelRow> rows) {
  std::string o;
  put32(&o, static_cast<uint32_t>(rows.size()));
  for (const auto& r : rows) {
    put8(&o, r.tag);
    put32(&o, static_cast<uint32_t>(r.key.size()));
    o += r.key;
    put32(&o, static_cast<uint32_t>(r.value.size()));
    o += r.value;
  }
  return o;
}

DbResult<std::vector<LabelRow>> decode_node_label_zone(std::string_view b) {
  std::vector<LabelRow> out;
  if (b.size() < 4) return out;
  const uint64_t n = rd32(b.data());
  out.reserve(std::min<uint64_t>(n, (b.size() - 4) / 9));
  uint64_t p = 4;
  for (uint64_t i = 0; i < n; ++i) {
    if (p + 5 > b.size()) return std::unexpected(corrupt("node-label zone truncated at header"));
    LabelRow r;
    r.tag = static_cast<uint8_t>(b[p]);
    const uint64_t k = rd32(b.data() + p + 1);
    if (p + k + 9 > b.size()) return std::unexpected(corrupt("node-label zone truncated at key"));
    r.key.assign(b.substr(p + 5, k));
    const uint64_t v = rd32(b.data() + p + 5 + k);
    if (p + k + 9 + v > b.size()) return std::unexpected(corrupt("node-label zone truncated at value"));
    r.value.assign(b.substr(p + 9 + k, v));
    p += 9 + k + v;
    out.push_back(std::move(r));
  }
  return out;
}

// --- ivf ---

uint64_t postings_per_page(uint64_t code_len) { return code_len > 4080 ? 0 : kPostingData / (code_len + 8); }

DbResult<std::vector<std::string>> build_posting_pages(std::span<const PostingEntry> entries, uint64_t code_len) {
  const uint64_t epp = postings_per_page(code_len);
  if (epp == 0) {
    return std::unexpected(DbError::invalid_argument(
        fmt::format("posting code length {} too large for a posting page", code_len)));
  }
  std::vector<std::string> pages;
  std::string data;
  uint32_t count = 0;
  auto close = [&] {
    std::string page(kPageSize, '\0');
    std::memcpy(page.data(), data.data(), data.size());
    std::string t;
    put32(&t, count);
    std::memcpy(page.data() + kPostingData, t.data(), 4);
    t.clear();
    put32(&t, crc32(std::string_view(page).substr(0, 4092)));
    std::memcpy(page.data() + 4092, t.data(), 4);
    pages.push_back(std::move(page));
    data.clear();
    count = 0;
  };
  for (const auto& e : entries) {
    if (e.code.size() != code_len) {
      return std::unexpected(DbError::invalid_argument(fmt::format(
          "posting code of vector {} has {} bytes, the table's code length is {}", e.vector_id, e.code.size(), code_len)));
    }
    if (!data.empty() && data.size() + code_len + 8 > kPostingData) close();
    put64(&data, e.vector_id);
    data += e.code;
    ++count;
  }
  if (!data.empty()) close();
  return pages;
}

std::vector<PostingEntry> posting_page_entries(std::string_view page, uint64_t code_len) {
  std::vector<PostingEntry> out;
  const uint32_t count = rd32(page.data() + kPostingData);
  const uint64_t stride = code_len + 8;
  for (uint64_t j = 0; j < count && (j + 1) * stride <= kPostingData; ++j) {
    const char* p = page.data() + j * stride;
    out.push_back(PostingEntry{rd64(p), std::string(p + 8, code_len)});
  }
  return out;
}

std::string encode_ivf_directory(std::span<const IvfDirEntry> dir) {
  std::string o;
  put32(&o, static_cast<uint32_t>(dir.size()));
  for (const auto& d : dir) {
    put64(&o, d.offset);
    put32(&o, d.count);
  }
  return o;
}

DbResult<std::vector<IvfDirEntry>> decode_ivf_directory(std::string_view b) {
  if (b.size() < 4) return std::unexpected(corrupt("cluster directory too short"));
  const uint64_t n = rd32(b.data());
  if (b.size() < 4 + 12 * n) {
    return std::unexpected(corrupt(fmt::format("cluster directory truncated: need {}, got {}", 4 + 12 * n, b.size())));
  }
  std::vector<IvfDirEntry> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const char* p = b.data() + 4 + 12 * i;
    out.push_back(IvfDirEntry{rd64(p), rd32(p + 8)});
  }
  return out;
}

// --- codebook ---

std::string encode_centroids(std::span<const std::vector<float>> centroids) {
  std::string o;
  put32(&o, static_cast<uint32_t>(centroids.size()));
  put32(&o, centroids.empty() ? 0 : static_cast<uint32_t>(centroids.front().size()));
  for (const auto& c : centroids) {
    for (float f : c) put_f32(&o, f);
  }
  return o;
}

DbResult<std::vector<std::vector<float>>> decode_centroids(std::string_view b) {
  if (b.size() < 8) return std::unexpected(corrupt("centroid data too short"));
  const uint64_t nlist = rd32(b.data());
  const uint64_t dim = rd32(b.data() + 4);
  const uint64_t total = nlist * dim;  // both below 2^32: no overflow
  if (total > 0x3FFFFFFFFFFFFFFDull) {
    return std::unexpected(corrupt(fmt::format("centroid shape overflow: nlist={}, dim={}", nlist, dim)));
  }
  if (b.size() < 8 + 4 * total) {
    return std::unexpected(corrupt(fmt::format("centroid data truncated: need {}, got {}", 8 + 4 * total, b.size())));
  }
  // Centroids without values would let a count alone size the list.
  if (dim == 0 && nlist > 0) {
    return std::unexpected(corrupt(fmt::format("centroid shape invalid: nlist={}, dim=0", nlist)));
  }
  std::vector<std::vector<float>> out;
  out.reserve(nlist);
  for (uint64_t i = 0; i < nlist; ++i) {
    std::vector<float> c;
    c.reserve(dim);
    for (uint64_t j = 0; j < dim; ++j) c.push_back(rd_f32(b.data() + 8 + 4 * (i * dim + j)));
    out.push_back(std::move(c));
  }
  return out;
}

std::string encode_pq_codebook(const PqCodebookData& cb) {
  std::string o;
  put32(&o, cb.num_sub);
  put32(&o, cb.num_centroids);
  put32(&o, cb.sub_dim);
  for (float f : cb.values) put_f32(&o, f);
  return o;
}

DbResult<PqCodebookData> decode_pq_codebook(std::string_view b) {
  if (b.size() < 12) return std::unexpected(corrupt("PQ codebook data too short"));
  PqCodebookData cb{{}, rd32(b.data()), rd32(b.data() + 4), rd32(b.data() + 8)};
  const unsigned __int128 prod =
      static_cast<unsigned __int128>(uint64_t{cb.num_sub} * cb.num_centroids) * cb.sub_dim;
  if (prod > kAllOnes) {
    return std::unexpected(corrupt(fmt::format("PQ codebook shape overflow: num_sub={}, num_centroids={}, sub_dim={}",
                                               cb.num_sub, cb.num_centroids, cb.sub_dim)));
  }
  const auto n = static_cast<uint64_t>(prod);
  if (n > 0x3FFFFFFFFFFFFFFCull) return std::unexpected(corrupt(fmt::format("PQ codebook size overflow: n_floats={}", n)));
  if (b.size() < 12 + 4 * n) {
    return std::unexpected(corrupt(fmt::format("PQ codebook truncated: need {}, got {}", 12 + 4 * n, b.size())));
  }
  cb.values.reserve(n);
  for (uint64_t i = 0; i < n; ++i) cb.values.push_back(rd_f32(b.data() + 12 + 4 * i));
  return cb;
}

namespace {
std::string codebook_zone(std::span<const std::vector<float>> centroids, std::string_view quantizer) {
  const std::string c = encode_centroids(centroids);
  std::string o;
  put32(&o, static_cast<uint32_t>(c.size()));
  o += c;
  put32(&o, static_cast<uint32_t>(quantizer.size()));
  o += quantizer;
  return o;
}
}  // namespace

std::string encode_codebook_zone(std::span<const std::vector<float>> centroids, const PqCodebookData& cb) {
  return codebook_zone(centroids, encode_pq_codebook(cb));
}

std::string encode_codebook_zone_with_blob(std::span<const std::vector<float>> centroids, std::string_view blob) {
  return codebook_zone(centroids, blob);
}

DbResult<CodebookZone> decode_codebook_zone(std::string_view b) {
  if (b.size() < 4) return std::unexpected(corrupt("codebook zone too short"));
  const uint64_t c = rd32(b.data());
  if (b.size() < c + 8) return std::unexpected(corrupt("codebook zone truncated at centroids"));
  CodebookZone z;
  auto cents = decode_centroids(b.substr(4, c));
  if (!cents) return std::unexpected(cents.error());
  z.centroids = std::move(*cents);
  const uint64_t q = rd32(b.data() + 4 + c);
  if (b.size() < 8 + c + q) return std::unexpected(corrupt("codebook zone truncated at quantizer payload"));
  const std::string_view payload = b.substr(8 + c, q);
  if (q >= 4 && rd32(payload.data()) == kBlobMagic) {
    z.quantizer = std::string(payload);
  } else {
    auto pq = decode_pq_codebook(payload);
    if (!pq) return std::unexpected(pq.error());
    z.quantizer = std::move(*pq);
  }
  return z;
}

}  // namespace quorvane::engine::sst::graph_sst
