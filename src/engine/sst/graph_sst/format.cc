#include "engine/sst/graph_sst/format.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/hash.h"

namespace quorvane::engine::sst::graph_sst {
namespace {

DbError corrupt(std::string m) { return DbError::corruption(std::move(m)); }

void put_zone(std::string* o, ZoneHandle z) {
  put64(o, z.offset);
  put64(o, z.size);
}
ZoneHandle rd_zone(const char* p) { return ZoneHandle{rd64(p), rd64(p + 8)}; }

// Common checks of both footers: magic, then CRC, then the metric byte.
DbResult<void> check_footer(std::string_view b, uint64_t magic, size_t metric_at, bool v2) {
  const size_t n = b.size();
  const uint64_t got = n >= 8 ? rd64(b.data()) : 0;
  if (got != magic) {
    return std::unexpected(corrupt(fmt::format("bad GraphSST {}magic ({}B decode): expected {:#x}, got {:#x}",
                                               v2 ? "v2 " : "", n, magic, got)));
  }
  const uint32_t stored = rd32(b.data() + n - 4);
  const uint32_t computed = crc32(b.substr(0, n - 4));
  if (stored != computed) {
    return std::unexpected(corrupt(fmt::format("GraphSST {}footer ({}B) checksum mismatch: stored={:#x}, computed={:#x}",
                                               v2 ? "v2 " : "", n, stored, computed)));
  }
  const auto metric = static_cast<uint8_t>(b[metric_at]);
  if (metric > 2) return std::unexpected(corrupt(fmt::format("unknown metric byte: {}", metric)));
  return {};
}

template <typename Footer>
DbResult<Footer> locate(std::string_view tail, uint64_t file_len, std::span<const size_t> lengths, uint64_t magic,
                        size_t min_len, std::string_view too_small) {
  if (file_len < min_len || tail.size() < min_len) return std::unexpected(corrupt(std::string(too_small)));
  for (size_t len : lengths) {
    if (len > tail.size()) continue;
    std::string_view cand = tail.substr(tail.size() - len);
    if (rd64(cand.data()) == magic) return Footer::decode(cand);
  }
  return Footer::decode(tail.substr(tail.size() - min_len));
}

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

uint32_t crc32(std::string_view bytes) { return util::crc32_ieee(bytes); }

std::string GraphSstFooter::encode() const {
  std::string o;
  o.reserve(kFooterV1Size);
  put64(&o, kMagicV1);
  put32(&o, 7);
  put64(&o, node_count);
  put64(&o, edge_count);
  put32(&o, dim);
  put16(&o, m_max0);
  put8(&o, metric);
  put8(&o, flags);
  for (ZoneHandle z : {hot_zone, warm_zone, edge_zone, cold_zone, index_zone}) put_zone(&o, z);
  put64(&o, min_segment_start);
  put64(&o, tombstone_count);
  put64(&o, covered_raft_index);
  for (ZoneHandle z : {dict_zone, reverse_edge_zone, node_label_zone}) put_zone(&o, z);
  put8(&o, quantizer_kind);
  put16(&o, code_len);
  put32(&o, quantizer_generation);
  put8(&o, 0);
  put32(&o, crc32(o));
  return o;
}

DbResult<GraphSstFooter> GraphSstFooter::decode(std::string_view b) {
  const size_t n = b.size();
  if (n < 128) return std::unexpected(corrupt(fmt::format("GraphSST footer too short: {}B", n)));
  if (auto st = check_footer(b, kMagicV1, 34, false); !st) return std::unexpected(st.error());
  const char* p = b.data();
  GraphSstFooter f;
  f.node_count = rd64(p + 12);
  f.edge_count = rd64(p + 20);
  f.dim = rd32(p + 28);
  f.m_max0 = rd16(p + 32);
  f.metric = static_cast<uint8_t>(p[34]);
  f.flags = static_cast<uint8_t>(p[35]);
  f.hot_zone = rd_zone(p + 36);
  f.warm_zone = rd_zone(p + 52);
  f.edge_zone = rd_zone(p + 68);
  f.cold_zone = rd_zone(p + 84);
  f.index_zone = rd_zone(p + 100);
  f.min_segment_start = rd64(p + 116);
  if (n >= 136) f.tombstone_count = rd64(p + 124);
  if (n >= 144) f.covered_raft_index = rd64(p + 132);
  if (n >= 160) f.dict_zone = rd_zone(p + 140);
  if (n >= 176) f.reverse_edge_zone = rd_zone(p + 156);
  if (n >= 192) f.node_label_zone = rd_zone(p + 172);
  if (n >= 199) {
    f.quantizer_kind = static_cast<uint8_t>(p[188]);
    f.code_len = rd16(p + 189);
    f.quantizer_generation = rd32(p + 191);
  } else if (f.has(flags_v1::kHasCodes)) {
    // Footers older than the quantizer fields only ever held sq8 codes.
    f.quantizer_kind = 1;
    f.quantizer_generation = 1;
    f.code_len = static_cast<uint16_t>(std::min<uint32_t>(f.dim, 65535));
  }
  return f;
}

std::string GraphSstFooterV2::encode() const {
  std::string o;
  o.reserve(kFooterV2Size);
  put64(&o, kMagicV2);
  put32(&o, 2);
  put64(&o, vector_count);
  put64(&o, edge_count);
  put32(&o, dim);
  put32(&o, config_word);
  put32(&o, code_len);
  put8(&o, metric);
  put8(&o, flags);
  put8(&o, quantizer_kind);
  put8(&o, 0);
  for (ZoneHandle z : {ivf_zone, warm_zone, edge_zone, cold_zone, index_zone, codebook_zone}) put_zone(&o, z);
  put64(&o, min_segment_start);
  put64(&o, tombstone_count);
  put64(&o, codebook_gen);
  put64(&o, covered_raft_index);
  for (ZoneHandle z : {dict_zone, reverse_edge_zone, node_label_zone}) put_zone(&o, z);
  put32(&o, crc32(o));
  return o;
}

DbResult<GraphSstFooterV2> GraphSstFooterV2::decode(std::string_view b) {
  const size_t n = b.size();
  if (n < 160) return std::unexpected(corrupt(fmt::format("GraphSST v2 footer too short: {}B", n)));
  if (auto st = check_footer(b, kMagicV2, 40, true); !st) return std::unexpected(st.error());
  const char* p = b.data();
  GraphSstFooterV2 f;
  f.vector_count = rd64(p + 12);
  f.edge_count = rd64(p + 20);
  f.dim = rd32(p + 28);
  f.config_word = rd32(p + 32);
  f.code_len = rd32(p + 36);
  f.metric = static_cast<uint8_t>(p[40]);
  f.flags = static_cast<uint8_t>(p[41]);
  f.quantizer_kind = static_cast<uint8_t>(p[42]);
  if (f.quantizer_kind == 0 && f.has(flags_v2::kHasCodebook)) f.quantizer_kind = 2;
  f.ivf_zone = rd_zone(p + 44);
  f.warm_zone = rd_zone(p + 60);
  f.edge_zone = rd_zone(p + 76);
  f.cold_zone = rd_zone(p + 92);
  f.index_zone = rd_zone(p + 108);
  f.codebook_zone = rd_zone(p + 124);
  f.min_segment_start = rd64(p + 140);
  f.tombstone_count = rd64(p + 148);
  f.codebook_gen = n >= 168 ? rd64(p + 156) : 1;
  if (n >= 176) f.covered_raft_index = rd64(p + 164);
  if (n >= 192) f.dict_zone = rd_zone(p + 172);
  if (n >= 208) f.reverse_edge_zone = rd_zone(p + 188);
  if (n >= 224) f.node_label_zone = rd_zone(p + 204);
  return f;
}

DbResult<GraphSstFooter> locate_footer_v1(std::string_view tail, uint64_t file_len) {
  return locate<GraphSstFooter>(tail, file_len, kFooterV1Lengths, kMagicV1, 128, "GraphSST file too small");
}

DbResult<GraphSstFooterV2> locate_footer_v2(std::string_view tail, uint64_t file_len) {
  return locate<GraphSstFooterV2>(tail, file_len, kFooterV2Lengths, kMagicV2, 160, "GraphSST v2 file too small");
}

DbResult<uint64_t> check_zone_bounds(ZoneHandle zone, uint64_t file_len, std::string_view name) {
  if (zone.size == 0) return 0;
  if (zone.offset > file_len) {
    return std::unexpected(
        corrupt(fmt::format("{} zone offset out of bounds: {} (file_len={})", name, zone.offset, file_len)));
  }
  if (zone.offset > kAllOnes - zone.size) {
    return std::unexpected(corrupt(fmt::format("{} zone offset+size overflow", name)));
  }
  if (zone.offset + zone.size > file_len) {
    return std::unexpected(corrupt(fmt::format("{} zone end out of bounds: offset={}, size={}, file_len={}", name,
                                               zone.offset, zone.size, file_len)));
  }
  return zone.size;
}

std::string encode_node_directory(std::span<const NodeDirEntry> entries) {
  std::string o;
  o.reserve(8 + kNodeDirEntrySize * entries.size());
  put64(&o, entries.size());
  for (const auto& e : entries) {
    put64(&o, e.node_id);
    put32(&o, e.hot_page);
    put16(&o, e.hot_slot);
    put32(&o, e.warm_page);
    put16(&o, e.warm_slot);
    put64(&o, e.edge_offset);
    put64(&o, e.props_offset);
  }
  return o;
}

DbResult<std::vector<NodeDirEntry>> decode_node_directory(std::string_view b) {
  if (b.size() < 8) return std::unexpected(corrupt("NodeDirectory too short"));
  const uint64_t n = rd64(b.data());
  if (n > kAllOnes / kNodeDirEntrySize) {
    return std::unexpected(corrupt(fmt::format("NodeDirectory count overflows expected size: count={}", n)));
  }
  const uint64_t need = n * kNodeDirEntrySize;
  if (need > kAllOnes - 8 || b.size() < 8 + need) {
    return std::unexpected(corrupt(fmt::format("NodeDirectory truncated: {} < {}", b.size(),
                                               need > kAllOnes - 8 ? kAllOnes : 8 + need)));
  }
  std::vector<NodeDirEntry> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const char* p = b.data() + 8 + i * kNodeDirEntrySize;
    out.push_back(NodeDirEntry{rd64(p), rd32(p + 8), rd16(p + 12), rd32(p + 14), rd16(p + 18), rd64(p + 20),
                               rd64(p + 28)});
  }
  return out;
}

std::string encode_time_range_index(std::span<const TimeRangeEntry> entries) {
  std::string o;
  put32(&o, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put32(&o, e.block);
    put64(&o, e.min_start);
    put64(&o, e.max_end);
  }
  return o;
}

DbResult<std::vector<TimeRangeEntry>> decode_time_range_index(std::string_view b) {
  if (b.size() < 4) return std::unexpected(corrupt("TimeRangeIndex too short"));
  const uint64_t n = rd32(b.data());
  if (b.size() < 4 + 20 * n) {
    return std::unexpected(corrupt(fmt::format("TimeRangeIndex truncated: {} < {}", b.size(), 4 + 20 * n)));
  }
  std::vector<TimeRangeEntry> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const char* p = b.data() + 4 + 20 * i;
    out.push_back(TimeRangeEntry{rd64(p + 4), rd64(p + 12), rd32(p)});
  }
  return out;
}

