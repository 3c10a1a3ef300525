#include "engine/embedding/session_pool.h"

#include <fmt/format.h>

#include <cmath>

#include "engine/embedding/tokenizer.h"

namespace quorvane::engine::embedding {

std::expected<std::vector<std::unique_ptr<OrtSession>>, std::string> build_sessions(const std::string& model_path,
                                                                                   const SessionConfig& config,
                                                                                   size_t count,
                                                                                   const std::string& label) {
  std::vector<std::unique_ptr<OrtSession>> out;
  for (size_t i = 0; i < count; ++i) {
    auto s = OrtSession::create(model_path, config);
    if (!s) return std::unexpected(fmt::format("{} session {}/{}: {}: load model: {}", label, i, count, label, s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

BatchTensors make_batch(const std::vector<Encoding>& encodings, size_t min_width) {
  BatchTensors b;
  b.rows = encodings.size();
  b.width = min_width;
  for (const auto& e : encodings) b.width = std::max(b.width, e.size());
  b.ids.assign(b.rows * b.width, 0);
  b.mask.assign(b.rows * b.width, 0);
  b.types.assign(b.rows * b.width, 0);
  for (size_t r = 0; r < b.rows; ++r) {
    const Encoding& e = encodings[r];
    for (size_t t = 0; t < e.size() && t < b.width; ++t) {
      b.ids[r * b.width + t] = e.ids[t];
      b.mask[r * b.width + t] = t < e.attention_mask.size() ? e.attention_mask[t] : 1;
      b.types[r * b.width + t] = t < e.type_ids.size() ? e.type_ids[t] : 0;
    }
  }
  return b;
}

void l2_normalize(std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  if (!std::isfinite(s)) {
    std::fill(v.begin(), v.end(), 0.0f);
    return;
  }
  if (s > 0) {
    float inv = static_cast<float>(1.0 / std::sqrt(s));
    for (float& x : v) x *= inv;
  }
}

std::vector<float> mean_pool_normalize(const float* hidden, const int64_t* mask, size_t tokens, size_t dim) {
  std::vector<float> v(dim, 0.0f);
  double w = 0;
  for (size_t t = 0; t < tokens; ++t) {
    if (mask[t] <= 0) continue;
    float m = static_cast<float>(mask[t]);
    const float* row = hidden + t * dim;
    for (size_t d = 0; d < dim; ++d) v[d] += m * row[d];
    w += static_cast<double>(mask[t]);
  }
  if (w > 0)
    for (float& x : v) x = static_cast<float>(x / w);
  l2_normalize(v);
  return v;
}

}  // namespace quorvane::engine::embedding
