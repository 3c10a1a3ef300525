// The shared body of the pair-scoring encoders (NLI, cross-encoder): a
// tokenizer and a pool of sessions of one model file, run one batch at a
// time on the next slot in rotation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/embedding/session_pool.h"
#include "engine/embedding/tokenizer.h"

namespace quorvane::engine::embedding {

struct OnnxEncoderConfig {
  std::optional<size_t> max_len;
  std::string label;
  size_t pool_size = 1;
  bool allow_coreml = false;
  bool shrink_arena = false;
};

struct BatchTimings {
  uint64_t tensor_ms = 0, lock_wait_ms = 0, run_ms = 0;
  size_t slot = 0;
};

class OnnxEncoder {
 public:
  static std::expected<std::unique_ptr<OnnxEncoder>, std::string> load(const std::string& model_path,
                                                                       const std::string& tokenizer_path,
                                                                       const OnnxEncoderConfig& config);

  const Tokenizer& tokenizer() const { return tokenizer_; }
  size_t input_count() const { return input_count_; }
  size_t pool_size() const { return pool_->size(); }
  // Last declared dimension of the first output; 0 when not a fixed positive number.
  uint64_t output_width() const { return output_width_; }

  // Runs the encodings padded to the longest; errors begin with `prefix`.
  std::expected<FloatOutput, std::string> run_batch(const std::vector<Encoding>& encodings, const std::string& prefix,
                                                    BatchTimings* timings = nullptr);

 private:
  OnnxEncoder() = default;
  Tokenizer tokenizer_ = *Tokenizer::from_json(R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}}})");
  std::unique_ptr<SessionPool> pool_;
  size_t input_count_ = 0;
  uint64_t output_width_ = 0;
  bool shrink_arena_ = false;
};

}  // namespace quorvane::engine::embedding
