#include "engine/sst/graph_sst/flush.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/vector/quantizer.h"
#include "engine/vector/sq.h"
#include "util/log.h"

namespace quorvane::engine::sst::graph_sst {
namespace {

constexpr const char* kTarget = "quorvane::engine::sst::graph_sst::flush";
constexpr uint8_t kIndexBucket = 0;  // role 1
constexpr uint8_t kCodeBucket = 2;   // role 3

using Rows = std::vector<std::pair<std::string, std::string>>;

const Rows& bucket(const RoleBuckets& rows, uint8_t b) {
  static const Rows kEmpty;
  auto it = rows.find(b);
  return it == rows.end() ? kEmpty : it->second;
}

uint64_t be64(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}
uint32_t be32(std::string_view b) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

std::vector<uint64_t> adjacency_list(std::string_view v) {
  std::vector<uint64_t> ids;
  if (v.size() < 4) return ids;
  const uint64_t n = std::min<uint64_t>(rd32(v.data()), (v.size() - 4) / 8);
  ids.reserve(n);
  for (uint64_t i = 0; i < n; ++i) ids.push_back(rd64(v.data() + 4 + 8 * i));
  return ids;
}

struct NodeRecord {
  std::vector<uint64_t> neighbours;
  std::optional<std::string> code;
};

enum class State { Absent, Unreadable, Decoded };

}  // namespace

DbResult<Sink> graph_sst_flush_v1(Sink sink, const db::GraphFlushConfig& config, const RoleBuckets& rows,
                                  std::span<const uint64_t> tombstones, uint64_t covered_raft_index) {
  std::unordered_map<uint64_t, NodeRecord> nodes;
  for (const auto& [key, value] : bucket(rows, kIndexBucket)) {
    const uint64_t id = key.size() >= 8 ? be64(key) : 0;
    nodes[id].neighbours = adjacency_list(value);
  }
  std::optional<std::string> blob, sq8;
  for (const auto& [key, value] : bucket(rows, kCodeBucket)) {
    if (key == "quantizer") blob = value;
    if (key == "sq8_quantizer") sq8 = value;
  }
  State state = State::Absent;
  uint8_t kind = 0;
  uint32_t generation = 0;
  uint64_t code_size = 0;
  if (blob) {
    auto q = vector::decode_codebook_blob(*blob);
    if (!q) {
      state = State::Unreadable;
      QV_LOG_WARN(kTarget, "[graph_sst] flush: unreadable quantizer blob ({}); withholding codes from this file's HOT ZONE",
                  q.error());
    } else {
      state = State::Decoded;
      kind = static_cast<uint8_t>(q->kind());
      generation = q->generation;
      code_size = std::min<uint64_t>(q->code_len(), 65535);
    }
  }
  // Without a current blob the codes are the legacy one-byte-per-dimension
  // form; each must have that one length, since the hot zone stores every
  // code with the file's single code length.
  const uint64_t legacy_len = std::min<uint64_t>(config.dim, 65535);
  uint64_t dropped = 0;
  for (const auto& [key, value] : bucket(rows, kCodeBucket)) {
    if (key.size() != 8) continue;
    NodeRecord& node = nodes[be64(key)];
    switch (state) {
      case State::Unreadable:
        break;
      case State::Absent:
        node.code = value;
        break;
      case State::Decoded:
        if (kind == 1) {
          if (value.size() == code_size && generation == 1) {
            node.code = value;
          } else {
            ++dropped;
          }
        } else if (value.size() == code_size + 4 && rd32(value.data()) == generation) {
          node.code = value.substr(4);
        } else {
          ++dropped;
        }
        break;
    }
  }
  if (dropped > 0) {
    QV_LOG_WARN(kTarget,
                "[graph_sst] flush: dropped {} code row(s) with a stale or malformed generation prefix; those nodes "
                "fall back to full-precision distances until re-encoded",
                dropped);
  }
  if (state == State::Absent && sq8) {
    if (auto s = vector::ScalarQuantizer::deserialize(*sq8); !s) {
      QV_LOG_WARN(kTarget, "[graph_sst] flush: unreadable legacy sq8 blob ({}); cannot encode missing codes in this window",
                  s.error());
    }
  }
  std::vector<uint64_t> order;
  order.reserve(nodes.size());
  for (const auto& [id, rec] : nodes) order.push_back(id);
  std::sort(order.begin(), order.end());

  const bool quantizer_present = state == State::Decoded || sq8.has_value();
  const uint64_t expected_len = state == State::Decoded ? code_size : legacy_len;
  uint64_t missing = 0;
  for (uint64_t id : order) {
    NodeRecord& node = nodes[id];
    if (node.neighbours.size() > kMaxNeighbours) {
      QV_LOG_WARN(kTarget,
                  "[graph_sst] node {} has {} layer-0 neighbors > hot-zone cap {}; truncating to the cap on flush "
                  "(m_max0 should be clamped at config load)",
                  id, node.neighbours.size(), kMaxNeighbours);
      std::sort(node.neighbours.begin(), node.neighbours.end());
      node.neighbours.resize(kMaxNeighbours);
    }
    // A code of another length, or one whose entry no page can hold, leaves
    // the node uncoded.
    if (node.code && (node.code->size() != expected_len ||
                      !HotPageBuilder::encode_entry(id, node.neighbours, *node.code))) {
      node.code.reset();
    }
    if (!node.code) ++missing;
  }
  // A blob of the quantizer "none" holds raw vectors, not codes for the hot
  // zone: such a file goes without codes.
  const bool has_codes = config.hot_codes && state != State::Unreadable && quantizer_present && missing == 0 &&
                         !(state == State::Decoded && kind == 0);
  if (config.hot_codes && !has_codes && !order.empty()) {
    QV_LOG_INFO(kTarget,
                "[graph_sst] flush: writing {} node(s) WITHOUT quantizer codes (quantizer_present={}, "
                "missing_codes={}): exact-distance scoring until a fully-coded flush/compaction covers them",
                order.size(), quantizer_present, missing);
  }
  GraphSstWriterParams params;
  params.dim = config.dim;
  params.m_max0 = config.m_max0;
  params.metric = static_cast<uint8_t>(config.metric);
  params.has_codes = has_codes;
  if (has_codes && state == State::Decoded) {
    params.generation = generation;
    params.code_size = static_cast<uint16_t>(code_size);
    params.quantizer_kind = kind;
  }
  GraphSstWriter writer(std::move(sink), params, order.size());
  for (uint64_t id : order) {
    const NodeRecord& node = nodes[id];
    std::optional<std::string_view> code;
    if (has_codes) code = *node.code;
    if (auto st = writer.add_hot_entry(id, node.neighbours, code); !st) return std::unexpected(st.error());
  }
  if (sq8) writer.add_props_block(kLegacySq8BlobNode, *sq8);
  if (state == State::Decoded) writer.add_props_block(kCodebookBlobNode, *blob);
  for (uint64_t id : tombstones) writer.add_tombstone(id);
  writer.set_covered_raft_index(covered_raft_index);
  return std::move(writer).finish();
}

DbResult<Sink> graph_sst_flush_v2(Sink sink, const db::GraphFlushConfig& config, const RoleBuckets& rows,
                                  std::span<const uint64_t> tombstones, uint64_t covered_raft_index) {
  PostingMap postings;
  for (const auto& [key, value] : bucket(rows, kIndexBucket)) {
    if (key.size() < 12) continue;
    postings[be32(key)].emplace_back(value, be64(std::string_view(key).substr(4)));
  }
  std::optional<std::string> blob;
  std::optional<PqCodebookData> codebook;
  std::vector<std::vector<float>> centroids;
  for (const auto& [key, value] : bucket(rows, kCodeBucket)) {
    if (key == "quantizer") {
      blob = value;
    } else if (key == "pq_codebook") {
      auto cb = decode_pq_codebook(value);
      codebook = cb ? std::optional<PqCodebookData>(std::move(*cb)) : std::nullopt;
    } else if (key == "coarse_centroids") {
      auto c = decode_centroids(value);
      centroids = c ? std::move(*c) : std::vector<std::vector<float>>();
    }
  }
  uint8_t kind = 0;
  if (blob) {
    if (blob->size() >= 10 && rd32(blob->data()) == kBlobMagic && static_cast<uint8_t>((*blob)[4]) == 1 &&
        static_cast<uint8_t>((*blob)[5]) < 4) {
      kind = static_cast<uint8_t>((*blob)[5]);
    }
  } else if (codebook) {
    kind = 2;
  }
  // Every posting of a file has the code length its footer implies; a row of
  // another length cannot be stored and is dropped.
  const uint64_t code_len = posting_code_len(kind, config.dim, config.pq_num_sub);
  uint64_t total = 0, dropped = 0;
  for (auto it = postings.begin(); it != postings.end();) {
    auto& list = it->second;
    const size_t before = list.size();
    std::erase_if(list, [&](const auto& p) { return p.first.size() != code_len; });
    dropped += before - list.size();
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    total += list.size();
    it = list.empty() ? postings.erase(it) : std::next(it);
  }
  if (dropped > 0) {
    QV_LOG_WARN(kTarget, "[graph_sst] flush: dropped {} posting row(s) whose code is not {} bytes", dropped, code_len);
  }
  GraphSstWriterV2Params params{config.codebook_gen, config.dim, config.config_word, config.pq_num_sub, kind,
                                static_cast<uint8_t>(config.metric)};
  GraphSstWriterV2 writer(std::move(sink), params, total);
  writer.set_covered_raft_index(covered_raft_index);
  if (!postings.empty()) {
    if (auto st = writer.write_ivf_zone(postings); !st) return std::unexpected(st.error());
  }
  if (!centroids.empty()) {
    DbResult<void> st;
    if (blob) {
      st = writer.write_codebook_zone_with_blob(centroids, *blob);
    } else if (codebook) {
      st = writer.write_codebook_zone(centroids, *codebook);
    } else {
      // No quantizer to store: the default shape (code_len sub-quantizers of
      // dim / code_len) without centroid values, which reads back as an
      // empty product-quantizer codebook.
      PqCodebookData shape;
      shape.num_sub = config.pq_num_sub;
      shape.sub_dim = config.pq_num_sub == 0 ? 0 : config.dim / config.pq_num_sub;
      st = writer.write_codebook_zone(centroids, shape);
    }
    if (!st) return std::unexpected(st.error());
  }
  for (uint64_t id : tombstones) writer.add_tombstone(id);
  return std::move(writer).finish();
}

std::optional<std::pair<std::string, uint32_t>> split_partition_suffix(std::string_view name) {
  const size_t at = name.rfind('\x1e');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view suffix = name.substr(at + 1);
  if (suffix.size() <= 4 || !suffix.starts_with("part")) return std::nullopt;
  std::string_view digits = suffix.substr(4);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return std::pair{std::string(name.substr(0, at)), static_cast<uint32_t>(v)};
}

std::optional<std::string> strip_partition_suffix(std::string_view name) {
  if (auto split = split_partition_suffix(name)) return std::move(split->first);
  const size_t at = name.rfind('\x1f');
  const std::string_view prefix = at == std::string_view::npos ? std::string_view() : name.substr(0, at + 1);
  const std::string_view rest = at == std::string_view::npos ? name : name.substr(at + 1);
  if (rest.size() >= 8 && rest.starts_with("vecidx__")) return std::string(prefix) + "vecidx";
  return std::nullopt;
}

}  // namespace quorvane::engine::sst::graph_sst
