#include "engine/sst/graph_sst/writer.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvane::engine::sst::graph_sst {
namespace {

std::string with_len(std::string_view section) {
  std::string o;
  put32(&o, static_cast<uint32_t>(section.size()));
  o += section;
  return o;
}

std::optional<TimeRangeEntry> time_range(const NodeEdgeBlock& block, uint32_t ordinal) {
  uint64_t lo = kAllOnes, hi = 0;
  for (const auto& s : block.segments) {
    lo = std::min(lo, s.start);
    hi = std::max(hi, s.end);
  }
  if (lo == kAllOnes) return std::nullopt;
  return TimeRangeEntry{lo, hi, ordinal};
}

DbResult<ZoneHandle> write_pages(ZoneSink& sink, const std::vector<std::string>& pages) {
  ZoneHandle h{sink.offset(), 0};
  for (const auto& p : pages) {
    auto w = sink.write(p);
    if (!w) return std::unexpected(w.error());
    h.size += w->size;
  }
  return h;
}

}  // namespace

DbResult<ZoneHandle> ZoneSink::write(std::string_view bytes) {
  ZoneHandle h{offset_, bytes.size()};
  if (!bytes.empty()) {
    if (auto st = sink_->append(bytes); !st) return std::unexpected(DbError::io(st.error()));
  }
  offset_ += bytes.size();
  return h;
}

void GraphSstWriterBase::count_edges(const NodeEdgeBlock& block) {
  for (const auto& s : block.segments) {
    edge_count_ += s.edges.size();
    min_segment_start_ = std::min(min_segment_start_, s.start);
  }
}

DbResult<ZoneHandle> GraphSstWriterBase::write_cold_zone(std::vector<uint64_t>* offsets) {
  ZoneHandle zone{sink_.offset(), 0};
  for (const auto& [id, bytes] : props_) {
    if (offsets != nullptr) offsets->push_back(sink_.offset());
    auto w = sink_.write(encode_props_block(id, bytes));
    if (!w) return std::unexpected(w.error());
    zone.size += w->size;
  }
  return zone;
}

template <typename Footer>
DbResult<void> GraphSstWriterBase::write_optional_zones(Footer& footer) {
  footer.dict_zone = footer.reverse_edge_zone = footer.node_label_zone = ZoneHandle{};
  if (!dict_.empty()) {
    auto h = sink_.write(encode_dict_zone(dict_));
    if (!h) return std::unexpected(h.error());
    footer.dict_zone = *h;
  }
  if (!reverse_.empty()) {
    std::stable_sort(reverse_.begin(), reverse_.end(),
                     [](const NodeEdgeBlock& a, const NodeEdgeBlock& b) { return a.node_id < b.node_id; });
    auto bytes = encode_reverse_edge_zone(reverse_);
    if (!bytes) return std::unexpected(bytes.error());
    auto h = sink_.write(*bytes);
    if (!h) return std::unexpected(h.error());
    footer.reverse_edge_zone = *h;
  }
  if (!labels_.empty()) {
    auto h = sink_.write(encode_node_label_zone(labels_));
    if (!h) return std::unexpected(h.error());
    footer.node_label_zone = *h;
  }
  return {};
}

DbResult<ZoneHandle> GraphSstWriterBase::write_index_zone(std::string head, std::span<const TimeRangeEntry> ranges,
                                                          const BloomFilter& bloom) {
  head += with_len(encode_time_range_index(ranges));
  head += with_len(bloom.encode());
  head += with_len(encode_tombstones(tombstones_));
  return sink_.write(head);
}

GraphSstWriter::GraphSstWriter(Sink sink, GraphSstWriterParams params, uint64_t node_count_hint)
    : GraphSstWriterBase(std::move(sink)),
      params_(params),
      warm_(params.dim),
      bloom_(BloomFilter::with_capacity(node_count_hint)) {
  if (params.has_codes) code_len_ = params.quantizer_kind != 0 ? params.code_size : std::min<uint32_t>(params.dim, 65535);
  dir_.reserve(std::min<uint64_t>(node_count_hint, 1u << 20));
}

GraphSstWriter::DirEntry* GraphSstWriter::find(uint64_t node_id) {
  auto it = dir_pos_.find(node_id);
  return it == dir_pos_.end() ? nullptr : &dir_[it->second];
}

DbResult<void> GraphSstWriter::add_hot_entry(uint64_t node_id, std::span<const uint64_t> neighbours,
                                             std::optional<std::string_view> code) {
  if (code && code->size() != code_len_) {
    return std::unexpected(DbError::invalid_argument(fmt::format(
        "hot entry code of node {} has {} bytes, the table's code length is {}", node_id, code->size(), code_len_)));
  }
  if (!code && code_len_ != 0) {
    return std::unexpected(DbError::invalid_argument(fmt::format("hot entry of node {} has no code", node_id)));
  }
  if (auto st = hot_.push(node_id, neighbours, code); !st) return st;
  dir_pos_[node_id] = dir_.size();
  dir_.push_back(DirEntry{node_id, std::nullopt, std::nullopt, static_cast<uint32_t>(hot_.closed_pages()), 0});
  bloom_.insert(node_id);
  ++node_count_;
  return {};
}