BloomFilter BloomFilter::with_capacity(uint64_t n) {
  const uint64_t keys = std::max<uint64_t>(1, n);
  const uint64_t m = keys > (kAllOnes / 10) ? kAllOnes - 7 : std::max<uint64_t>(64, 10 * keys);
  BloomFilter f;
  f.num_bits = m;
  f.bytes.assign((m + 7) / 8, '\0');
  return f;
}

void BloomFilter::insert(uint64_t key) {
  const uint64_t h1 = mix(key + 0x9E3779B97F4A7C15ull);
  const uint64_t h2 = mix(key * 0x517CC1B727220A95ull) | 1;
  for (uint64_t i = 0; i < 7; ++i) {
    const uint64_t bit = (h1 + i * h2) % num_bits;
    bytes[bit / 8] = static_cast<char>(static_cast<uint8_t>(bytes[bit / 8]) | (1u << (bit % 8)));
  }
}

bool BloomFilter::may_contain(uint64_t key) const {
  if (num_bits == 0) return true;
  const uint64_t h1 = mix(key + 0x9E3779B97F4A7C15ull);
  const uint64_t h2 = mix(key * 0x517CC1B727220A95ull) | 1;
  for (uint64_t i = 0; i < 7; ++i) {
    const uint64_t bit = (h1 + i * h2) % num_bits;
    if (bit / 8 >= bytes.size()) return true;
    if ((static_cast<uint8_t>(bytes[bit / 8]) & (1u << (bit % 8))) == 0) return false;
  }
  return true;
}

