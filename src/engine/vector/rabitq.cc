#include "engine/vector/rabitq.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/vector/bytes.h"
#include "engine/vector/limits.h"

namespace quorvane::engine::vector {

namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
constexpr char kMagic[4] = {'R', 'B', 'T', 'Q'};

struct SplitMix64 {
  uint64_t state;
  uint64_t next() {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  float uniform() { return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f); }
  float gaussian() {
    const float u1 = uniform();
    const float u2 = uniform();
    return std::cos(6.2831855f * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 1e-7f)));
  }
};

// Per row: dim Gaussian draws, modified Gram-Schmidt against the earlier
// rows, then normalisation (a degenerate row becomes the unit vector e_i).
std::vector<float> random_rotation(uint64_t dim, uint64_t seed) {
  SplitMix64 rng{seed ^ 0x9e3779b97f4a7c15ull};
  std::vector<float> m(dim * dim);
  for (uint64_t i = 0; i < dim; ++i) {
    float* row = m.data() + i * dim;
    for (uint64_t j = 0; j < dim; ++j) row[j] = rng.gaussian();
    for (uint64_t r = 0; r < i; ++r) {
      const float* prev = m.data() + r * dim;
      const float d = dot(FloatView(row, dim), FloatView(prev, dim));
      for (uint64_t j = 0; j < dim; ++j) row[j] -= d * prev[j];
    }
    const float norm = std::sqrt(dot(FloatView(row, dim), FloatView(row, dim)));
    if (norm > 1e-6f) {
      for (uint64_t j = 0; j < dim; ++j) row[j] /= norm;
    } else {
      for (uint64_t j = 0; j < dim; ++j) row[j] = j == i ? 1.0f : 0.0f;
    }
  }
  return m;
}

}  // namespace

std::vector<float> rotate(std::span<const float> matrix, FloatView v) {
  const size_t n = v.size();
  std::vector<float> out(n);
  for (size_t i = 0; i < n && (i + 1) * n <= matrix.size(); ++i) out[i] = dot(matrix.subspan(i * n, n), v);
  return out;
}

std::expected<RabitqQuantizer, std::string> RabitqQuantizer::train(const RabitqConfig& config,
                                                                   const std::vector<FloatView>& vectors) {
  if (vectors.empty()) return std::unexpected(std::string("training data must not be empty"));
  for (const FloatView v : vectors) {
    if (v.size() != config.dim) return std::unexpected(std::string("training vector dimension mismatch"));
  }
  if (config.dim > kMaxRabitqDim) {
    return std::unexpected(fmt::format("rabitq dim {} exceeds the limit of {}", config.dim, kMaxRabitqDim));
  }
  RabitqQuantizer q;
  q.config = config;
  q.rotation = random_rotation(config.dim, config.seed);
  std::vector<float> mean(config.dim, 0.0f);
  for (const FloatView v : vectors) {
    for (uint64_t j = 0; j < config.dim; ++j) mean[j] += v[j];
  }
  const float inv = 1.0f / static_cast<float>(vectors.size());
  for (float& x : mean) x *= inv;
  q.rotated_centroid = rotate(q.rotation, mean);
  return q;
}