DbResult<void> GraphSstWriter::add_warm_entry(uint64_t node_id, std::span<const float> vector) {
  if (auto st = warm_.push(node_id, vector); !st) return st;
  if (auto* e = find(node_id)) e->warm_page = static_cast<uint32_t>(warm_.closed_pages());
  return {};
}

void GraphSstWriter::add_edge_block(NodeEdgeBlock block) {
  count_edges(block);
  if (auto* e = find(block.node_id)) e->edge_block = edges_.size();
  edges_.push_back(std::move(block));
}

void GraphSstWriter::add_props_block(uint64_t node_id, std::string bytes) {
  if (auto* e = find(node_id)) e->props_block = props_.size();
  props_.emplace_back(node_id, std::move(bytes));
}

DbResult<Sink> GraphSstWriter::finish() && {
  GraphSstFooter f;
  auto hot = write_pages(sink_, hot_.finish());
  if (!hot) return std::unexpected(hot.error());
  f.hot_zone = *hot;
  auto warm = write_pages(sink_, warm_.finish());
  if (!warm) return std::unexpected(warm.error());
  f.warm_zone = *warm;

  // Edge zone: every block encoded before any is written, so that the
  // directory learns the offsets first.
  std::vector<std::string> blocks;
  std::vector<uint64_t> block_offsets;
  std::vector<TimeRangeEntry> ranges;
  uint64_t at = sink_.offset();
  for (size_t k = 0; k < edges_.size(); ++k) {
    auto bytes = encode_node_edge_block(edges_[k]);
    if (!bytes) return std::unexpected(bytes.error());
    block_offsets.push_back(at);
    at += bytes->size();
    if (auto r = time_range(edges_[k], static_cast<uint32_t>(k))) ranges.push_back(*r);
    blocks.push_back(std::move(*bytes));
  }
  f.edge_zone = ZoneHandle{sink_.offset(), 0};
  for (const auto& b : blocks) {
    auto w = sink_.write(b);
    if (!w) return std::unexpected(w.error());
    f.edge_zone.size += w->size;
  }

  std::vector<uint64_t> props_offsets;
  auto cold = write_cold_zone(&props_offsets);
  if (!cold) return std::unexpected(cold.error());
  f.cold_zone = *cold;
  if (auto st = write_optional_zones(f); !st) return std::unexpected(st.error());

  std::vector<NodeDirEntry> dir;
  dir.reserve(dir_.size());
  for (const auto& e : dir_) {
    dir.push_back(NodeDirEntry{e.node_id, e.hot_page, 0, e.warm_page, 0, e.edge_block ? block_offsets[*e.edge_block] : 0,
                               e.props_block ? props_offsets[*e.props_block] : 0});
  }
  std::stable_sort(dir.begin(), dir.end(), [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  auto ih = write_index_zone(with_len(encode_node_directory(dir)), ranges, bloom_);
  if (!ih) return std::unexpected(ih.error());
  f.index_zone = *ih;

  f.node_count = node_count_;
  f.edge_count = edge_count_;
  f.min_segment_start = min_segment_start_ == kAllOnes ? 0 : min_segment_start_;
  f.tombstone_count = tombstones_.size();
  f.covered_raft_index = covered_raft_index_;
  f.dim = params_.dim;
  f.m_max0 = params_.m_max0;
  f.metric = params_.metric;
  f.flags = (f.warm_zone.size > 0 ? flags_v1::kHasWarm : 0) | (params_.has_codes ? flags_v1::kHasCodes : 0) |
            (!edges_.empty() ? flags_v1::kHasEdges : 0) | (!props_.empty() ? flags_v1::kHasProps : 0);
  if (params_.has_codes) {
    if (params_.quantizer_kind != 0) {
      f.quantizer_kind = params_.quantizer_kind;
      f.code_len = params_.code_size;
      f.quantizer_generation = params_.generation;
    } else {
      f.quantizer_kind = 1;
      f.code_len = static_cast<uint16_t>(std::min<uint32_t>(params_.dim, 65535));
      f.quantizer_generation = 1;
    }
  }
  if (auto w = sink_.write(f.encode()); !w) return std::unexpected(w.error());
  return sink_.release();
}

uint64_t posting_code_len(uint8_t quantizer_kind, uint32_t dim, uint32_t code_len) {
  if (quantizer_kind == 1) return dim;
  if (quantizer_kind == 3) return (uint64_t{dim} + 7) / 8 + 8;
  return code_len;
}

GraphSstWriterV2::GraphSstWriterV2(Sink sink, GraphSstWriterV2Params params, uint64_t capacity_hint)
    : GraphSstWriterBase(std::move(sink)),
      params_(params),
      warm_(params.dim),
      bloom_(BloomFilter::with_capacity(capacity_hint)) {}

void GraphSstWriterV2::add_edge_block(NodeEdgeBlock block) {
  count_edges(block);
  edges_.push_back(std::move(block));
}

DbResult<void> GraphSstWriterV2::write_ivf_zone(const PostingMap& postings) {
  const uint64_t code_len = posting_code_len(params_.quantizer_kind, params_.dim, params_.code_len);
  const uint64_t n = postings.empty() ? 0 : uint64_t{postings.rbegin()->first} + 1;
  std::vector<IvfDirEntry> dir(n);
  std::vector<uint32_t> sizes(n, 0);
  uint64_t r = 4 + 12 * n;
  std::vector<std::string> pages;
  std::vector<PostingEntry> entries;
  for (const auto& [cluster, list] : postings) {
    if (list.empty()) continue;
    entries.clear();
    entries.reserve(list.size());
    for (const auto& [code, id] : list) entries.push_back(PostingEntry{id, code});
    auto built = build_posting_pages(entries, code_len);
    if (!built) return std::unexpected(built.error());
    for (const auto& e : entries) {
      bloom_.insert(e.vector_id);
      ++vector_count_;
    }
    dir[cluster] = IvfDirEntry{r, static_cast<uint32_t>(list.size())};
    sizes[cluster] = static_cast<uint32_t>(list.size());
    r += built->size() * kPageSize;
    for (auto& p : *built) pages.push_back(std::move(p));
  }
  std::string zone = encode_ivf_directory(dir);
  auto h = sink_.write(zone);
  if (!h) return std::unexpected(h.error());
  ZoneHandle handle = *h;
  for (const auto& p : pages) {
    auto w = sink_.write(p);
    if (!w) return std::unexpected(w.error());
    handle.size += w->size;
  }
  cluster_sizes_ = std::move(sizes);
  ivf_zone_ = handle;
  return {};
}

DbResult<void> GraphSstWriterV2::write_codebook_zone(std::span<const std::vector<float>> centroids,
                                                     const PqCodebookData& cb) {
  auto h = sink_.write(encode_codebook_zone(centroids, cb));
  if (!h) return std::unexpected(h.error());
  codebook_zone_ = *h;
  return {};
}

DbResult<void> GraphSstWriterV2::write_codebook_zone_with_blob(std::span<const std::vector<float>> centroids,
                                                               std::string_view blob) {
  auto h = sink_.write(encode_codebook_zone_with_blob(centroids, blob));
  if (!h) return std::unexpected(h.error());
  codebook_zone_ = *h;
  return {};
}

DbResult<Sink> GraphSstWriterV2::finish() && {
  GraphSstFooterV2 f;
  auto warm = write_pages(sink_, warm_.finish());
  if (!warm) return std::unexpected(warm.error());
  f.warm_zone = *warm;
  std::vector<TimeRangeEntry> ranges;
  f.edge_zone = ZoneHandle{sink_.offset(), 0};
  for (size_t k = 0; k < edges_.size(); ++k) {
    auto bytes = encode_node_edge_block(edges_[k]);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto r = time_range(edges_[k], static_cast<uint32_t>(k))) ranges.push_back(*r);
    auto w = sink_.write(*bytes);
    if (!w) return std::unexpected(w.error());
    f.edge_zone.size += w->size;
  }
  auto cold = write_cold_zone(nullptr);
  if (!cold) return std::unexpected(cold.error());
  f.cold_zone = *cold;
  if (auto st = write_optional_zones(f); !st) return std::unexpected(st.error());

  std::string head = with_len(encode_node_directory({}));
  put32(&head, static_cast<uint32_t>(cluster_sizes_.size()));
  for (uint32_t s : cluster_sizes_) put32(&head, s);
  auto ih = write_index_zone(std::move(head), ranges, bloom_);
  if (!ih) return std::unexpected(ih.error());
  f.index_zone = *ih;

  f.ivf_zone = ivf_zone_.value_or(ZoneHandle{});
  f.codebook_zone = codebook_zone_.value_or(ZoneHandle{});
  f.vector_count = vector_count_;
  f.edge_count = edge_count_;
  f.dim = params_.dim;
  f.config_word = params_.config_word;
  f.code_len = params_.code_len;
  f.metric = params_.metric;
  f.quantizer_kind = params_.quantizer_kind;
  f.min_segment_start = min_segment_start_ == kAllOnes ? 0 : min_segment_start_;
  f.tombstone_count = tombstones_.size();
  f.codebook_gen = params_.codebook_gen;
  f.covered_raft_index = covered_raft_index_;
  f.flags = (f.warm_zone.size > 0 ? flags_v2::kHasWarm : 0) | (ivf_zone_ ? flags_v2::kHasIvf : 0) |
            (!edges_.empty() ? flags_v2::kHasEdges : 0) | (!props_.empty() ? flags_v2::kHasProps : 0) |
            (codebook_zone_ ? flags_v2::kHasCodebook : 0);
  if (auto w = sink_.write(f.encode()); !w) return std::unexpected(w.error());
  return sink_.release();
}

}  // namespace quorvane::engine::sst::graph_sst
