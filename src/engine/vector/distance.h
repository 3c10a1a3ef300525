// Distances between float vectors, shared by every vector index.
//
// One convention everywhere: smaller is nearer. L2 is the squared Euclidean
// distance, Cosine is one minus the cosine similarity, InnerProduct is the
// negated dot product.
//
// Every primitive reads only the common prefix of its two inputs
// (n = min(len(a), len(b))), allocates nothing, never fails and may run on
// any number of threads. The kernel (AVX-512F, AVX2 with FMA, or portable)
// is chosen on every call from a processor-feature word detected once per
// process; the three forms agree to within float rounding.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorvane::engine::vector {

enum class DistanceMetric : uint8_t { L2 = 0, Cosine = 1, InnerProduct = 2 };

// "L2", "Cosine", "InnerProduct".
std::string_view metric_name(DistanceMetric metric);
// The metric of a stored byte; nullopt for any value other than 0, 1, 2.
std::optional<DistanceMetric> metric_from_byte(uint8_t byte);
// JSON form: the variant name as a string; an object whose only key is such
// a name with the value null is accepted too. Anything else is an error
// text of the JSON reader.
std::expected<DistanceMetric, std::string> metric_from_json(const nlohmann::json& value);

using FloatView = std::span<const float>;

// Which kernel family the primitives use.
enum class KernelLevel : uint8_t { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// The level detected for this processor (cached after the first call).
KernelLevel detected_kernel_level();

float l2_squared(FloatView a, FloatView b);
float dot(FloatView a, FloatView b);
struct CosineParts {
  float dot = 0;
  float norm_a = 0;  // squared norm of a
  float norm_b = 0;  // squared norm of b
};
CosineParts cosine_parts(FloatView a, FloatView b);

// The distance of a to b under the metric. A metric byte outside the enum
// counts as InnerProduct here (stored bytes are checked by their readers).
float metric_distance(DistanceMetric metric, FloatView a, FloatView b);

// Late-interaction score: for each whole query token of `dim` floats, the
// best dot product with any whole document token, summed. 0 when dim is 0,
// either side is empty or shorter than dim.
float maxsim_score(FloatView query_tokens, FloatView doc_tokens, size_t dim);

// l2_squared over raw pointers of n floats each (the hot loops of the
// quantizers and k-means use it to skip building views).
float l2_squared_n(const float* a, const float* b, size_t n);

// Index of the nearest of k consecutive centroids of `dim` floats to q by
// squared Euclidean distance; ties to the lower index, NaN never wins, 0
// when nothing is below the largest finite float.
uint64_t nearest_l2_row(const float* centroids, const float* q, size_t k, size_t dim);

// Sort key of a distance: NaN counts as +infinity, so that no NaN reaches a
// comparison sort.
inline float sort_distance(float d) { return d != d ? __builtin_inff() : d; }

// The individual kernel forms, for tests and benchmarks. Calling a form the
// processor cannot run is undefined: check detected_kernel_level() first.
namespace kernels {
float l2_squared_scalar(const float* a, const float* b, size_t n);
float dot_scalar(const float* a, const float* b, size_t n);
CosineParts cosine_parts_scalar(const float* a, const float* b, size_t n);
float l2_squared_avx2(const float* a, const float* b, size_t n);
float dot_avx2(const float* a, const float* b, size_t n);
CosineParts cosine_parts_avx2(const float* a, const float* b, size_t n);
float l2_squared_avx512(const float* a, const float* b, size_t n);
float dot_avx512(const float* a, const float* b, size_t n);
CosineParts cosine_parts_avx512(const float* a, const float* b, size_t n);
}  // namespace kernels

}  // namespace quorvane::engine::vector
