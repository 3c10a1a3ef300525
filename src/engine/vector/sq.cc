#include "engine/vector/sq.h"

#include <immintrin.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/vector/bytes.h"

namespace quorvane::engine::vector {

std::string budget_error(std::string_view what, uint64_t count, uint64_t remaining, uint64_t per_element) {
  return fmt::format("corrupt {} count {} exceeds remaining byte budget ({} bytes / {} per element = {} max)", what,
                     count, remaining, per_element, remaining / per_element);
}

namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr char kMagic[4] = {'S', 'Q', '8', '\0'};

}  // namespace

std::expected<ScalarQuantizer, std::string> ScalarQuantizer::train(uint64_t dim, DistanceMetric metric,
                                                                   const std::vector<FloatView>& vectors) {
  if (vectors.empty()) return std::unexpected(std::string("cannot train SQ on empty data"));
  ScalarQuantizer q;
  q.dim = dim;
  q.metric = metric;
  q.mins.assign(dim, kFloatMax);
  q.maxs.assign(dim, -kFloatMax);
  for (const FloatView v : vectors) {
    const size_t n = std::min<size_t>(dim, v.size());
    for (size_t j = 0; j < n; ++j) {
      if (v[j] < q.mins[j]) q.mins[j] = v[j];
      if (v[j] > q.maxs[j]) q.maxs[j] = v[j];
    }
  }
  q.inv_scales.assign(dim, 0.0f);
  q.scales.assign(dim, 0.0f);
  for (size_t j = 0; j < dim; ++j) {
    const float r = q.maxs[j] - q.mins[j];
    if (r >= kEpsilon) {
      q.mins[j] -= 0.05f * r;
      q.maxs[j] += 0.05f * r;
    }
    const float widened = q.maxs[j] - q.mins[j];
    if (widened >= kEpsilon) {
      q.inv_scales[j] = 255.0f / widened;
      q.scales[j] = widened / 255.0f;
    }
  }
  return q;
}

namespace {

// One component: (x - min) * inv_scale rounded half away from zero and
// clamped to 0..255; NaN and flat dimensions (inv_scale 0) give 0.
inline uint8_t encode_one(float x, float min, float inv) {
  if (inv == 0.0f) return 0;
  const float v = std::round((x - min) * inv);
  return v >= 255.0f ? 255 : (v > 0.0f ? static_cast<uint8_t>(v) : 0);
}

// The wide forms compute trunc(v) + (v - trunc(v) >= 0.5), which equals the
// rounding above for every v >= 0, and clamp with max/min, which turn NaN
// into 0. A flat dimension multiplies by 0 and so yields 0 (or NaN -> 0).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) size_t encode_avx512(const float* x, const float* mins, const float* inv,
                                                         uint8_t* out, size_t n) {
  const __m512 zero = _mm512_setzero_ps(), half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f),
               top = _mm512_set1_ps(255.0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(mins + i)),
                                   _mm512_loadu_ps(inv + i));
    const __m512 t = _mm512_roundscale_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __mmask16 up = _mm512_cmp_ps_mask(_mm512_sub_ps(v, t), half, _CMP_GE_OQ);
    __m512 r = _mm512_mask_add_ps(t, up, t, one);
    r = _mm512_min_ps(_mm512_max_ps(r, zero), top);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(r)));
  }
  return i;
}
#pragma GCC diagnostic pop

__attribute__((target("avx2,fma"))) size_t encode_avx2(const float* x, const float* mins, const float* inv,
                                                       uint8_t* out, size_t n) {
  const __m256 zero = _mm256_setzero_ps(), half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f),
               top = _mm256_set1_ps(255.0f);
  alignas(32) int32_t lanes[8];
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(mins + i)),
                                   _mm256_loadu_ps(inv + i));
    const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 up = _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(v, t), half, _CMP_GE_OQ), one);
    __m256 r = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(t, up), zero), top);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_cvttps_epi32(r));
    for (int j = 0; j < 8; ++j) out[i + j] = static_cast<uint8_t>(lanes[j]);
  }
  return i;
}

}  // namespace

