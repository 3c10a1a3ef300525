// The cross-encoder reranker: one raw relevance score per (query, passage)
// pair from the model's positive column, with a per-reranker score cache.
// Only the dynamic route runs here: the fixed-shape buckets need the CoreML
// provider, which this platform does not have.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/embedding/onnx_encoder.h"

namespace quorvane::engine::embedding {

uint64_t reranker_pool_size();   // QUORVANE_RERANKER_POOL_SIZE 1..8, default 1
uint64_t reranker_batch_max();   // QUORVANE_RERANKER_BATCH_MAX 1..256, default 16
uint64_t reranker_score_cache_max();  // QUORVANE_RERANKER_SCORE_CACHE_MAX, default 8192, at most 1000000

// Output column of the relevant class from config.json's id2label; the
// reason is set when the default 1 was used because of a problem.
uint64_t positive_label_index(const std::filesystem::path& dir, uint64_t num_labels, std::string* reason = nullptr);
// Values per row of a flat output, or the size error.
std::expected<uint64_t, std::string> check_output_labels(size_t len, size_t rows, uint64_t width);
uint64_t score_cache_key(std::string_view query, std::string_view passage);

// Passage order by score, highest first. Non-finite scores never take part
// in the comparison as numbers: NaN ranks below everything, and equal
// scores keep index order.
std::vector<size_t> order_by_score(const std::vector<float>& scores);

class Reranker {
 public:
  static std::expected<std::shared_ptr<Reranker>, std::string> load(const std::filesystem::path& dir);

  std::expected<std::vector<float>, std::string> score_cached(std::string_view query,
                                                              const std::vector<std::string>& passages);
  std::expected<std::vector<float>, std::string> score_batch(std::string_view query,
                                                             const std::vector<std::string>& passages);
  std::expected<std::vector<float>, std::string> score_chunk(std::string_view query,
                                                             const std::vector<std::string>& passages);

  // With QUORVANE_RERANKER_WARMUP on: scores min(batch max x pool, 64)
  // synthetic passages once (not cached); the outcome is only logged.
  void warmup();

  uint64_t num_labels() const { return num_labels_; }
  uint64_t positive_index() const { return positive_index_; }
  uint64_t model_runs() const { return runs_.load(); }
  size_t cache_size() const;

 private:
  Reranker() = default;
  std::unique_ptr<OnnxEncoder> encoder_;
  uint64_t num_labels_ = 0;
  uint64_t positive_index_ = 1;
  mutable std::mutex cache_mu_;
  std::unordered_map<uint64_t, std::tuple<std::string, std::string, float>> cache_;
  std::atomic<uint64_t> runs_{0};
};

// Finds (QUORVANE_RERANKER_MODEL, "mmarco-mMiniLMv2") and loads; none when
// absent or broken (logged).
std::shared_ptr<Reranker> load_reranker();

}  // namespace quorvane::engine::embedding
