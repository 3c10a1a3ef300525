#include "engine/embedding/embedder.h"

#include <fmt/format.h>

#include <cstdio>

#include "engine/embedding/model_dirs.h"
#include "util/env.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvane::engine::embedding {

namespace fs = std::filesystem;

std::atomic<uint64_t> model_progress_count{0};

namespace {
constexpr const char* kLog = "quorvane::engine::embedding::model";
constexpr const char* kLabel = "EmbeddingModel::load";

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void progress(const std::string& line) { std::fprintf(stderr, "[EmbeddingModel::load] %s\n", line.c_str()); }
}  // namespace

std::string_view instruction_style_name(InstructionStyle s) {
  switch (s) {
    case InstructionStyle::E5: return "E5";
    case InstructionStyle::Bge: return "Bge";
    case InstructionStyle::None: return "None";
  }
  return "None";
}

std::string instruction_text(std::string_view text, InstructionStyle style, TextRole role) {
  switch (style) {
    case InstructionStyle::E5: return (role == TextRole::Query ? "query: " : "passage: ") + std::string(text);
    case InstructionStyle::Bge:
      if (role == TextRole::Query) return "Represent this sentence for searching relevant passages: " + std::string(text);
      return std::string(text);
    case InstructionStyle::None: return std::string(text);
  }
  return std::string(text);
}

InstructionStyle resolve_instruction_style(const std::string& model_tag) {
  if (auto v = util::env_text("QUORVANE_EMBEDDING_INSTRUCTION_STYLE")) {
    std::string s = util::to_ascii_lower(util::trim_unicode_whitespace(*v));
    if (s == "e5") return InstructionStyle::E5;
    if (s == "bge") return InstructionStyle::Bge;
    if (s == "none") return InstructionStyle::None;
  }
  std::string lower = util::to_ascii_lower(model_tag);
  if (lower.find("e5") != std::string::npos) return InstructionStyle::E5;
  if (lower.find("bge") != std::string::npos) return InstructionStyle::Bge;
  return InstructionStyle::None;
}

std::string resolve_model_tag(const fs::path& dir, uint64_t dim) {
  if (auto v = util::env_text("QUORVANE_EMBEDDING_MODEL_TAG")) {
    std::string_view t = util::trim_unicode_whitespace(*v);
    if (!t.empty()) return std::string(t);
  }
  std::string name = dir.filename().string();
  if (name.empty()) name = dir.parent_path().filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) name = "embedding-model";
  return fmt::format("{}@{}", name, dim);
}

uint64_t embedding_session_pool_size() { return util::env_u64_clamped("QUORVANE_EMBEDDING_SESSION_POOL", 1, 1, 16); }

uint64_t embedding_max_len() {
  uint64_t v = util::env_u64_plain("QUORVANE_EMBEDDING_MAX_LEN", 512);
  return v == 0 ? 512 : v;
}

std::expected<std::pair<fs::path, fs::path>, std::string> resolve_embedding_files(const fs::path& dir) {
  const std::pair<fs::path, fs::path> candidates[] = {
      {dir / "model.onnx", dir / "tokenizer.json"},
      {dir / "onnx" / "model.onnx", dir / "tokenizer.json"},
      {dir / "onnx" / "model.onnx", dir / "onnx" / "tokenizer.json"},
  };
  for (const auto& [m, t] : candidates) {
    if (path_exists(m) && path_exists(t))
      return std::make_pair(prefer_quantized_model(m, util::env_bool("QUORVANE_ORT_COREML", false)), t);
  }
  return std::unexpected(fmt::format("model.onnx/tokenizer.json not found in {} (checked root and onnx/)", dir.string()));
}

