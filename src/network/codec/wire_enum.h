// Coded int32 fields of the wire messages as C++ enumerations.
//
// Enumerations travel as plain int32 fields, so any value can arrive. Each
// enumeration here lists its known codes; `from_wire` returns nothing for a
// code it does not know (the unknown path: the handler refuses it or applies
// the default its message documents), and `to_wire` gives the code to write.
// Everything here is constexpr and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvane::network::codec {

// WriteEntry.op
enum class WriteOp : int32_t { Put = 0, Delete = 1, Merge = 2 };

// ConditionalSetRequest.expect
enum class SetExpectation : int32_t { KeyAbsent = 0, KeyPresent = 1, ValueEquals = 2 };

// ConditionalBatchWriteRequest.condition. 0 is "no condition" and is refused
// by the data node; it is listed so that the refusal can name it.
enum class WriteCondition : int32_t {
  None = 0,
  KeyAbsent = 1,
  KeyPresent = 2,
  ValueEquals = 3,
  ReadSetUnchanged = 4,
  SeqEquals = 5,
};

// VectorIndexConfig.metric; the data node reads unknown codes as L2.
enum class DistanceMetric : int32_t { L2 = 0, Cosine = 1, InnerProduct = 2 };

// VectorIndexConfig.index_type; the data node reads unknown codes as Hnsw.
enum class VectorIndexType : int32_t {
  VectorIndexHnsw = 0,
  VectorIndexPqHnsw = 1,
  VectorIndexSqHnsw = 2,
  VectorIndexIvfPq = 3,
  VectorIndexIvfSq = 4,
  VectorIndexSpfresh = 5,
  VectorIndexSpfreshLsm = 6,
  VectorIndexDiskann = 7,
  VectorIndexMultivector = 8,
};

// TextGraphSearchRequest.conflict_policy and TextGraphQueryEdgesRequest.
// conflict_policy; any other code means "the configured policy".
enum class ConflictPolicy : int32_t { Recency = 1, Trust = 2, Confidence = 3 };

// TripleLinkRequest.mode
enum class TripleLinkMode : int32_t { FromVector = 0, FromSeed = 1, VectorGuidedHops = 2 };

// ShardInfoProto.status
enum class ShardStatus : int32_t { Normal = 0, Splitting = 1, Merging = 2, Migrating = 3, Recovering = 4 };

// The table of known codes and their names, one specialisation per enumeration.
template <typename E>
struct WireEnum;

#define QV_WIRE_ENUM(E, ...)                                                   \
  template <>                                                                  \
  struct WireEnum<E> {                                                         \
    static constexpr std::pair<E, std::string_view> values[] = {__VA_ARGS__}; \
  };

QV_WIRE_ENUM(WriteOp, {WriteOp::Put, "put"}, {WriteOp::Delete, "delete"}, {WriteOp::Merge, "merge"})
QV_WIRE_ENUM(SetExpectation, {SetExpectation::KeyAbsent, "key_absent"},
             {SetExpectation::KeyPresent, "key_present"}, {SetExpectation::ValueEquals, "value_equals"})
QV_WIRE_ENUM(WriteCondition, {WriteCondition::None, "none"}, {WriteCondition::KeyAbsent, "key_absent"},
             {WriteCondition::KeyPresent, "key_present"}, {WriteCondition::ValueEquals, "value_equals"},
             {WriteCondition::ReadSetUnchanged, "IF_READ_SET_UNCHANGED"}, {WriteCondition::SeqEquals, "seq_equals"})
QV_WIRE_ENUM(DistanceMetric, {DistanceMetric::L2, "l2"}, {DistanceMetric::Cosine, "cosine"},
             {DistanceMetric::InnerProduct, "ip"})
QV_WIRE_ENUM(VectorIndexType, {VectorIndexType::VectorIndexHnsw, "VECTOR_INDEX_HNSW"},
             {VectorIndexType::VectorIndexPqHnsw, "VECTOR_INDEX_PQ_HNSW"},
             {VectorIndexType::VectorIndexSqHnsw, "VECTOR_INDEX_SQ_HNSW"},
             {VectorIndexType::VectorIndexIvfPq, "VECTOR_INDEX_IVF_PQ"},
             {VectorIndexType::VectorIndexIvfSq, "VECTOR_INDEX_IVF_SQ"},
             {VectorIndexType::VectorIndexSpfresh, "VECTOR_INDEX_SPFRESH"},
             {VectorIndexType::VectorIndexSpfreshLsm, "VECTOR_INDEX_SPFRESH_LSM"},
             {VectorIndexType::VectorIndexDiskann, "VECTOR_INDEX_DISKANN"},
             {VectorIndexType::VectorIndexMultivector, "VECTOR_INDEX_MULTIVECTOR"})
QV_WIRE_ENUM(ConflictPolicy, {ConflictPolicy::Recency, "recency"}, {ConflictPolicy::Trust, "trust"},
             {ConflictPolicy::Confidence, "confidence"})
QV_WIRE_ENUM(TripleLinkMode, {TripleLinkMode::FromVector, "from_vector"}, {TripleLinkMode::FromSeed, "from_seed"},
             {TripleLinkMode::VectorGuidedHops, "vector_guided_hops"})
QV_WIRE_ENUM(ShardStatus, {ShardStatus::Normal, "Normal"}, {ShardStatus::Splitting, "Splitting"},
             {ShardStatus::Merging, "Merging"}, {ShardStatus::Migrating, "Migrating"},
             {ShardStatus::Recovering, "Recovering"})

#undef QV_WIRE_ENUM

// The known enumerator of `code`, or nothing when the code is unknown.
template <typename E>
[[nodiscard]] constexpr std::optional<E> from_wire(int32_t code) {
  for (const auto& [value, name] : WireEnum<E>::values) {
    if (static_cast<int32_t>(value) == code) return value;
  }
  return std::nullopt;
}

template <typename E>
[[nodiscard]] constexpr int32_t to_wire(E value) {
  return static_cast<int32_t>(value);
}

// The name of a known enumerator ("put", "Recovering", "VECTOR_INDEX_HNSW").
template <typename E>
[[nodiscard]] constexpr std::string_view name_of(E value) {
  for (const auto& [v, name] : WireEnum<E>::values) {
    if (v == value) return name;
  }
  return {};
}

// The lenient readings of the data node: unknown codes fall back to the first
// family member instead of being refused.
[[nodiscard]] constexpr DistanceMetric metric_or_default(int32_t code) {
  return from_wire<DistanceMetric>(code).value_or(DistanceMetric::L2);
}
[[nodiscard]] constexpr VectorIndexType index_type_or_default(int32_t code) {
  return from_wire<VectorIndexType>(code).value_or(VectorIndexType::VectorIndexHnsw);
}

}  // namespace quorvane::network::codec
