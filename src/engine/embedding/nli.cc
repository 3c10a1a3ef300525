#include "engine/embedding/nli.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/embedding/model_dirs.h"
#include "util/env.h"
#include "util/hash.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvane::engine::embedding {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLog = "quorvane::engine::embedding::nli";
constexpr size_t kCacheMax = 32768;

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

uint64_t nli_pool_size() { return util::env_u64_clamped("QUORVANE_NLI_POOL_SIZE", 4, 1, 8); }
uint64_t nli_max_seq_len() {
  uint64_t v = util::env_u64_plain("QUORVANE_NLI_MAX_SEQ_LEN", 256);
  return v >= 16 && v <= 512 ? v : 256;
}
uint64_t nli_batch_max() { return util::env_u64_clamped("QUORVANE_NLI_BATCH_MAX", 6, 1, 128); }

NliLabelIndices nli_label_indices(const fs::path& dir, std::string* reason_out) {
  std::string reason;
  NliLabelIndices found;
  auto text = read_text(dir / "config.json");
  if (!text) {
    reason = "no readable config.json";
  } else {
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) {
      reason = "unparsable config.json";
    } else if (!j.is_object() || !j.contains("id2label")) {
      reason = "config.json without id2label";
    } else {
      std::optional<uint64_t> c, n, e;
      const auto& m = j["id2label"];
      if (m.is_object()) {
        std::map<std::string, const nlohmann::json*> sorted;  // byte order of the keys
        for (auto it = m.begin(); it != m.end(); ++it) sorted[it.key()] = &it.value();
        for (const auto& [key, value] : sorted) {
          auto idx = util::parse_unsigned_decimal(key, UINT64_MAX);
          if (!idx) continue;
          if (*idx >= 16) {
            reason = "config.json id2label contains out-of-range index (>= 16)";
            break;
          }
          std::string label = value->is_string() ? util::to_ascii_lower(value->get<std::string>()) : "";
          if (label.find("contradiction") != std::string::npos) c = *idx;
          else if (label.find("entailment") != std::string::npos) e = *idx;
          else if (label.find("neutral") != std::string::npos) n = *idx;
        }
      }
      if (reason.empty()) {
        if (c && n && e) found = NliLabelIndices{*c, *n, *e};
        else reason = "config.json id2label missing contradiction/neutral/entailment";
      }
    }
  }
  if (!reason.empty()) {
    QV_LOG_WARN(kLog,
                "[NLI] {} in {} \xE2\x80\x94 assuming bundled mDeBERTa label order [E=0,N=1,C=2]; if this model uses a "
                "different ordering, ship a config.json with id2label or predictions will be inverted",
                reason, dir.string());
    found = NliLabelIndices{};
  }
  if (reason_out) *reason_out = reason;
  return found;
}

NliScores nli_scores_from_logits(float c, float n, float e) {
  float l[3] = {c, n, e};
  for (float& x : l)
    if (std::isnan(x)) x = -std::numeric_limits<float>::infinity();
  float m = std::max({l[0], l[1], l[2]});
  float p[3];
  if (m == -std::numeric_limits<float>::infinity()) {
    p[0] = p[1] = p[2] = 1.0f / 3;
  } else if (m == std::numeric_limits<float>::infinity()) {
    int k = 0;
    for (float x : l) k += x == m;
    for (int i = 0; i < 3; ++i) p[i] = l[i] == m ? 1.0f / static_cast<float>(k) : 0.0f;
  } else {
    float s = 0;
    for (int i = 0; i < 3; ++i) s += p[i] = std::exp(l[i] - m);
    for (float& x : p) x /= s;
  }
  NliScores r{p[0], p[1], p[2], NliLabel::Neutral};
  if (r.contradiction >= r.entailment && r.contradiction >= r.neutral) r.label = NliLabel::Contradiction;
  else if (r.contradiction <= r.entailment && r.neutral <= r.entailment) r.label = NliLabel::Entailment;
  return r;
}

