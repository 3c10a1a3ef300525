#include "engine/embedding/reranker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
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
constexpr const char* kLog = "quorvane::engine::embedding::reranker";
}

uint64_t reranker_pool_size() { return util::env_u64_clamped("QUORVANE_RERANKER_POOL_SIZE", 1, 1, 8); }
uint64_t reranker_batch_max() { return util::env_u64_clamped("QUORVANE_RERANKER_BATCH_MAX", 16, 1, 256); }
uint64_t reranker_score_cache_max() {
  return std::min<uint64_t>(util::env_u64_plain("QUORVANE_RERANKER_SCORE_CACHE_MAX", 8192), 1000000);
}

uint64_t positive_label_index(const fs::path& dir, uint64_t num_labels, std::string* reason_out) {
  if (num_labels == 1) return 0;
  std::string reason;
  std::optional<uint64_t> match;
  std::ifstream in(dir / "config.json", std::ios::binary);
  if (!in) {
    reason = "no readable config.json";
  } else {
    std::ostringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_discarded()) {
      reason = "unparsable config.json";
    } else if (!j.is_object() || !j.contains("id2label")) {
      reason = "config.json without id2label";
    } else {
      bool out_of_range = false;
      const auto& m = j["id2label"];
      if (m.is_object()) {
        std::map<std::string, const nlohmann::json*> sorted;
        for (auto it = m.begin(); it != m.end(); ++it) sorted[it.key()] = &it.value();
        for (const auto& [key, value] : sorted) {
          auto idx = util::parse_unsigned_decimal(key, UINT64_MAX);
          if (!idx) continue;
          if (num_labels != 0 && *idx >= num_labels) {
            out_of_range = true;
            continue;
          }
          std::string label = value->is_string() ? util::to_ascii_lower(value->get<std::string>()) : "";
          bool hit;
          if (label.find("relevant") != std::string::npos)
            hit = label.find("irrelevant") == std::string::npos && label.find("not") == std::string::npos;
          else
            hit = label.find("positive") != std::string::npos || label.find("entailment") != std::string::npos ||
                  label == "1" || label == "yes" || label == "true";
          if (hit) match = *idx;
        }
      }
      if (!match)
        reason = out_of_range ? "config.json id2label contains out-of-range index"
                              : "config.json id2label has no recognizable positive class";
    }
  }
  if (reason_out) *reason_out = reason;
  if (match) return *match;
  QV_LOG_WARN(kLog,
              "[Reranker] {} in {} \xE2\x80\x94 assuming positive/relevant class at index 1; if this model orders labels "
              "differently, ship a config.json with id2label or reranking will be inverted",
              reason, dir.string());
  return 1;
}

std::expected<uint64_t, std::string> check_output_labels(size_t len, size_t rows, uint64_t w) {
  if (rows == 0) return 0;
  if (w > 0) {
    if (len >= rows * w) return w;
    return std::unexpected(fmt::format("reranker output too small: got {}, expected {} (batch={}, num_labels={})", len,
                                       rows * w, rows, w));
  }
  if (len % rows != 0)
    return std::unexpected(
        fmt::format("reranker output length {} is not divisible by batch {} with symbolic num_labels", len, rows));
  if (len < rows)
    return std::unexpected(fmt::format(
        "reranker output too small: got {}, expected at least {} (batch={}, num_labels=symbolic)", len, rows, rows));
  return len / rows;
}

uint64_t score_cache_key(std::string_view query, std::string_view passage) {
  std::string buf;
  buf.reserve(query.size() + passage.size() + 4);
  buf.append(query);
  buf.append("\xFF\x1F\xFF", 3);
  buf.append(passage);
  buf.push_back(static_cast<char>(0xFF));
  return util::siphash13(buf, 0, 0);
}

