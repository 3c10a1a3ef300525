#include "engine/sst/graph_sst/reader.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvane::engine::sst::graph_sst {
namespace {

DbError corrupt(std::string m) { return DbError::corruption(std::move(m)); }

DbResult<std::string> read_tail(const util::RandomAccessFile& file, uint64_t file_len, size_t max) {
  const uint64_t n = std::min<uint64_t>(file_len, max);
  return read_exact(file, file_len - n, n);
}

DbResult<std::string> read_zone(const FilePtr& file, uint64_t file_len, ZoneHandle zone, std::string_view name) {
  auto size = check_zone_bounds(zone, file_len, name);
  if (!size) return std::unexpected(size.error());
  if (*size == 0) return std::string();
  return read_exact(*file, zone.offset, *size);
}

// Section of the v1 index zone: u32 length then the bytes.
DbResult<std::string_view> section(std::string_view z, uint64_t* pos, std::string_view what) {
  if (z.size() - *pos < 4) return std::unexpected(corrupt(fmt::format("index zone truncated at {} len", what)));
  const uint64_t len = rd32(z.data() + *pos);
  if (z.size() - *pos - 4 < len) return std::unexpected(corrupt(fmt::format("index zone truncated at {} data", what)));
  std::string_view out = z.substr(*pos + 4, len);
  *pos += 4 + len;
  return out;
}

template <typename Index>
DbResult<std::vector<std::string>> read_pages(const Index& index, ZoneHandle zone, std::string_view name) {
  auto size = check_zone_bounds(zone, index.file_len, name);
  if (!size) return std::unexpected(size.error());
  std::vector<std::string> pages;
  const uint64_t count = *size / kPageSize;
  for (uint64_t k = 0; k < count; ++k) {
    auto page = read_exact(*index.file, zone.offset + k * kPageSize, kPageSize);
    if (!page) return std::unexpected(page.error());
    pages.push_back(std::move(*page));
  }
  return pages;
}

template <typename Index>
DbResult<std::vector<VectorEntry>> read_warm(const Index& index) {
  auto pages = read_pages(index, index.footer.warm_zone, "warm");
  if (!pages) return std::unexpected(pages.error());
  std::vector<VectorEntry> out;
  for (const auto& page : *pages) {
    if (auto st = verify_page(page, "VectorPage", false); !st) return std::unexpected(st.error());
    auto entries = vector_page_entries(page, index.footer.dim);
    if (!entries) return std::unexpected(entries.error());
    for (auto& e : *entries) out.push_back(std::move(e));
  }
  return out;
}

DbResult<std::vector<NodeEdgeBlock>> decode_blocks(std::string_view zone, size_t from) {
  std::vector<NodeEdgeBlock> out;
  size_t p = from;
  while (zone.size() - p >= 13) {
    auto b = decode_node_edge_block(zone.substr(p));
    if (!b) return std::unexpected(b.error());
    out.push_back(std::move(b->first));
    p += b->second;
  }
  return out;
}

}  // namespace

DbResult<std::string> read_exact(const util::RandomAccessFile& file, uint64_t offset, uint64_t n) {
  std::string buf(n, '\0');
  auto got = file.read_at(offset, n, buf.data());
  if (!got) return std::unexpected(DbError::io(got.error()));
  if (got->size() != n) {
    return std::unexpected(DbError::io(fmt::format("short read at offset {}: {} of {} bytes", offset, got->size(), n)));
  }
  if (got->data() != buf.data()) std::memmove(buf.data(), got->data(), n);
  return buf;
}