std::string answer_hypothesis(std::string_view question) {
  std::string_view q = util::trim_unicode_whitespace(question);
  while (!q.empty() && q.back() == '?') q.remove_suffix(1);
  q = util::trim_unicode_whitespace(q);
  std::string lower = util::to_ascii_lower(q);
  const std::pair<const char*, const char*> templates[] = {
      {"how many ", "The answer states how many {}."}, {"how old ", "The answer states the age for {}."},
      {"where ", "The answer states where {}."},       {"who ", "The answer identifies who {}."},
      {"what ", "The answer states what {}."},
  };
  for (const auto& [prefix, tmpl] : templates) {
    std::string_view p(prefix);
    if (lower.starts_with(p)) return fmt::format(fmt::runtime(tmpl), q.substr(p.size()));
  }
  return std::string(q);
}

uint64_t nli_pair_key(std::string_view premise, std::string_view hypothesis) {
  std::string buf;
  buf.reserve(premise.size() + hypothesis.size() + 2);
  buf.append(premise).push_back(static_cast<char>(0xFF));
  buf.append(hypothesis).push_back(static_cast<char>(0xFF));
  return util::siphash13(buf, 0, 0);
}

std::shared_ptr<NLI> NLI::load() {
  auto dir = find_model_dir("QUORVANE_NLI_MODEL", "nli-mdeberta", ModelDirTest::WithModel);
  if (!dir) {
    QV_LOG_INFO(kLog, "[NLI] no NLI model found; searched {}", searched_model_dirs("nli-mdeberta"));
    return nullptr;
  }
  auto r = load_from(*dir);
  if (!r) {
    QV_LOG_WARN(kLog, "[NLI] failed to load from {}: {}", dir->string(), r.error());
    return nullptr;
  }
  QV_LOG_INFO(kLog, "[NLI] loaded NLI model from {}", dir->string());
  return *r;
}

std::expected<std::shared_ptr<NLI>, std::string> NLI::load_from(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / "model.onnx", ec)) return std::unexpected(fmt::format("model.onnx not found in {}", dir.string()));
  fs::path model = prefer_quantized_model(dir / "model.onnx", false);
  if (!fs::exists(dir / "tokenizer.json", ec))
    return std::unexpected(fmt::format("tokenizer.json not found in {}", dir.string()));
  OnnxEncoderConfig config{nli_max_seq_len(), "NLI::load", nli_pool_size(), false, false};
  auto enc = OnnxEncoder::load(model.string(), (dir / "tokenizer.json").string(), config);
  if (!enc) return std::unexpected(enc.error());
  std::shared_ptr<NLI> nli(new NLI());
  nli->encoder_ = std::move(*enc);
  nli->idx_ = nli_label_indices(dir);
  QV_LOG_INFO(kLog, "[NLI] model loaded: pool={} {} inputs, output=[batch, *], labels=[C={},N={},E={}]",
              nli->encoder_->pool_size(), nli->encoder_->input_count(), nli->idx_.contradiction, nli->idx_.neutral,
              nli->idx_.entailment);
  return nli;
}

std::expected<std::vector<NliScores>, std::string> NLI::classify_chunk(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return std::vector<NliScores>{};
  std::vector<Encoding> encs;
  for (const auto& [p, h] : pairs) {
    auto e = encoder_->tokenizer().encode_pair(p, h, true);
    if (!e) return std::unexpected(fmt::format("tokenize NLI batch: {}", e.error()));
    encs.push_back(std::move(*e));
  }
  runs_.fetch_add(1);
  auto out = encoder_->run_batch(encs, "NLI");
  if (!out) return std::unexpected(out.error());
  size_t rows = pairs.size();
  uint64_t width = out->shape.empty() ? 0 : static_cast<uint64_t>(std::max<int64_t>(out->shape.back(), 0));
  if (width < 3)
    return std::unexpected(
        fmt::format("NLI output width too small: got {} per sample, expected >= 3 (3-class NLI head)", width));
  if (out->values.size() < rows * width)
    return std::unexpected(fmt::format("NLI output too small: got {}, expected {} (batch={}, width={})",
                                       out->values.size(), rows * width, rows, width));
  const std::pair<const char*, uint64_t> cols[] = {
      {"contradiction", idx_.contradiction}, {"neutral", idx_.neutral}, {"entailment", idx_.entailment}};
  for (const auto& [name, col] : cols)
    if (col >= width)
      return std::unexpected(fmt::format("NLI label index out of range for output width {}: {} index {}, labels=[C={},N={},E={}]",
                                         width, name, col, idx_.contradiction, idx_.neutral, idx_.entailment));
  std::vector<NliScores> scores;
  for (size_t r = 0; r < rows; ++r) {
    const float* row = out->values.data() + r * width;
    scores.push_back(nli_scores_from_logits(row[idx_.contradiction], row[idx_.neutral], row[idx_.entailment]));
  }
  return scores;
}