std::vector<size_t> order_by_score(const std::vector<float>& scores) {
  std::vector<size_t> idx(scores.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  auto rank = [&](size_t i) {
    float s = scores[i];
    return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s;
  };
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    bool na = std::isnan(scores[a]), nb = std::isnan(scores[b]);
    if (na != nb) return nb;  // NaN after every number, -inf included
    return rank(a) > rank(b);
  });
  return idx;
}

std::expected<std::shared_ptr<Reranker>, std::string> Reranker::load(const fs::path& dir) {
  auto file = find_reranker_model_file(dir);
  if (!file)
    return std::unexpected(
        fmt::format("model.onnx not found in {} (checked model.onnx and onnx/model.onnx)", dir.string()));
  bool coreml = util::env_bool("QUORVANE_ORT_COREML", false);
  fs::path model = prefer_quantized_model(*file, coreml);
  std::error_code ec;
  if (!fs::exists(dir / "tokenizer.json", ec))
    return std::unexpected(fmt::format("tokenizer.json not found in {}", dir.string()));
  uint64_t requested = reranker_pool_size();
  uint64_t dynamic = coreml && !util::env_bool("QUORVANE_RERANKER_DYNAMIC_COREML_PARALLEL", false) ? 1 : requested;
  OnnxEncoderConfig config{std::nullopt, "Reranker::load", dynamic, true, true};
  auto enc = OnnxEncoder::load(model.string(), (dir / "tokenizer.json").string(), config);
  if (!enc) return std::unexpected(enc.error());
  std::shared_ptr<Reranker> r(new Reranker());
  r->encoder_ = std::move(*enc);
  r->num_labels_ = r->encoder_->output_width();
  r->positive_index_ = positive_label_index(dir, r->num_labels_);
  QV_LOG_INFO(kLog,
              "[Reranker] initialized cross-encoder dynamic_pool={} requested_pool={} static_buckets=0 coreml={} model={}",
              dynamic, requested, coreml, model.string());
  r->warmup();
  return r;
}

void Reranker::warmup() {
  if (!util::env_bool("QUORVANE_RERANKER_WARMUP", false)) return;
  uint64_t product = reranker_batch_max() * encoder_->pool_size();
  size_t n = static_cast<size_t>(std::clamp<uint64_t>(product, 1, 64));
  std::vector<std::string> passages;
  for (size_t i = 0; i < n; ++i)
    passages.push_back(fmt::format("warmup passage {}: user preference and timeline evidence.", i));
  auto start = std::chrono::steady_clock::now();
  auto r = score_batch("warmup query", passages);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (r) QV_LOG_INFO(kLog, "[Reranker] warmup completed batch={} elapsed_ms={}", n, ms);
  else QV_LOG_WARN(kLog, "[Reranker] warmup failed: {}", r.error());
}

std::expected<std::vector<float>, std::string> Reranker::score_chunk(std::string_view query,
                                                                     const std::vector<std::string>& passages) {
  if (passages.empty()) return std::vector<float>{};
  std::vector<Encoding> encs;
  for (const auto& p : passages) {
    auto e = encoder_->tokenizer().encode_pair(query, p, true);
    if (!e) return std::unexpected(fmt::format("tokenize batch: {}", e.error()));
    encs.push_back(std::move(*e));
  }
  runs_.fetch_add(1);
  auto out = encoder_->run_batch(encs, "reranker");
  if (!out) return std::unexpected(out.error());
  size_t rows = passages.size();
  auto labels = check_output_labels(out->values.size(), rows, num_labels_);
  if (!labels) return std::unexpected(labels.error());
  uint64_t t = *labels;
  std::vector<float> scores(rows);
  for (size_t i = 0; i < rows; ++i)
    scores[i] = t >= 2 ? out->values[i * t + std::min(positive_index_, t - 1)] : out->values[i];
  return scores;
}

