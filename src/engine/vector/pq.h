// The product quantizer ("pq"): a vector is cut into num_sub sub-vectors of
// width dim / num_sub, each replaced by the index of its nearest centroid in
// that sub-quantizer's codebook; distances to a query are summed from a
// per-query table.
//
// Codes: Bits8 writes one byte per sub-quantizer; Bits4 (16 centroids)
// packs two codes per byte, sub-quantizer 2j in the low nibble of byte j
// and 2j+1 in the high nibble, so a code is ceil(num_sub / 2) bytes.
//
// Immutable once trained, built or read; safe to share between threads.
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

// The partitioned index's flat codebook record.
struct FlatPqCodebook {
  uint32_t num_sub = 0;
  uint32_t num_centroids = 0;
  uint32_t sub_dim = 0;
  std::vector<float> data;
};

// Sub-vector width and count used when an index asks for "pq": the first of
// 12, 8, 6, 4 dividing dim (else dim), 256 centroids, 10 iterations, Bits8.
PqConfig default_pq_config(uint64_t dim, DistanceMetric metric);

class PqCodebook {
 public:
  std::vector<std::vector<float>> codebooks;
  PqConfig config;

  uint64_t sub_dim() const { return config.num_sub == 0 ? 0 : config.dim / config.num_sub; }
  // Centroids present per sub-quantizer (num_centroids when there is none).
  uint64_t ksub() const;
  // Bytes of one code.
  uint64_t code_len() const;

  static std::expected<PqCodebook, std::string> train(const PqConfig& config, const std::vector<FloatView>& vectors);
  static std::expected<PqCodebook, std::string> from_flat(const FlatPqCodebook& flat, uint64_t dim,
                                                          DistanceMetric metric);

  // "vector dimension mismatch" unless v has dim components.
  std::expected<std::vector<uint8_t>, std::string> encode(FloatView v) const;
  // num_sub * ksub floats; "query dimension mismatch" unless dim components.
  std::expected<std::vector<float>, std::string> adc_table(FloatView query) const;
  // Sum of table entries selected by the code; a code above the last
  // centroid counts as the last one, a short code sums only what it holds.
  float distance(const std::vector<float>& table, std::span<const uint8_t> code) const;

  std::string serialize() const;
  static std::expected<PqCodebook, std::string> deserialize(std::string_view bytes);
};

}  // namespace quorvane::engine::vector
