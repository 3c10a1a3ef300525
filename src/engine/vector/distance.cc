#include "engine/vector/distance.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace quorvane::engine::vector {

std::string_view metric_name(DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::L2:
      return "L2";
    case DistanceMetric::Cosine:
      return "Cosine";
    case DistanceMetric::InnerProduct:
      return "InnerProduct";
  }
  return "InnerProduct";
}

std::optional<DistanceMetric> metric_from_byte(uint8_t byte) {
  if (byte > 2) return std::nullopt;
  return static_cast<DistanceMetric>(byte);
}

std::expected<DistanceMetric, std::string> metric_from_json(const nlohmann::json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::unexpected(std::string("invalid type: expected enum DistanceMetric"));
  }
  for (auto m : {DistanceMetric::L2, DistanceMetric::Cosine, DistanceMetric::InnerProduct}) {
    if (name == metric_name(m)) return m;
  }
  return std::unexpected("unknown variant `" + name + "`, expected one of `L2`, `Cosine`, `InnerProduct`");
}

namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();

// 0 = not detected yet; otherwise level + 1.
std::atomic<uint8_t> g_feature_word{0};

KernelLevel detect() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return KernelLevel::Avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return KernelLevel::Avx2;
  return KernelLevel::Scalar;
}

inline KernelLevel level() {
  uint8_t word = g_feature_word.load(std::memory_order_relaxed);
  if (word == 0) [[unlikely]] {
    word = static_cast<uint8_t>(detect()) + 1;
    g_feature_word.store(word, std::memory_order_relaxed);
  }
  return static_cast<KernelLevel>(word - 1);
}

}  // namespace

KernelLevel detected_kernel_level() { return level(); }

namespace kernels {

float l2_squared_scalar(const float* a, const float* b, size_t n) {
  float sum = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1], d2 = a[i + 2] - b[i + 2], d3 = a[i + 3] - b[i + 3];
    sum += d0 * d0;
    sum += d1 * d1;
    sum += d2 * d2;
    sum += d3 * d3;
  }
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

float dot_scalar(const float* a, const float* b, size_t n) {
  float sum = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    sum += a[i] * b[i];
    sum += a[i + 1] * b[i + 1];
    sum += a[i + 2] * b[i + 2];
    sum += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

CosineParts cosine_parts_scalar(const float* a, const float* b, size_t n) {
  CosineParts p;
  for (size_t i = 0; i < n; ++i) {
    p.dot += a[i] * b[i];
    p.norm_a += a[i] * a[i];
    p.norm_b += b[i] * b[i];
  }
  return p;
}

// The wide kernels keep four independent accumulators over blocks of four
// vectors so that consecutive fused multiply-adds do not wait on each other;
// the accumulators are added, the lanes summed by halving, and the tail
// components added one by one.

__attribute__((target("avx2,fma"))) static inline float hsum256(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
  lo = _mm_add_ss(lo, _mm_shuffle_ps(lo, lo, 0x55));
  return _mm_cvtss_f32(lo);
}

__attribute__((target("avx2,fma"))) float l2_squared_avx2(const float* a, const float* b, size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    s0 = _mm256_fmadd_ps(d0, d0, s0);
    s1 = _mm256_fmadd_ps(d1, d1, s1);
    s2 = _mm256_fmadd_ps(d2, d2, s2);
    s3 = _mm256_fmadd_ps(d3, d3, s3);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    s0 = _mm256_fmadd_ps(d, d, s0);
  }
  const float lanes = hsum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  float tail = 0;
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    tail += d * d;
  }
  return lanes + tail;
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  const float lanes = hsum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  float tail = 0;
  for (; i < n; ++i) tail += a[i] * b[i];
  return lanes + tail;
}

