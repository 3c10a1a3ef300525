// The bit-level quantizer ("rabitq"): vectors are rotated by a seeded random
// orthonormal matrix, centred on the rotated training mean and reduced to
// one sign bit per dimension plus two per-vector factors.
//
// Immutable once trained or read; safe to share between threads. The same
// seed, dim and training set always give the same quantizer.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vector/config.h"
#include "engine/vector/distance.h"

namespace quorvane::engine::vector {

struct RabitqCode {
  std::vector<uint8_t> bits;  // ceil(dim / 8) bytes, bit k at byte k / 8, bit k % 8
  float residual_norm = 0;
  float code_alignment = 0;
};

// Row-major n x n matrix times an n-vector.
std::vector<float> rotate(std::span<const float> matrix, FloatView v);

class RabitqQuantizer {
 public:
  std::vector<float> rotation;          // dim * dim, row-major, orthonormal rows
  std::vector<float> rotated_centroid;  // dim
  RabitqConfig config;

  uint64_t dim() const { return config.dim; }
  uint64_t bit_bytes() const { return (config.dim + 7) / 8; }

  static std::expected<RabitqQuantizer, std::string> train(const RabitqConfig& config,
                                                           const std::vector<FloatView>& vectors);
  std::expected<RabitqCode, std::string> encode(FloatView v) const;
  // The rotated query minus the rotated centroid.
  std::expected<std::vector<float>, std::string> prepare_query(FloatView query) const;
  float estimate_distance(FloatView prepared, std::span<const uint8_t> bits, float residual_norm,
                          float code_alignment) const;

  std::string serialize() const;
  static std::expected<RabitqQuantizer, std::string> deserialize(std::string_view bytes);
};

}  // namespace quorvane::engine::vector
