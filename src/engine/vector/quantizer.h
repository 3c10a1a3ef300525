// One quantizer type over the four kinds (none, sq8, pq, rabitq): factory,
// encoding, the code as stored, query preparation, code-space distance and
// the quantizer row ("QBGQ") in which a graph index keeps its quantizer.
//
// A Quantizer and its prepared queries are immutable and may be shared
// between threads; the owner swaps the whole quantizer under its own lock.
// See docs/formats/vector_quantizers.md for the stored forms.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/pq.h"
#include "engine/vector/rabitq.h"
#include "engine/vector/sq.h"

namespace quorvane::engine::vector {

enum class QuantizerKind : uint8_t { None = 0, Sq8 = 1, Pq = 2, Rabitq = 3 };

// "sq8", "pq", "rabitq"; "none" for kind 0.
std::string_view quantizer_kind_name(QuantizerKind kind);

// Seed of the bit-level quantizer's rotation when the factory trains one.
inline constexpr uint64_t kRabitqFactorySeed = 0x5251424452424951ull;

struct NoneQuantizer {
  uint64_t dim = 0;
  DistanceMetric metric = DistanceMetric::L2;
};

namespace prepared {
struct None {
  std::vector<float> query;
};
struct Sq {
  std::vector<float> query;
  std::vector<float> l2_table;  // empty unless the metric is L2
};
struct Pq {
  std::vector<float> table;
};
struct Rabitq {
  std::vector<float> query;  // rotated query minus rotated centroid
};
}  // namespace prepared
using PreparedQuery = std::variant<prepared::None, prepared::Sq, prepared::Pq, prepared::Rabitq>;

class Quantizer {
 public:
  using Variant = std::variant<NoneQuantizer, ScalarQuantizer, PqCodebook, RabitqQuantizer>;
  Variant q;
  uint32_t generation = 0;

  // Checks dim > 0 and dim <= kMaxQuantizerDim (kMaxRabitqDim for rabitq),
  // then samples for kinds other than none ("{} training requires samples"),
  // then trains. A kind byte above 3 is refused.
  static std::expected<Quantizer, std::string> create(uint8_t kind, uint64_t dim, DistanceMetric metric,
                                                      const std::vector<FloatView>& vectors, uint32_t generation);

  QuantizerKind kind() const { return static_cast<QuantizerKind>(q.index()); }
  uint64_t dim() const;
  DistanceMetric metric() const;

  // The unprefixed code (empty when the vector's dimension is wrong for pq
  // or rabitq; callers check dimensions first).
  std::vector<uint8_t> encode(FloatView v) const;
  // What a node's code row holds: sq codes as they are, other kinds with
  // the 4-byte little-endian generation in front.
  std::vector<uint8_t> stored_code(std::span<const uint8_t> code) const;
  PreparedQuery prepare_query(FloatView query) const;
  // Smaller is nearer; +infinity for a prepared query of another kind or a
  // code of the wrong length.
  float distance(const PreparedQuery& query, std::span<const uint8_t> code) const;
  uint64_t code_len() const;
};

// The quantizer row: "QBGQ", version 1, kind byte, u32 generation, payload.
std::string encode_quantizer_record(const Quantizer& q);
// Reads a quantizer row; the error texts name what is wrong.
std::expected<Quantizer, std::string> decode_codebook_blob(std::string_view bytes);

}  // namespace quorvane::engine::vector