std::expected<std::vector<NliScores>, std::string> NLI::classify_batch(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return std::vector<NliScores>{};
  std::vector<std::optional<NliScores>> result(pairs.size());
  std::vector<uint64_t> keys;
  for (const auto& [p, h] : pairs) keys.push_back(nli_pair_key(p, h));
  {
    std::lock_guard lock(cache_mu_);
    for (size_t i = 0; i < pairs.size(); ++i) {
      auto it = cache_.find(keys[i]);
      if (it == cache_.end()) continue;
      for (const auto& [p, h, s] : it->second)
        if (p == pairs[i].first && h == pairs[i].second) result[i] = s;
    }
  }
  std::vector<size_t> misses;
  for (size_t i = 0; i < pairs.size(); ++i)
    if (!result[i]) misses.push_back(i);
  if (!misses.empty()) {
    std::vector<std::pair<std::string, std::string>> miss_pairs;
    for (size_t i : misses) miss_pairs.push_back(pairs[i]);
    size_t batch_max = nli_batch_max();
    std::vector<NliScores> scored;
    if (miss_pairs.size() > batch_max && encoder_->pool_size() > 1) {
      std::vector<std::vector<std::pair<std::string, std::string>>> chunks;
      for (size_t s = 0; s < miss_pairs.size(); s += batch_max)
        chunks.emplace_back(miss_pairs.begin() + static_cast<std::ptrdiff_t>(s),
                            miss_pairs.begin() + static_cast<std::ptrdiff_t>(std::min(s + batch_max, miss_pairs.size())));
      size_t group = std::min(encoder_->pool_size(), chunks.size());
      for (size_t g = 0; g < chunks.size(); g += group) {
        size_t end = std::min(g + group, chunks.size());
        std::vector<std::expected<std::vector<NliScores>, std::string>> outs(end - g, std::unexpected("NLI worker panicked"));
        {
          std::vector<std::jthread> workers;
          for (size_t c = g; c < end; ++c)
            workers.emplace_back([&, c] {
              try {
                outs[c - g] = classify_chunk(chunks[c]);
              } catch (...) {
                outs[c - g] = std::unexpected("NLI worker panicked");
              }
            });
        }
        for (auto& o : outs) {
          if (!o) return std::unexpected(o.error());
          scored.insert(scored.end(), o->begin(), o->end());
        }
      }
    } else {
      auto o = classify_chunk(miss_pairs);
      if (!o) return std::unexpected(o.error());
      scored = std::move(*o);
    }
    std::lock_guard lock(cache_mu_);
    if (cache_entries_ >= kCacheMax) {
      cache_.clear();
      cache_entries_ = 0;
    }
    for (size_t k = 0; k < misses.size(); ++k) {
      const auto& [p, h] = pairs[misses[k]];
      auto& bucket = cache_[keys[misses[k]]];
      bool replaced = false;
      for (auto& [bp, bh, bs] : bucket)
        if (bp == p && bh == h) {
          bs = scored[k];
          replaced = true;
        }
      if (!replaced) {
        bucket.emplace_back(p, h, scored[k]);
        ++cache_entries_;
      }
      result[misses[k]] = scored[k];
    }
  }
  std::vector<NliScores> out;
  for (auto& r : result) out.push_back(*r);
  return out;
}

size_t NLI::cache_size() const {
  std::lock_guard lock(cache_mu_);
  return cache_entries_;
}

}  // namespace quorvane::engine::embedding