std::expected<std::shared_ptr<EmbeddingModel>, std::string> EmbeddingModel::load(const fs::path& dir) {
  auto files = resolve_embedding_files(dir);
  if (!files) return std::unexpected(files.error());
  const auto& [model_file, tokenizer_file] = *files;
  progress(fmt::format("begin model_dir={} model={} tokenizer={}", dir.string(), model_file.string(),
                       tokenizer_file.string()));
  if (auto r = load_onnx_runtime_with_intra_op_default(kLabel); !r) return std::unexpected(r.error());
  std::shared_ptr<EmbeddingModel> m(new EmbeddingModel());
  uint64_t pool = embedding_session_pool_size();
  SessionConfig config;
  config.tag = kLabel;
  config.allow_coreml = true;
  config.graph_optimization_level = util::env_bool("QUORVANE_ORT_COREML", false) ? 0 : 3;
  if (!util::env_bool("QUORVANE_ORT_DISABLE_INTRA_THREADS", false)) config.intra_threads = ort_num_threads();
  std::vector<std::unique_ptr<OrtSession>> sessions;
  for (uint64_t i = 1; i <= pool; ++i) {
    auto s = OrtSession::create(model_file.string(), config);
    if (!s) return std::unexpected(fmt::format("load model: {}", s.error()));
    if (i == 1) {
      auto shape = (*s)->first_output_shape();
      if (!shape.empty() && shape.back() > 0) m->dim_ = static_cast<uint64_t>(shape.back());
      m->num_inputs_ = (*s)->input_count();
      // A model that declares a fixed batch or sequence length of 0 can
      // never run a real input: refuse it here instead of looping on it.
      for (size_t k = 0; k < (*s)->input_count(); ++k)
        for (int64_t d : (*s)->input_shape(k))
          if (d == 0) return std::unexpected(fmt::format("load model: input {} declares a dimension of 0", k));
    }
    sessions.push_back(std::move(*s));
  }
  m->pool_ = std::make_unique<SessionPool>(std::move(sessions));
  auto tok = Tokenizer::from_file(tokenizer_file.string());
  if (!tok) return std::unexpected(fmt::format("load tokenizer: {}", tok.error()));
  m->tokenizer_ = std::move(*tok);
  m->tokenizer_.set_truncation(embedding_max_len());
  progress(fmt::format("ready dim={} num_inputs={} sessions={}", m->dim_, m->num_inputs_, pool));
  m->shrink_arena_ = arena_shrink_applies();
  m->model_tag_ = resolve_model_tag(dir, m->dim_);
  m->style_ = resolve_instruction_style(m->model_tag_);
  progress(fmt::format("model_tag={} instruction_style={}", m->model_tag_, instruction_style_name(m->style_)));
  return m;
}

std::expected<EmbeddingModel::RunResult, std::string> EmbeddingModel::run(const BatchTensors& b, size_t keep,
                                                                          std::string* run_error) {
  if (pool_->empty()) return std::unexpected("embedding session pool is empty");
  std::span<const int64_t> in[3] = {b.ids, b.mask, b.types};
  size_t n_in = num_inputs_ > 2 ? 3 : 2;
  auto [slot, index] = pool_->next();
  (void)index;
  std::lock_guard lock(slot->mu);
  runs_.fetch_add(1);
  auto out = slot->session->run(std::span(in, n_in), b.rows, b.width, shrink_arena_, 0);
  if (!out) {
    *run_error = out.error();
    return std::unexpected(out.error());
  }
  RunResult r;
  r.total = out->values.size();
  r.shape = std::move(out->shape);
  out->values.resize(std::min(out->values.size(), keep));
  r.values = std::move(out->values);
  return r;
}

std::expected<EmbeddingModel::SingleRun, std::string> EmbeddingModel::run_single(std::string_view text,
                                                                                const char* what) {
  auto enc = tokenizer_.encode(text, true);
  if (!enc) return std::unexpected(fmt::format("tokenize: {}", enc.error()));
  size_t n = enc->size();
  SingleRun s{make_batch({*enc}), {}, n};
  std::string run_error;
  auto r = run(s.batch, n * dim_, &run_error);
  if (!r) return std::unexpected(run_error.empty() ? r.error() : fmt::format("inference: {}", run_error));
  if (!r->shape.empty() && r->shape.back() > 0 && static_cast<uint64_t>(r->shape.back()) != dim_)
    return std::unexpected(fmt::format(
        "{} output per-token dim {} != index dim {} (dynamic-axis export with mismatched hidden size?)", what,
        r->shape.back(), dim_));
  if (r->total < n * dim_)
    return std::unexpected(fmt::format("{} output too small: got {}, expected at least {} (seq={}, dim={})", what,
                                       r->total, n * dim_, n, dim_));
  s.hidden = std::move(r->values);
  return s;
}

std::expected<std::vector<float>, std::string> EmbeddingModel::embed(std::string_view text) {
  if (auto hit = cache_.get(text)) return *hit;
  auto s = run_single(text, "embed");
  if (!s) return std::unexpected(s.error());
  std::vector<float> v = mean_pool_normalize(s->hidden.data(), s->batch.mask.data(), s->tokens, dim_);
  cache_.put(text, v);
  return v;
}