std::string BloomFilter::encode() const {
  std::string o;
  o.reserve(12 + bytes.size());
  put64(&o, num_bits);
  put32(&o, static_cast<uint32_t>(bytes.size()));
  o += bytes;
  return o;
}

DbResult<BloomFilter> BloomFilter::decode(std::string_view b) {
  if (b.size() < 12) return std::unexpected(corrupt("BloomFilter too short"));
  const uint64_t m = rd64(b.data());
  const uint32_t nbytes = rd32(b.data() + 8);
  if (m == 0) return std::unexpected(corrupt("BloomFilter num_bits must be non-zero"));
  if (nbytes == 0) return std::unexpected(corrupt("BloomFilter num_bytes must be non-zero"));
  if (nbytes < m / 8 + (m % 8 != 0 ? 1 : 0)) {
    return std::unexpected(corrupt("BloomFilter byte length is smaller than num_bits"));
  }
  if (b.size() < 12 + uint64_t{nbytes}) return std::unexpected(corrupt("BloomFilter data truncated"));
  BloomFilter f;
  f.num_bits = m;
  f.bytes.assign(b.substr(12, nbytes));
  return f;
}

std::string encode_tombstones(std::span<const uint64_t> ids) {
  std::string o;
  o.reserve(4 + 8 * ids.size());
  put32(&o, static_cast<uint32_t>(ids.size()));
  for (uint64_t id : ids) put64(&o, id);
  return o;
}