std::expected<RabitqCode, std::string> RabitqQuantizer::encode(FloatView v) const {
  if (v.size() != config.dim) return std::unexpected(std::string("vector dimension mismatch"));
  std::vector<float> s = rotate(rotation, v);
  RabitqCode code;
  code.bits.assign(bit_bytes(), 0);
  float sq = 0.0f, abs_sum = 0.0f;
  for (uint64_t k = 0; k < config.dim; ++k) {
    s[k] -= rotated_centroid[k];
    if (s[k] >= 0.0f) code.bits[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    sq += s[k] * s[k];
    abs_sum += std::fabs(s[k]);
  }
  const float n = std::sqrt(sq);
  code.residual_norm = n;
  if (n > kEpsilon) {
    const float a = (abs_sum / std::sqrt(static_cast<float>(config.dim))) / n;
    code.code_alignment = std::clamp(a, kEpsilon, 1.0f);
  } else {
    code.code_alignment = 1.0f;
  }
  return code;
}

std::expected<std::vector<float>, std::string> RabitqQuantizer::prepare_query(FloatView query) const {
  if (query.size() != config.dim) return std::unexpected(std::string("query dimension mismatch"));
  std::vector<float> out = rotate(rotation, query);
  for (uint64_t k = 0; k < config.dim; ++k) out[k] -= rotated_centroid[k];
  return out;
}

float RabitqQuantizer::estimate_distance(FloatView prepared, std::span<const uint8_t> bits, float n,
                                         float c) const {
  const uint64_t d = std::min<uint64_t>(std::min<uint64_t>(config.dim, prepared.size()), uint64_t{bits.size()} * 8);
  float x = 0.0f, qq = 0.0f;
  for (uint64_t k = 0; k < d; ++k) {
    const bool bit = (bits[k / 8] >> (k % 8)) & 1;
    x += bit ? prepared[k] : -prepared[k];
  }
  for (uint64_t k = 0; k < std::min<uint64_t>(config.dim, prepared.size()); ++k) qq += prepared[k] * prepared[k];
  x /= std::sqrt(static_cast<float>(config.dim));
  const float e = c > kEpsilon ? x * n / c : x * n;
  switch (config.metric) {
    case DistanceMetric::L2: {
      const float r = n * n + qq - 2.0f * e;
      return std::isnan(r) ? 0.0f : std::max(0.0f, r);
    }
    case DistanceMetric::Cosine: {
      const float den = n * std::sqrt(qq);
      if (den < kEpsilon) return 1.0f;
      return 1.0f - e / den;
    }
    case DistanceMetric::InnerProduct:
      return -e;
  }
  return -e;
}

std::string RabitqQuantizer::serialize() const {
  const std::string json = config_to_json(config);
  std::string out(kMagic, 4);
  append_le<uint32_t>(out, static_cast<uint32_t>(json.size()));
  out += json;
  append_le<uint64_t>(out, rotation.size());
  append_floats(out, rotation);
  append_le<uint64_t>(out, rotated_centroid.size());
  append_floats(out, rotated_centroid);
  return out;
}

namespace {

std::expected<std::vector<float>, std::string> read_f32_vec(ByteReader& in) {
  auto count = in.read<uint64_t>();
  if (!count) return std::unexpected(std::string("unexpected EOF reading f32 vec length"));
  const uint64_t remaining = in.remaining();
  if (*count > remaining / 4) return std::unexpected(budget_error("rabitq f32", *count, remaining, 4));
  return *in.floats(*count);
}

}  // namespace

std::expected<RabitqQuantizer, std::string> RabitqQuantizer::deserialize(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.substr(0, 4) != std::string_view(kMagic, 4)) {
    return std::unexpected(std::string("invalid RabitqQuantizer magic"));
  }
  ByteReader in(bytes.substr(4));
  auto len = in.read<uint32_t>();
  if (!len) return std::unexpected(std::string("unexpected EOF reading config length"));
  auto json = in.take(*len);
  if (!json) return std::unexpected(std::string("unexpected EOF reading config"));
  auto config = parse_rabitq_config(*json);
  if (!config) return std::unexpected("rabitq config deserialize: " + config.error());
  auto rotation = read_f32_vec(in);
  if (!rotation) return std::unexpected(rotation.error());
  auto centroid = read_f32_vec(in);
  if (!centroid) return std::unexpected(centroid.error());
  // dim * dim may wrap around for a forged dim; compare without multiplying.
  const uint64_t dim = config->dim;
  const uint64_t nr = rotation->size();
  if (dim == 0 ? nr != 0 : (nr % dim != 0 || nr / dim != dim)) {
    return std::unexpected(std::string("rotation matrix length mismatch on load"));
  }
  if (centroid->size() != dim) return std::unexpected(std::string("rotated centroid length mismatch on load"));
  RabitqQuantizer q;
  q.config = *config;
  q.rotation = std::move(*rotation);
  q.rotated_centroid = std::move(*centroid);
  return q;
}

}  // namespace quorvane::engine::vector
