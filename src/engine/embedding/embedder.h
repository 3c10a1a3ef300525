// The sentence embedder: a transformer encoder on a pool of sessions whose
// per-token output is mean-pooled with the attention mask and L2-normalised.
// Loaded once, shared by reference; every operation runs on the caller's
// thread and blocks for one model run.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/embedding/session_pool.h"
#include "engine/embedding/text_cache.h"
#include "engine/embedding/tokenizer.h"

namespace quorvane::engine::embedding {

enum class InstructionStyle { E5, Bge, None };
enum class TextRole { Query, Passage };
std::string_view instruction_style_name(InstructionStyle s);
std::string instruction_text(std::string_view text, InstructionStyle style, TextRole role);
// QUORVANE_EMBEDDING_INSTRUCTION_STYLE, else derived from the tag ("e5" or
// "bge" in its lower-cased text).
InstructionStyle resolve_instruction_style(const std::string& model_tag);
std::string resolve_model_tag(const std::filesystem::path& dir, uint64_t dim);

// QUORVANE_EMBEDDING_SESSION_POOL: 1..16, default 1.
uint64_t embedding_session_pool_size();
// QUORVANE_EMBEDDING_MAX_LEN: default 512; 0 also means 512 (a truncation
// to nothing would embed every text as the same vector).
uint64_t embedding_max_len();

// (model file, tokenizer file) of a model directory.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string> resolve_embedding_files(
    const std::filesystem::path& dir);

// Process-wide count of finished model batches (the ingest watchdog's sign
// of progress).
extern std::atomic<uint64_t> model_progress_count;

class EmbeddingModel {
 public:
  static std::expected<std::shared_ptr<EmbeddingModel>, std::string> load(const std::filesystem::path& dir);

  uint64_t dim() const { return dim_; }
  uint64_t num_inputs() const { return num_inputs_; }
  const std::string& model_tag() const { return model_tag_; }
  InstructionStyle instruction_style() const { return style_; }
  const Tokenizer& tokenizer() const { return tokenizer_; }

  // One text, through the text cache.
  std::expected<std::vector<float>, std::string> embed(std::string_view text);
  // One normalised row per kept token; the cache is not used.
  std::expected<std::vector<std::vector<float>>, std::string> embed_tokens(std::string_view text);
  // One padded run for all texts; falls back to one-by-one on a failed run.
  std::expected<std::vector<std::vector<float>>, std::string> infer_batch(const std::vector<std::string>& texts);
  std::expected<std::vector<std::vector<float>>, std::string> embed_each(const std::vector<std::string>& texts);
  // The batch entry point: cached texts are served from the cache, the
  // misses run as one batch and fill it.
  std::expected<std::vector<std::vector<float>>, std::string> embed_batch(const std::vector<std::string>& texts);
  std::expected<std::vector<std::vector<float>>, std::string> embed_passages(const std::vector<std::string>& texts);

  // Number of model runs so far (for tests and diagnostics).
  uint64_t model_runs() const { return runs_.load(); }
  const TextCache& text_cache() const { return cache_; }

 private:
  EmbeddingModel() = default;
  struct RunResult {
    std::vector<float> values;
    std::vector<int64_t> shape;
    size_t total = 0;
  };
  std::expected<RunResult, std::string> run(const BatchTensors& b, size_t keep, std::string* run_error);
  // Tokenize, run and check the per-token output of one text; `what` names
  // the operation in the size errors.
  struct SingleRun {
    BatchTensors batch;
    std::vector<float> hidden;
    size_t tokens = 0;
  };
  std::expected<SingleRun, std::string> run_single(std::string_view text, const char* what);

  Tokenizer tokenizer_ = *Tokenizer::from_json(R"({"model":{"type":"WordPiece","vocab":{"[UNK]":0}}})");
  std::unique_ptr<SessionPool> pool_ = std::make_unique<SessionPool>();
  uint64_t num_inputs_ = 0;
  uint64_t dim_ = 384;
  std::string model_tag_;
  InstructionStyle style_ = InstructionStyle::None;
  bool shrink_arena_ = false;
  TextCache cache_;
  std::atomic<uint64_t> runs_{0};
};

// Finds (QUORVANE_EMBEDDING_MODEL, "multilingual-e5-small") and loads the
// embedder; problems go to standard error and give none.
std::shared_ptr<EmbeddingModel> load_embedding_model();

}  // namespace quorvane::engine::embedding