__attribute__((target("avx2,fma"))) CosineParts cosine_parts_avx2(const float* a, const float* b, size_t n) {
  __m256 d0 = _mm256_setzero_ps(), d1 = _mm256_setzero_ps();
  __m256 aa0 = _mm256_setzero_ps(), aa1 = _mm256_setzero_ps();
  __m256 bb0 = _mm256_setzero_ps(), bb1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 x0 = _mm256_loadu_ps(a + i), y0 = _mm256_loadu_ps(b + i);
    const __m256 x1 = _mm256_loadu_ps(a + i + 8), y1 = _mm256_loadu_ps(b + i + 8);
    d0 = _mm256_fmadd_ps(x0, y0, d0);
    d1 = _mm256_fmadd_ps(x1, y1, d1);
    aa0 = _mm256_fmadd_ps(x0, x0, aa0);
    aa1 = _mm256_fmadd_ps(x1, x1, aa1);
    bb0 = _mm256_fmadd_ps(y0, y0, bb0);
    bb1 = _mm256_fmadd_ps(y1, y1, bb1);
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i), y = _mm256_loadu_ps(b + i);
    d0 = _mm256_fmadd_ps(x, y, d0);
    aa0 = _mm256_fmadd_ps(x, x, aa0);
    bb0 = _mm256_fmadd_ps(y, y, bb0);
  }
  CosineParts p{hsum256(_mm256_add_ps(d0, d1)), hsum256(_mm256_add_ps(aa0, aa1)), hsum256(_mm256_add_ps(bb0, bb1))};
  CosineParts tail;
  for (; i < n; ++i) {
    tail.dot += a[i] * b[i];
    tail.norm_a += a[i] * a[i];
    tail.norm_b += b[i] * b[i];
  }
  return {p.dot + tail.dot, p.norm_a + tail.norm_a, p.norm_b + tail.norm_b};
}

// g++ 12 reports its own undefined-vector placeholders inside the AVX-512
// intrinsics as uninitialised; the warning is about the compiler's header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) static inline float hsum512(__m512 v) {
  v = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
  v = _mm512_add_ps(v, _mm512_permute_ps(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm512_add_ps(v, _mm512_permute_ps(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm512_cvtss_f32(v);
}

__attribute__((target("avx512f"))) float l2_squared_avx512(const float* a, const float* b, size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
    const __m512 d2 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32));
    const __m512 d3 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48));
    s0 = _mm512_fmadd_ps(d0, d0, s0);
    s1 = _mm512_fmadd_ps(d1, d1, s1);
    s2 = _mm512_fmadd_ps(d2, d2, s2);
    s3 = _mm512_fmadd_ps(d3, d3, s3);
  }
  for (; i + 16 <= n; i += 16) {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    s0 = _mm512_fmadd_ps(d, d, s0);
  }
  const float lanes = hsum512(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
  float tail = 0;
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    tail += d * d;
  }
  return lanes + tail;
}

__attribute__((target("avx512f"))) float dot_avx512(const float* a, const float* b, size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), s2);
    s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), s3);
  }
  for (; i + 16 <= n; i += 16) s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
  const float lanes = hsum512(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
  float tail = 0;
  for (; i < n; ++i) tail += a[i] * b[i];
  return lanes + tail;
}

__attribute__((target("avx512f"))) CosineParts cosine_parts_avx512(const float* a, const float* b, size_t n) {
  __m512 d0 = _mm512_setzero_ps(), d1 = _mm512_setzero_ps();
  __m512 aa0 = _mm512_setzero_ps(), aa1 = _mm512_setzero_ps();
  __m512 bb0 = _mm512_setzero_ps(), bb1 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m512 x0 = _mm512_loadu_ps(a + i), y0 = _mm512_loadu_ps(b + i);
    const __m512 x1 = _mm512_loadu_ps(a + i + 16), y1 = _mm512_loadu_ps(b + i + 16);
    d0 = _mm512_fmadd_ps(x0, y0, d0);
    d1 = _mm512_fmadd_ps(x1, y1, d1);
    aa0 = _mm512_fmadd_ps(x0, x0, aa0);
    aa1 = _mm512_fmadd_ps(x1, x1, aa1);
    bb0 = _mm512_fmadd_ps(y0, y0, bb0);
    bb1 = _mm512_fmadd_ps(y1, y1, bb1);
  }
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(a + i), y = _mm512_loadu_ps(b + i);
    d0 = _mm512_fmadd_ps(x, y, d0);
    aa0 = _mm512_fmadd_ps(x, x, aa0);
    bb0 = _mm512_fmadd_ps(y, y, bb0);
  }
  CosineParts p{hsum512(_mm512_add_ps(d0, d1)), hsum512(_mm512_add_ps(aa0, aa1)), hsum512(_mm512_add_ps(bb0, bb1))};
  CosineParts tail;
  for (; i < n; ++i) {
    tail.dot += a[i] * b[i];
    tail.norm_a += a[i] * a[i];
    tail.norm_b += b[i] * b[i];
  }
  return {p.dot + tail.dot, p.norm_a + tail.norm_a, p.norm_b + tail.norm_b};
}

