// The NLI classifier: entailment / neutral / contradiction probabilities of
// (premise, hypothesis) pairs, cached per exact pair; large batches run as
// chunks on several sessions at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/embedding/onnx_encoder.h"

namespace quorvane::engine::embedding {

enum class NliLabel : uint8_t { Contradiction = 0, Neutral = 1, Entailment = 2 };

struct NliScores {
  float contradiction = 0, neutral = 0, entailment = 0;
  NliLabel label = NliLabel::Neutral;
};

struct NliLabelIndices {
  uint64_t contradiction = 2, neutral = 1, entailment = 0;
  bool operator==(const NliLabelIndices&) const = default;
};

// QUORVANE_NLI_POOL_SIZE (default 4, 1..8), QUORVANE_NLI_MAX_SEQ_LEN (16..512
// else 256), QUORVANE_NLI_BATCH_MAX (default 6, 1..128).
uint64_t nli_pool_size();
uint64_t nli_max_seq_len();
uint64_t nli_batch_max();

// Class columns from config.json's id2label; the reason is set when the
// default order was used.
NliLabelIndices nli_label_indices(const std::filesystem::path& dir, std::string* reason = nullptr);
// Softmax of the three class logits and the winning label. A NaN logit
// counts as the lowest possible value, so probabilities are always numbers.
NliScores nli_scores_from_logits(float contradiction, float neutral, float entailment);
std::string answer_hypothesis(std::string_view question);
uint64_t nli_pair_key(std::string_view premise, std::string_view hypothesis);

class NLI {
 public:
  // Finds (QUORVANE_NLI_MODEL, "nli-mdeberta") and loads; none when absent
  // or broken (logged).
  static std::shared_ptr<NLI> load();
  static std::expected<std::shared_ptr<NLI>, std::string> load_from(const std::filesystem::path& dir);

  std::expected<std::vector<NliScores>, std::string> classify_batch(
      const std::vector<std::pair<std::string, std::string>>& pairs);
  std::expected<std::vector<NliScores>, std::string> classify_chunk(
      const std::vector<std::pair<std::string, std::string>>& pairs);

  NliLabelIndices indices() const { return idx_; }
  size_t pool_size() const { return encoder_->pool_size(); }
  uint64_t model_runs() const { return runs_.load(); }
  size_t cache_size() const;

 private:
  NLI() = default;
  std::unique_ptr<OnnxEncoder> encoder_;
  NliLabelIndices idx_;
  mutable std::mutex cache_mu_;
  std::unordered_map<uint64_t, std::vector<std::tuple<std::string, std::string, NliScores>>> cache_;
  size_t cache_entries_ = 0;
  std::atomic<uint64_t> runs_{0};
};

}  // namespace quorvane::engine::embedding
