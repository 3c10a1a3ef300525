// The learned reranker: a gradient-boosted tree ensemble over 7 ranking
// features, read from a "XEMGBDT2" file (layout in
// docs/formats/learned-reranker.md). Immutable after loading.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::engine::embedding {

struct GbdtNode {
  static constexpr uint32_t kLeaf = 0xFFFFFFFFu;
  uint32_t feature = kLeaf;
  float threshold = 0;
  uint32_t left = 0, right = 0;
  float leaf_value = 0;
};

class LearnedReranker {
 public:
  static constexpr size_t kFeatures = 7;
  static std::expected<LearnedReranker, std::string> from_bytes(std::string_view bytes);
  static std::expected<LearnedReranker, std::string> read_file(const std::string& path);

  float predict(const std::array<float, kFeatures>& x) const;

  float base_score() const { return base_score_; }
  uint32_t reserved() const { return reserved_; }
  const std::vector<std::vector<GbdtNode>>& trees() const { return trees_; }

 private:
  float base_score_ = 0;
  uint32_t reserved_ = 0;
  std::vector<std::vector<GbdtNode>> trees_;
};

// QUORVANE_LEARNED_RERANKER_MODEL; none when unset, missing or unreadable.
std::optional<LearnedReranker> load_learned_reranker();

}  // namespace quorvane::engine::embedding