namespace GraphSst {

DbResult<GraphSstIndex> read_index_zone_v1(FilePtr file, uint64_t file_len) {
  if (file_len < 128) return std::unexpected(corrupt("GraphSST file too small"));
  auto tail = read_tail(*file, file_len, kFooterV1Size);
  if (!tail) return std::unexpected(tail.error());
  auto footer = locate_footer_v1(*tail, file_len);
  if (!footer) return std::unexpected(footer.error());
  GraphSstIndex index;
  index.footer = *footer;
  index.file_len = file_len;
  auto zone = read_zone(file, file_len, footer->index_zone, "index");
  if (!zone) return std::unexpected(zone.error());
  const std::string_view z = *zone;
  uint64_t pos = 0;
  auto dir = section(z, &pos, "dir");
  if (!dir) return std::unexpected(dir.error());
  auto entries = decode_node_directory(*dir);
  if (!entries) return std::unexpected(entries.error());
  index.directory = std::move(*entries);
  auto tr = section(z, &pos, "time range");
  if (!tr) return std::unexpected(tr.error());
  auto ranges = decode_time_range_index(*tr);
  if (!ranges) return std::unexpected(ranges.error());
  index.time_ranges = std::move(*ranges);
  auto bl = section(z, &pos, "bloom");
  if (!bl) return std::unexpected(bl.error());
  auto bloom = BloomFilter::decode(*bl);
  if (!bloom) return std::unexpected(bloom.error());
  index.bloom = std::move(*bloom);
  if (z.size() - pos >= 4) {
    auto ts = section(z, &pos, "tombstone");
    if (!ts) return std::unexpected(ts.error());
    auto ids = decode_tombstones(*ts);
    if (!ids) return std::unexpected(ids.error());
    index.tombstones = std::move(*ids);
  }
  index.file = std::move(file);
  return index;
}

DbResult<GraphSstIndexV2> read_index_zone_v2(FilePtr file, uint64_t file_len) {
  if (file_len < 160) return std::unexpected(corrupt("GraphSST v2 file too small"));
  auto tail = read_tail(*file, file_len, kFooterV2Size);
  if (!tail) return std::unexpected(tail.error());
  auto footer = locate_footer_v2(*tail, file_len);
  if (!footer) return std::unexpected(footer.error());
  GraphSstIndexV2 index;
  index.footer = *footer;
  index.file_len = file_len;
  auto zone = read_zone(file, file_len, footer->index_zone, "index");
  if (!zone) return std::unexpected(zone.error());
  const std::string_view z = *zone;
  const uint64_t s = z.size();
  if (s < 4) return std::unexpected(corrupt("v2 index zone truncated at dir len"));
  const uint64_t l1 = rd32(z.data());
  if (8 + l1 > s) return std::unexpected(corrupt("v2 index zone truncated at cluster sizes"));
  const uint64_t c = rd32(z.data() + 4 + l1);
  uint64_t pos = 8 + l1;
  if (pos + 4 * c > s) return std::unexpected(corrupt("v2 index zone truncated at cluster size data"));
  index.cluster_sizes.reserve(c);
  for (uint64_t i = 0; i < c; ++i) index.cluster_sizes.push_back(rd32(z.data() + pos + 4 * i));
  pos += 4 * c;
  if (pos + 4 > s) return std::unexpected(corrupt("v2 index zone truncated at time range"));
  const uint64_t l2 = rd32(z.data() + pos);
  if (l2 != 0 && pos + 4 + l2 <= s) {
    auto ranges = decode_time_range_index(z.substr(pos + 4, l2));
    if (!ranges) return std::unexpected(ranges.error());
    index.time_ranges = std::move(*ranges);
  }
  pos += 4 + l2;
  if (pos + 4 > s) return std::unexpected(corrupt("v2 index zone truncated at bloom"));
  const uint64_t l3 = rd32(z.data() + pos);
  if (l3 != 0) {
    // An overlong filter fails the open: an empty stand-in would answer
    // "absent" for every id and hide the file's vectors.
    if (pos + 4 + l3 > s) return std::unexpected(corrupt("v2 index zone truncated at bloom data"));
    auto bloom = BloomFilter::decode(z.substr(pos + 4, l3));
    if (!bloom) return std::unexpected(bloom.error());
    index.bloom = std::move(*bloom);
  }
  pos += 4 + l3;
  if (s - pos >= 4) {
    const uint64_t l4 = rd32(z.data() + pos);
    if (pos + 4 + l4 > s) return std::unexpected(corrupt("v2 index zone truncated at tombstone data"));
    auto ids = decode_tombstones(z.substr(pos + 4, l4), true);
    if (!ids) return std::unexpected(ids.error());
    index.tombstones = std::move(*ids);
  }
  index.file = std::move(file);
  return index;
}

template <typename Index, typename Reader>
DbResult<Index> open_with(util::FileSystem& fs, const std::string& path, Reader read) {
  auto file = fs.new_random_access_file(path);
  if (!file) return std::unexpected(DbError::io(fmt::format("open {}: {}", path, file.error().message()), file.error()));
  auto size = (*file)->size();
  if (!size) return std::unexpected(DbError::io(size.error()));
  return read(FilePtr(std::move(*file)), *size);
}

DbResult<GraphSstIndex> open_v1(util::FileSystem& fs, const std::string& path) {
  return open_with<GraphSstIndex>(fs, path, read_index_zone_v1);
}

DbResult<GraphSstIndexV2> open_v2(util::FileSystem& fs, const std::string& path) {
  return open_with<GraphSstIndexV2>(fs, path, read_index_zone_v2);
}

DbResult<std::vector<HotEntry>> read_hot_zone(const GraphSstIndex& index) {
  auto pages = read_pages(index, index.footer.hot_zone, "hot");
  if (!pages) return std::unexpected(pages.error());
  std::vector<HotEntry> out;
  for (const auto& page : *pages) {
    if (auto st = verify_page(page, "HotPage"); !st) return std::unexpected(st.error());
    auto entries = hot_page_entries(page, index.code_len());
    if (!entries) return std::unexpected(entries.error());
    for (auto& e : *entries) out.push_back(std::move(e));
  }
  return out;
}

DbResult<std::optional<HotEntry>> read_hot_node(const GraphSstIndex& index, uint64_t node_id) {
  if (!index.bloom.may_contain(node_id)) return std::optional<HotEntry>();
  auto it = std::lower_bound(index.directory.begin(), index.directory.end(), node_id,
                             [](const NodeDirEntry& e, uint64_t id) { return e.node_id < id; });
  if (it == index.directory.end() || it->node_id != node_id) return std::optional<HotEntry>();
  const ZoneHandle zone = index.footer.hot_zone;
  auto size = check_zone_bounds(zone, index.file_len, "hot");
  if (!size) return std::unexpected(size.error());
  if ((uint64_t{it->hot_page} + 1) * kPageSize > *size) {
    return std::unexpected(corrupt(fmt::format("node {} names hot page {} beyond the hot zone", node_id, it->hot_page)));
  }
  auto page = read_exact(*index.file, zone.offset + uint64_t{it->hot_page} * kPageSize, kPageSize);
  if (!page) return std::unexpected(page.error());
  if (auto st = verify_page(*page, "HotPage"); !st) return std::unexpected(st.error());
  return hot_page_find(*page, node_id, index.code_len());
}

DbResult<std::vector<VectorEntry>> read_warm_zone(const GraphSstIndex& index) { return read_warm(index); }
DbResult<std::vector<VectorEntry>> read_warm_zone(const GraphSstIndexV2& index) { return read_warm(index); }

template <typename Index>
DbResult<std::vector<NodeEdgeBlock>> read_edge_zone(const Index& index) {
  auto zone = read_zone(index.file, index.file_len, index.footer.edge_zone, "edge");
  if (!zone) return std::unexpected(zone.error());
  return decode_blocks(*zone, 0);
}

template <typename Index>
DbResult<std::vector<NodeEdgeBlock>> read_reverse_edge_zone(const Index& index) {
  auto zone = read_zone(index.file, index.file_len, index.footer.reverse_edge_zone, "reverse-edge");
  if (!zone) return std::unexpected(zone.error());
  auto dir = decode_erev_directory(*zone);
  if (!dir) return std::unexpected(dir.error());
  if (dir->first.empty()) return std::vector<NodeEdgeBlock>();
  return decode_blocks(*zone, dir->second);
}

template <typename Index>
DbResult<std::vector<NodePropsBlock>> read_cold_zone(const Index& index) {
  auto zone = read_zone(index.file, index.file_len, index.footer.cold_zone, "cold");
  if (!zone) return std::unexpected(zone.error());
  std::vector<NodePropsBlock> out;
  size_t p = 0;
  while (zone->size() - p >= 12) {
    auto b = decode_props_block(std::string_view(*zone).substr(p));
    if (!b) return std::unexpected(b.error());
    out.push_back(std::move(b->first));
    p += b->second;
  }
  return out;
}

template <typename Index>
DbResult<std::vector<DictEntry>> read_dict_zone(const Index& index) {
  auto zone = read_zone(index.file, index.file_len, index.footer.dict_zone, "dict");
  if (!zone) return std::unexpected(zone.error());
  return decode_dict_zone(*zone);
}

template <typename Index>
DbResult<std::vector<LabelRow>> read_node_label_zone(const Index& index) {
  auto zone = read_zone(index.file, index.file_len, index.footer.node_label_zone, "node-label");
  if (!zone) return std::unexpected(zone.error());
  return decode_node_label_zone(*zone);
}

#define QV_GRAPH_SST_ZONE_READERS(Index)                                                  \
  template DbResult<std::vector<NodeEdgeBlock>> read_edge_zone<Index>(const Index&);         \
  template DbResult<std::vector<NodeEdgeBlock>> read_reverse_edge_zone<Index>(const Index&); \
  template DbResult<std::vector<NodePropsBlock>> read_cold_zone<Index>(const Index&);        \
  template DbResult<std::vector<DictEntry>> read_dict_zone<Index>(const Index&);             \
  template DbResult<std::vector<LabelRow>> read_node_label_zone<Index>(const Index&);
QV_GRAPH_SST_ZONE_READERS(GraphSstIndex)
QV_GRAPH_SST_ZONE_READERS(GraphSstIndexV2)
#undef QV_GRAPH_SST_ZONE_READERS

DbResult<std::vector<std::pair<uint32_t, std::vector<PostingEntry>>>> read_ivf_zone(const GraphSstIndexV2& index,
                                                                                    uint32_t clusters) {
  std::vector<std::pair<uint32_t, std::vector<PostingEntry>>> out;
  const auto& f = index.footer;
  if (!f.has(flags_v2::kHasIvf) || f.ivf_zone.size == 0) return out;
  std::optional<std::vector<IvfDirEntry>> dir;
  for (uint32_t i = 0; i < clusters; ++i) {
    if (i >= index.cluster_sizes.size() || index.cluster_sizes[i] == 0) continue;
    const uint64_t code_len = f.quantizer_kind == 1   ? uint64_t{f.dim}
                              : f.quantizer_kind == 3 ? (uint64_t{f.dim} + 7) / 8 + 8
                                                      : uint64_t{f.code_len};
    auto size = check_zone_bounds(f.ivf_zone, index.file_len, "ivf");
    if (!size) return std::unexpected(size.error());
    if (!dir) {
      const uint64_t dir_size = 4 + 12 * uint64_t{index.cluster_sizes.size()};
      if (*size < dir_size) {
        return std::unexpected(corrupt(
            fmt::format("ivf zone directory larger than zone: dir_size={}, ivf_zone_size={}", dir_size, *size)));
      }
      auto bytes = read_exact(*index.file, f.ivf_zone.offset, dir_size);
      if (!bytes) return std::unexpected(bytes.error());
      auto decoded = decode_ivf_directory(*bytes);
      if (!decoded) return std::unexpected(decoded.error());
      dir = std::move(*decoded);
    }
    if (i >= dir->size() || (*dir)[i].count == 0) continue;
    const uint64_t u = (*dir)[i].count;
    const uint64_t t = (*dir)[i].offset;
    if (code_len > 4080) {
      return std::unexpected(corrupt(fmt::format("ivf zone code_len={} too large for a posting page", code_len)));
    }
    if (t >= *size) {
      return std::unexpected(corrupt(fmt::format("ivf cluster {} block_offset {} >= ivf_zone_size {}", i, t, *size)));
    }
    const uint64_t epp = postings_per_page(code_len);
    const uint64_t w = (*size - t) / kPageSize;
    if (epp * w < u) {
      return std::unexpected(corrupt(fmt::format("ivf cluster {} entry_count {} exceeds zone capacity {} (remaining={}, epp={})",
                                                 i, u, epp * w, *size - t, epp)));
    }
    const uint64_t pages = (u + epp - 1) / epp;
    if (pages > w) {
      return std::unexpected(corrupt(fmt::format("ivf cluster {} spans {} pages but zone has room for {}", i, pages, w)));
    }
    auto bytes = read_exact(*index.file, f.ivf_zone.offset + t, pages * kPageSize);
    if (!bytes) return std::unexpected(bytes.error());
    std::vector<PostingEntry> entries;
    for (uint64_t k = 0; k < pages; ++k) {
      std::string_view page = std::string_view(*bytes).substr(k * kPageSize, kPageSize);
      const uint32_t stored = rd32(page.data() + 4092);
      const uint32_t computed = crc32(page.substr(0, 4092));
      if (stored != computed) {
        return std::unexpected(
            corrupt(fmt::format("PostingPage checksum mismatch: stored={:#x}, computed={:#x}", stored, computed)));
      }
      const uint32_t count = rd32(page.data() + kPostingData);
      if (count > kMaxPostingEntries) {
        return std::unexpected(
            corrupt(fmt::format("PostingPage entry_count {} exceeds page capacity {}", count, kMaxPostingEntries)));
      }
      for (auto& e : posting_page_entries(page, code_len)) entries.push_back(std::move(e));
    }
    if (entries.size() > u) entries.resize(u);
    out.emplace_back(i, std::move(entries));
  }
  return out;
}

DbResult<CodebookZone> read_codebook_zone(const GraphSstIndexV2& index) {
  if (!index.footer.has(flags_v2::kHasCodebook) || index.footer.codebook_zone.size == 0) {
    return std::unexpected(DbError::not_found("no codebook zone in GraphSST v2"));
  }
  auto zone = read_zone(index.file, index.file_len, index.footer.codebook_zone, "codebook");
  if (!zone) return std::unexpected(zone.error());
  return decode_codebook_zone(*zone);
}

}  // namespace GraphSst
}  // namespace quorvane::engine::sst::graph_sst
