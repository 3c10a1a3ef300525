// The 8-bit scalar quantizer ("sq8"): each component becomes one byte by a
// per-dimension affine map learnt from a sample.
//
// Immutable once trained or read; safe to share between threads.
//
// Stored form (little-endian): "SQ8\0", u32 L, L bytes of SqConfig JSON,
// then dim f32 mins, dim f32 inv_scales, dim f32 scales. maxs is rebuilt on
// read as scales * 255 + mins. See docs/formats/vector_quantizers.md.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vector/config.h"
#include "engine/vector/distance.h"

namespace quorvane::engine::vector {

class ScalarQuantizer {
 public:
  std::vector<float> mins;
  std::vector<float> maxs;
  std::vector<float> inv_scales;  // 255 / (max - min), 0 for a flat dimension
  std::vector<float> scales;      // (max - min) / 255, 0 for a flat dimension
  uint64_t dim = 0;
  DistanceMetric metric = DistanceMetric::L2;

  // "cannot train SQ on empty data" without vectors. Precondition: every
  // vector has dim components.
  static std::expected<ScalarQuantizer, std::string> train(uint64_t dim, DistanceMetric metric,
                                                           const std::vector<FloatView>& vectors);

  // One byte per input component (clamped to 0..255; NaN and flat
  // dimensions give 0).
  std::vector<uint8_t> encode(FloatView v) const;
  // Writes the code into out (out.size() >= min(v.size(), dim)).
  void encode_into(FloatView v, uint8_t* out) const;
  std::vector<float> decode(std::span<const uint8_t> code) const;
  uint64_t count_out_of_range(FloatView v) const;
  // dim blocks of 256 squared differences.
  std::vector<float> l2_table(FloatView query) const;
  // Code-space distance: the table sum with a table (L2), else the metric
  // distance to the decoded code; +infinity when the code is not dim bytes.
  float distance(FloatView query, const std::vector<float>& table, std::span<const uint8_t> code) const;

  std::string serialize() const;
  static std::expected<ScalarQuantizer, std::string> deserialize(std::string_view bytes);
};

}  // namespace quorvane::engine::vector