// Small rows (dim <= 16) fit one masked 16-lane load each.
__attribute__((target("avx512f"))) uint64_t nearest_small_avx512(const float* centroids, const float* q, size_t k,
                                                                   size_t dim) {
  const __mmask16 mask = static_cast<__mmask16>((1u << dim) - 1u);
  const __m512 qv = _mm512_maskz_loadu_ps(mask, q);
  float best = std::numeric_limits<float>::max();
  uint64_t index = 0;
  for (size_t c = 0; c < k; ++c) {
    const __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(mask, centroids + c * dim), qv);
    const float dist = hsum512(_mm512_mul_ps(d, d));
    if (dist < best) {
      best = dist;
      index = c;
    }
  }
  return index;
}

#pragma GCC diagnostic pop

}  // namespace kernels

float l2_squared(FloatView a, FloatView b) { return l2_squared_n(a.data(), b.data(), std::min(a.size(), b.size())); }

float l2_squared_n(const float* a, const float* b, size_t n) {
  switch (level()) {
    case KernelLevel::Avx512:
      return kernels::l2_squared_avx512(a, b, n);
    case KernelLevel::Avx2:
      return kernels::l2_squared_avx2(a, b, n);
    case KernelLevel::Scalar:
      break;
  }
  return kernels::l2_squared_scalar(a, b, n);
}

uint64_t nearest_l2_row(const float* centroids, const float* q, size_t k, size_t dim) {
  if (dim != 0 && dim <= 16 && level() == KernelLevel::Avx512) {
    return kernels::nearest_small_avx512(centroids, q, k, dim);
  }
  float best = std::numeric_limits<float>::max();
  uint64_t index = 0;
  for (size_t c = 0; c < k; ++c) {
    const float d = l2_squared_n(centroids + c * dim, q, dim);
    if (d < best) {
      best = d;
      index = c;
    }
  }
  return index;
}

float dot(FloatView a, FloatView b) {
  const size_t n = std::min(a.size(), b.size());
  switch (level()) {
    case KernelLevel::Avx512:
      return kernels::dot_avx512(a.data(), b.data(), n);
    case KernelLevel::Avx2:
      return kernels::dot_avx2(a.data(), b.data(), n);
    case KernelLevel::Scalar:
      break;
  }
  return kernels::dot_scalar(a.data(), b.data(), n);
}

CosineParts cosine_parts(FloatView a, FloatView b) {
  const size_t n = std::min(a.size(), b.size());
  switch (level()) {
    case KernelLevel::Avx512:
      return kernels::cosine_parts_avx512(a.data(), b.data(), n);
    case KernelLevel::Avx2:
      return kernels::cosine_parts_avx2(a.data(), b.data(), n);
    case KernelLevel::Scalar:
      break;
  }
  return kernels::cosine_parts_scalar(a.data(), b.data(), n);
}

float metric_distance(DistanceMetric metric, FloatView a, FloatView b) {
  switch (metric) {
    case DistanceMetric::L2:
      return l2_squared(a, b);
    case DistanceMetric::Cosine: {
      const CosineParts p = cosine_parts(a, b);
      const float den = std::sqrt(p.norm_a * p.norm_b);
      if (den < kEpsilon) return 1.0f;
      return 1.0f - p.dot / den;
    }
    default:
      return -dot(a, b);
  }
}

float maxsim_score(FloatView query_tokens, FloatView doc_tokens, size_t dim) {
  if (dim == 0 || query_tokens.empty() || doc_tokens.empty() || query_tokens.size() < dim ||
      doc_tokens.size() < dim) {
    return 0.0f;
  }
  const size_t nq = query_tokens.size() / dim;
  const size_t nd = doc_tokens.size() / dim;
  float total = 0.0f;
  for (size_t i = 0; i < nq; ++i) {
    const FloatView q = query_tokens.subspan(i * dim, dim);
    float best = -std::numeric_limits<float>::infinity();
    for (size_t j = 0; j < nd; ++j) {
      const float s = dot(q, doc_tokens.subspan(j * dim, dim));
      if (s > best) best = s;
    }
    total += best;
  }
  return total;
}

}  // namespace quorvane::engine::vector