std::expected<std::vector<std::vector<float>>, std::string> EmbeddingModel::embed_tokens(std::string_view text) {
  auto s = run_single(text, "embed_tokens");
  if (!s) return std::unexpected(s.error());
  std::vector<std::vector<float>> rows;
  for (size_t t = 0; t < s->tokens; ++t) {
    if (s->batch.mask[t] <= 0) continue;
    std::vector<float> row(s->hidden.begin() + static_cast<std::ptrdiff_t>(t * dim_),
                           s->hidden.begin() + static_cast<std::ptrdiff_t>((t + 1) * dim_));
    l2_normalize(row);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<std::vector<std::vector<float>>, std::string> EmbeddingModel::infer_batch(
    const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<std::vector<float>>{};
  std::vector<Encoding> encs;
  encs.reserve(texts.size());
  for (const auto& t : texts) {
    auto e = tokenizer_.encode(t, true);
    if (!e) return std::unexpected(fmt::format("tokenize batch: {}", e.error()));
    encs.push_back(std::move(*e));
  }
  BatchTensors b = make_batch(encs, 1);
  size_t want = b.rows * b.width * dim_;
  std::string run_error;
  auto r = run(b, want, &run_error);
  if (!r) {
    if (run_error.empty()) return std::unexpected(r.error());
    QV_LOG_WARN(kLog, "[EmbeddingModel] batch inference failed (batch={}, max_seq={}), fallback to per-item: {}", b.rows,
                b.width, run_error);
    return embed_each(texts);
  }
  if (!r->shape.empty() && r->shape.back() > 0 && static_cast<uint64_t>(r->shape.back()) != dim_)
    return std::unexpected(fmt::format(
        "batch output per-token dim {} != index dim {} (dynamic-axis export with mismatched hidden size?)",
        r->shape.back(), dim_));
  if (r->total < want)
    return std::unexpected(fmt::format("batch output too small: got {}, expected at least {} (batch={}, seq={}, dim={})",
                                       r->total, want, b.rows, b.width, dim_));
  std::vector<std::vector<float>> out;
  out.reserve(b.rows);
  for (size_t row = 0; row < b.rows; ++row)
    out.push_back(mean_pool_normalize(r->values.data() + row * b.width * dim_, b.mask.data() + row * b.width, b.width,
                                      dim_));
  return out;
}

std::expected<std::vector<std::vector<float>>, std::string> EmbeddingModel::embed_each(
    const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out;
  for (const auto& t : texts) {
    auto v = embed(t);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

std::expected<std::vector<std::vector<float>>, std::string> EmbeddingModel::embed_batch(
    const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out(texts.size());
  std::vector<size_t> misses;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (auto hit = cache_.get(texts[i])) out[i] = std::move(*hit);
    else misses.push_back(i);
  }
  if (misses.empty()) return out;
  std::vector<std::string> miss_texts;
  for (size_t i : misses) miss_texts.push_back(texts[i]);
  auto vecs = infer_batch(miss_texts);
  model_progress_count.fetch_add(1, std::memory_order_relaxed);
  if (!vecs) return std::unexpected(vecs.error());
  for (size_t k = 0; k < misses.size(); ++k) {
    // Every vector is normalised before it is cached, whichever path made it.
    l2_normalize((*vecs)[k]);
    cache_.put(miss_texts[k], (*vecs)[k]);
    out[misses[k]] = std::move((*vecs)[k]);
  }
  return out;
}

std::expected<std::vector<std::vector<float>>, std::string> EmbeddingModel::embed_passages(
    const std::vector<std::string>& texts) {
  std::vector<std::string> prefixed;
  prefixed.reserve(texts.size());
  for (const auto& t : texts) prefixed.push_back(instruction_text(t, style_, TextRole::Passage));
  return embed_batch(prefixed);
}

std::shared_ptr<EmbeddingModel> load_embedding_model() {
  auto dir = find_model_dir("QUORVANE_EMBEDDING_MODEL", "multilingual-e5-small", ModelDirTest::WithTokenizer);
  if (!dir) {
    std::fprintf(stderr, "[EmbeddingModel] no embedding model found; searched %s\n",
                 searched_model_dirs("multilingual-e5-small").c_str());
    return nullptr;
  }
  auto m = EmbeddingModel::load(*dir);
  if (!m) {
    std::fprintf(stderr, "[EmbeddingModel] failed to load from %s: %s\n", dir->string().c_str(), m.error().c_str());
    return nullptr;
  }
  return *m;
}

}  // namespace quorvane::engine::embedding