DbResult<std::vector<uint64_t>> decode_tombstones(std::string_view b, bool v2) {
  std::vector<uint64_t> out;
  if (b.size() < 4) return out;
  const uint64_t n = rd32(b.data());
  if (b.size() < 4 + 8 * n) {
    return std::unexpected(corrupt(fmt::format("{}tombstone section truncated: have {} bytes, need {}",
                                               v2 ? "v2 " : "", b.size(), 4 + 8 * n)));
  }
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(rd64(b.data() + 4 + 8 * i));
  return out;
}

void put_varint64(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

void encode_delta_varints(std::span<const uint64_t> ids, std::string* out) {
  uint64_t prev = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    put_varint64(out, i == 0 ? ids[0] : ids[i] - prev);
    prev = ids[i];
  }
}

DbResult<std::vector<uint64_t>> decode_delta_varints(std::string_view b, size_t n, size_t* consumed) {
  std::vector<uint64_t> out;
  out.reserve(std::min(n, b.size()));
  size_t pos = 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    if (pos >= b.size()) return std::unexpected(corrupt(fmt::format("truncated delta-varint at index {}", i)));
    uint64_t v = 0;
    int shift = 0;
    for (int k = 0;; ++k) {
      if (pos >= b.size()) return std::unexpected(corrupt("truncated varint"));
      const auto byte = static_cast<uint8_t>(b[pos++]);
      if (k == 9 && (byte & 0x80) != 0) return std::unexpected(corrupt("varint too long"));
      v |= static_cast<uint64_t>(byte & 0x7F) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
    }
    sum = i == 0 ? v : sum + v;
    out.push_back(sum);
  }
  if (consumed != nullptr) *consumed = pos;
  return out;
}

std::vector<uint32_t> decode_u32_list(std::string_view b) {
  std::vector<uint32_t> out;
  if (b.size() < 4) return out;
  const uint64_t n = std::min<uint64_t>(rd32(b.data()), (b.size() - 4) / 4);
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.push_back(rd32(b.data() + 4 + 4 * i));
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const auto c1 = i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0;
      const bool ok1 = (c == 0xE0) ? (c1 >= 0xA0 && c1 <= 0xBF) : (c == 0xED) ? (c1 >= 0x80 && c1 <= 0x9F) : cont(i + 1);
      len = ok1 && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const auto c1 = i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0;
      const bool ok1 = (c == 0xF0) ? (c1 >= 0x90 && c1 <= 0xBF) : (c == 0xF4) ? (c1 >= 0x80 && c1 <= 0x8F) : cont(i + 1);
      len = ok1 && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace quorvane::engine::sst::graph_sst
