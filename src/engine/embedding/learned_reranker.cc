#include "engine/embedding/learned_reranker.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/env.h"
#include "util/log.h"

namespace quorvane::engine::embedding {

namespace {
constexpr const char* kEof = "learned_reranker: unexpected EOF";

uint32_t u32_at(std::string_view b, size_t off) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + off);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
float f32_at(std::string_view b, size_t off) {
  uint32_t u = u32_at(b, off);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
}  // namespace

std::expected<LearnedReranker, std::string> LearnedReranker::from_bytes(std::string_view b) {
  if (b.size() < 8) return std::unexpected(kEof);
  if (b.substr(0, 8) != "XEMGBDT2") return std::unexpected("learned_reranker: bad magic / unsupported model version");
  if (b.size() < 20) return std::unexpected(kEof);
  LearnedReranker m;
  m.base_score_ = f32_at(b, 8);
  m.reserved_ = u32_at(b, 12);
  uint32_t trees = u32_at(b, 16);
  // Reserve only what the file could hold, so a false count cannot claim memory.
  m.trees_.reserve(std::min<size_t>(trees, (b.size() - 20) / 4));
  size_t off = 20;
  for (uint32_t t = 0; t < trees; ++t) {
    if (b.size() - off < 4) return std::unexpected(kEof);
    uint32_t nodes = u32_at(b, off);
    off += 4;
    std::vector<GbdtNode> tree;
    tree.reserve(std::min<size_t>(nodes, (b.size() - off) / 20));
    for (uint32_t n = 0; n < nodes; ++n) {
      if (b.size() - off < 20) return std::unexpected(kEof);
      tree.push_back({u32_at(b, off), f32_at(b, off + 4), u32_at(b, off + 8), u32_at(b, off + 12), f32_at(b, off + 16)});
      off += 20;
    }
    m.trees_.push_back(std::move(tree));
  }
  return m;
}

std::expected<LearnedReranker, std::string> LearnedReranker::read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("learned_reranker: read " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return from_bytes(ss.str());
}

float LearnedReranker::predict(const std::array<float, kFeatures>& x) const {
  float sum = base_score_;
  for (const auto& tree : trees_) {
    if (tree.empty()) continue;
    size_t node = 0;
    for (int visits = 0; visits < 64; ++visits) {
      const GbdtNode& n = tree[node];
      if (n.feature == GbdtNode::kLeaf) {
        sum += n.leaf_value;
        break;
      }
      float v = n.feature < kFeatures ? x[n.feature] : 0.0f;
      uint32_t next = v <= n.threshold ? n.left : n.right;  // NaN on either side goes right
      if (next >= tree.size()) break;
      node = next;
    }
  }
  return sum;
}

std::optional<LearnedReranker> load_learned_reranker() {
  auto path = util::env_text("QUORVANE_LEARNED_RERANKER_MODEL");
  if (!path || path->empty()) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return std::nullopt;
  auto m = LearnedReranker::read_file(*path);
  if (!m) {
    QV_LOG_WARN("quorvane::engine::embedding::learned_reranker", "[learned_reranker] failed to load {}: {}", *path,
                m.error());
    return std::nullopt;
  }
  return *m;
}

}  // namespace quorvane::engine::embedding
