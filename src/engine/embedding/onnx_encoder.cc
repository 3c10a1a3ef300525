#include "engine/embedding/onnx_encoder.h"

#include <fmt/format.h>

#include <chrono>

#include "util/env.h"

namespace quorvane::engine::embedding {

namespace {
uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}
}  // namespace

std::expected<std::unique_ptr<OnnxEncoder>, std::string> OnnxEncoder::load(const std::string& model_path,
                                                                           const std::string& tokenizer_path,
                                                                           const OnnxEncoderConfig& config) {
  if (auto r = load_onnx_runtime(config.label); !r) return std::unexpected(r.error());
  SessionConfig sc;
  sc.tag = config.label;
  sc.allow_coreml = config.allow_coreml;
  sc.graph_optimization_level = config.allow_coreml && util::env_bool("QUORVANE_ORT_COREML", false) ? 0 : 3;
  sc.intra_threads = ort_num_threads();
  auto sessions = build_sessions(model_path, sc, config.pool_size, config.label);
  if (!sessions) return std::unexpected(sessions.error());
  std::unique_ptr<OnnxEncoder> e(new OnnxEncoder());
  auto tok = Tokenizer::from_file(tokenizer_path);
  if (!tok) return std::unexpected(fmt::format("{} tokenizer: {}", config.label, tok.error()));
  e->tokenizer_ = std::move(*tok);
  if (config.max_len) e->tokenizer_.set_truncation(*config.max_len);
  if (sessions->empty()) return std::unexpected(fmt::format("{} session pool is empty", config.label));
  e->input_count_ = (*sessions)[0]->input_count();
  auto shape = (*sessions)[0]->first_output_shape();
  e->output_width_ = !shape.empty() && shape.back() > 0 ? static_cast<uint64_t>(shape.back()) : 0;
  e->pool_ = std::make_unique<SessionPool>(std::move(*sessions));
  e->shrink_arena_ = config.shrink_arena && arena_shrink_applies();
  return e;
}

std::expected<FloatOutput, std::string> OnnxEncoder::run_batch(const std::vector<Encoding>& encodings,
                                                               const std::string& prefix, BatchTimings* timings) {
  auto start = std::chrono::steady_clock::now();
  BatchTensors b = make_batch(encodings);
  BatchTimings t;
  t.tensor_ms = ms_since(start);
  std::span<const int64_t> in[3] = {b.ids, b.mask, b.types};
  size_t n_in = input_count_ >= 3 ? 3 : 2;
  auto [slot, index] = pool_->next();
  t.slot = index;
  auto wait = std::chrono::steady_clock::now();
  std::lock_guard lock(slot->mu);
  t.lock_wait_ms = ms_since(wait);
  auto run_start = std::chrono::steady_clock::now();
  auto out = slot->session->run(std::span(in, n_in), b.rows, b.width, shrink_arena_, 0);
  t.run_ms = ms_since(run_start);
  if (timings) *timings = t;
  if (!out) return std::unexpected(fmt::format("{} inference: {}", prefix, out.error()));
  return out;
}

}  // namespace quorvane::engine::embedding