std::expected<std::vector<float>, std::string> Reranker::score_batch(std::string_view query,
                                                                     const std::vector<std::string>& passages) {
  if (passages.empty()) return std::vector<float>{};
  size_t batch_max = reranker_batch_max();
  std::vector<std::vector<std::string>> chunks;
  for (size_t s = 0; s < passages.size(); s += batch_max)
    chunks.emplace_back(passages.begin() + static_cast<std::ptrdiff_t>(s),
                        passages.begin() + static_cast<std::ptrdiff_t>(std::min(s + batch_max, passages.size())));
  std::vector<float> scores;
  size_t group = std::max<size_t>(1, std::min(encoder_->pool_size(), chunks.size()));
  for (size_t g = 0; g < chunks.size(); g += group) {
    size_t end = std::min(g + group, chunks.size());
    std::vector<std::expected<std::vector<float>, std::string>> outs(end - g, std::unexpected("reranker worker panicked"));
    if (end - g == 1) {
      outs[0] = score_chunk(query, chunks[g]);
    } else {
      std::vector<std::jthread> workers;
      for (size_t c = g; c < end; ++c)
        workers.emplace_back([&, c] {
          try {
            outs[c - g] = score_chunk(query, chunks[c]);
          } catch (...) {
            outs[c - g] = std::unexpected("reranker worker panicked");
          }
        });
    }
    for (auto& o : outs) {
      if (!o) return std::unexpected(o.error());
      scores.insert(scores.end(), o->begin(), o->end());
    }
  }
  return scores;
}

std::expected<std::vector<float>, std::string> Reranker::score_cached(std::string_view query,
                                                                      const std::vector<std::string>& passages) {
  if (passages.empty()) return std::vector<float>{};
  uint64_t max = reranker_score_cache_max();
  if (max == 0) return score_batch(query, passages);
  std::vector<float> result(passages.size(), 0.0f);
  std::vector<size_t> miss_pos;
  std::vector<uint64_t> miss_keys;
  std::vector<std::string> miss_passages;
  {
    std::lock_guard lock(cache_mu_);
    for (size_t i = 0; i < passages.size(); ++i) {
      uint64_t k = score_cache_key(query, passages[i]);
      auto it = cache_.find(k);
      if (it != cache_.end() && std::get<0>(it->second) == query && std::get<1>(it->second) == passages[i]) {
        result[i] = std::get<2>(it->second);
      } else {
        miss_pos.push_back(i);
        miss_keys.push_back(k);
        miss_passages.push_back(passages[i]);
      }
    }
  }
  if (miss_pos.empty()) return result;
  auto scored = score_batch(query, miss_passages);
  if (!scored) return std::unexpected(scored.error());
  std::lock_guard lock(cache_mu_);
  if (cache_.size() + miss_pos.size() > max) cache_.clear();
  for (size_t k = 0; k < miss_pos.size(); ++k) {
    result[miss_pos[k]] = (*scored)[k];
    if (cache_.size() < max || cache_.contains(miss_keys[k]))
      cache_[miss_keys[k]] = {std::string(query), miss_passages[k], (*scored)[k]};
  }
  return result;
}

size_t Reranker::cache_size() const {
  std::lock_guard lock(cache_mu_);
  return cache_.size();
}

std::shared_ptr<Reranker> load_reranker() {
  auto dir = find_model_dir("QUORVANE_RERANKER_MODEL", "mmarco-mMiniLMv2", ModelDirTest::Reranker);
  if (!dir) {
    QV_LOG_INFO(kLog, "[Reranker] no cross-encoder found; searched {}", searched_model_dirs("mmarco-mMiniLMv2"));
    return nullptr;
  }
  auto r = Reranker::load(*dir);
  if (!r) {
    QV_LOG_WARN(kLog, "[Reranker] failed to load from {}: {}", dir->string(), r.error());
    return nullptr;
  }
  QV_LOG_INFO(kLog, "[Reranker] loaded cross-encoder from {}", dir->string());
  return *r;
}

}  // namespace quorvane::engine::embedding
