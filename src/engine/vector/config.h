// Configuration records of the quantizers and the JSON rules they share.
//
// Records are written as compact JSON with the keys in declared order. A
// reader accepts exactly one JSON value (surrounding white space allowed):
// an object matched by key (unknown keys skipped, a repeated key refused, a
// missing required key refused) or an array of the field values in declared
// order. Errors are the JSON reader's texts, which the callers wrap in their
// own "config deserialize" messages.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/vector/distance.h"

namespace quorvane::engine::vector {

// Bits8: one byte per sub-quantizer, at most 256 centroids. Bits4: exactly
// 16 centroids, two codes to a byte.
enum class PqCodeWidth : uint8_t { Bits8 = 0, Bits4 = 1 };

struct SqConfig {
  uint64_t dim = 0;
  DistanceMetric metric = DistanceMetric::L2;
  bool operator==(const SqConfig&) const = default;
};

struct PqConfig {
  uint64_t dim = 0;
  uint64_t num_sub = 0;
  uint64_t num_centroids = 0;
  DistanceMetric metric = DistanceMetric::L2;
  uint64_t max_iter = 0;
  PqCodeWidth code_width = PqCodeWidth::Bits8;
  bool operator==(const PqConfig&) const = default;
};

struct RabitqConfig {
  uint64_t dim = 0;
  DistanceMetric metric = DistanceMetric::L2;
  uint64_t seed = 0;
  bool operator==(const RabitqConfig&) const = default;
};

std::string config_to_json(const SqConfig& c);
std::string config_to_json(const PqConfig& c);
std::string config_to_json(const RabitqConfig& c);

std::expected<SqConfig, std::string> parse_sq_config(std::string_view json);
std::expected<PqConfig, std::string> parse_pq_config(std::string_view json);
std::expected<RabitqConfig, std::string> parse_rabitq_config(std::string_view json);

}  // namespace quorvane::engine::vector