void ScalarQuantizer::encode_into(FloatView v, uint8_t* out) const {
  const size_t n = std::min<size_t>(v.size(), dim);
  size_t i = 0;
  switch (detected_kernel_level()) {
    case KernelLevel::Avx512:
      i = encode_avx512(v.data(), mins.data(), inv_scales.data(), out, n);
      break;
    case KernelLevel::Avx2:
      i = encode_avx2(v.data(), mins.data(), inv_scales.data(), out, n);
      break;
    case KernelLevel::Scalar:
      break;
  }
  for (; i < n; ++i) out[i] = encode_one(v[i], mins[i], inv_scales[i]);
}

std::vector<uint8_t> ScalarQuantizer::encode(FloatView v) const {
  std::vector<uint8_t> code(std::min<size_t>(v.size(), dim));
  encode_into(v, code.data());
  return code;
}

std::vector<float> ScalarQuantizer::decode(std::span<const uint8_t> code) const {
  const size_t n = std::min<size_t>(code.size(), dim);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(code[i]) * scales[i] + mins[i];
  return out;
}

uint64_t ScalarQuantizer::count_out_of_range(FloatView v) const {
  const size_t n = std::min<size_t>(v.size(), dim);
  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (inv_scales[i] != 0.0f && (v[i] < mins[i] || v[i] > maxs[i])) ++count;
  }
  return count;
}

std::vector<float> ScalarQuantizer::l2_table(FloatView query) const {
  std::vector<float> table(dim * 256);
  const size_t n = std::min<size_t>(query.size(), dim);
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < 256; ++c) {
      const float d = query[i] - (static_cast<float>(c) * scales[i] + mins[i]);
      table[i * 256 + c] = d * d;
    }
  }
  return table;
}

float ScalarQuantizer::distance(FloatView query, const std::vector<float>& table, std::span<const uint8_t> code) const {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (code.size() != dim) return kInf;
  if (metric == DistanceMetric::L2) {
    if (table.size() != dim * 256) return kInf;
    float sum = 0;
    for (size_t i = 0; i < code.size(); ++i) sum += table[i * 256 + code[i]];
    return sum;
  }
  // Decoded into a per-thread buffer: the distance sits on the search path
  // and allocates nothing once the buffer has grown.
  thread_local std::vector<float> decoded;
  decoded.resize(dim);
  for (size_t i = 0; i < dim; ++i) decoded[i] = static_cast<float>(code[i]) * scales[i] + mins[i];
  return metric_distance(metric, query, decoded);
}

std::string ScalarQuantizer::serialize() const {
  const std::string config = config_to_json(SqConfig{dim, metric});
  std::string out(kMagic, 4);
  append_le<uint32_t>(out, static_cast<uint32_t>(config.size()));
  out += config;
  append_floats(out, mins);
  append_floats(out, inv_scales);
  append_floats(out, scales);
  return out;
}

std::expected<ScalarQuantizer, std::string> ScalarQuantizer::deserialize(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.substr(0, 4) != std::string_view(kMagic, 4)) {
    return std::unexpected(std::string("invalid ScalarQuantizer magic"));
  }
  ByteReader in(bytes.substr(4));
  auto len = in.read<uint32_t>();
  if (!len) return std::unexpected(std::string("unexpected EOF reading config length"));
  auto json = in.take(*len);
  if (!json) return std::unexpected(std::string("unexpected EOF reading config"));
  auto config = parse_sq_config(*json);
  if (!config) return std::unexpected("SQ config deserialize: " + config.error());
  const uint64_t remaining = in.remaining();
  if (remaining / 12 < config->dim) return std::unexpected(budget_error("SQ parameter dim", config->dim, remaining, 12));
  ScalarQuantizer q;
  q.dim = config->dim;
  q.metric = config->metric;
  auto mins = in.floats(q.dim);
  auto inv = mins ? in.floats(q.dim) : std::nullopt;
  auto scales = inv ? in.floats(q.dim) : std::nullopt;
  if (!scales) return std::unexpected(std::string("unexpected EOF reading SQ parameters"));
  q.mins = std::move(*mins);
  q.inv_scales = std::move(*inv);
  q.scales = std::move(*scales);
  q.maxs.resize(q.dim);
  for (size_t i = 0; i < q.dim; ++i) q.maxs[i] = q.scales[i] * 255.0f + q.mins[i];
  return q;
}

}  // namespace quorvane::engine::vector
