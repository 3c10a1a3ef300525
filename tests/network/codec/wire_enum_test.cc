#include "network/codec/wire_enum.h"

#include <gtest/gtest.h>

namespace quorvane::network::codec {
namespace {

TEST(WireEnum, KnownCodesMapAndUnknownCodesTakeTheUnknownPath) {
  struct Case {
    int32_t code;
    std::optional<WriteOp> want;
  };
  const Case cases[] = {{0, WriteOp::Put}, {1, WriteOp::Delete}, {2, WriteOp::Merge},
                        {3, std::nullopt}, {-1, std::nullopt},   {INT32_MAX, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(from_wire<WriteOp>(c.code), c.want) << c.code;
}

TEST(WireEnum, ConditionCodesIncludeNoneButNotSixAndAbove) {
  EXPECT_EQ(from_wire<WriteCondition>(0), WriteCondition::None);
  EXPECT_EQ(from_wire<WriteCondition>(4), WriteCondition::ReadSetUnchanged);
  EXPECT_EQ(from_wire<WriteCondition>(5), WriteCondition::SeqEquals);
  EXPECT_EQ(from_wire<WriteCondition>(6), std::nullopt);
  EXPECT_EQ(from_wire<SetExpectation>(2), SetExpectation::ValueEquals);
  EXPECT_EQ(from_wire<SetExpectation>(3), std::nullopt);
}

TEST(WireEnum, ConflictPolicyHasNoZeroCode) {
  EXPECT_EQ(from_wire<ConflictPolicy>(0), std::nullopt);
  EXPECT_EQ(from_wire<ConflictPolicy>(1), ConflictPolicy::Recency);
  EXPECT_EQ(from_wire<ConflictPolicy>(3), ConflictPolicy::Confidence);
  EXPECT_EQ(from_wire<ConflictPolicy>(4), std::nullopt);
  EXPECT_EQ(from_wire<ConflictPolicy>(-1), std::nullopt);
}

TEST(WireEnum, LenientVectorReadingsFallBackToTheFirstMember) {
  EXPECT_EQ(metric_or_default(1), DistanceMetric::Cosine);
  EXPECT_EQ(metric_or_default(2), DistanceMetric::InnerProduct);
  EXPECT_EQ(metric_or_default(7), DistanceMetric::L2);
  EXPECT_EQ(metric_or_default(-3), DistanceMetric::L2);
  EXPECT_EQ(index_type_or_default(8), VectorIndexType::VectorIndexMultivector);
  EXPECT_EQ(index_type_or_default(12), VectorIndexType::VectorIndexHnsw);
}

TEST(WireEnum, NamesAndCodesRoundTrip) {
  EXPECT_EQ(to_wire(ShardStatus::Recovering), 4);
  EXPECT_EQ(name_of(ShardStatus::Recovering), "Recovering");
  EXPECT_EQ(name_of(VectorIndexType::VectorIndexSpfreshLsm), "VECTOR_INDEX_SPFRESH_LSM");
  EXPECT_EQ(name_of(WriteCondition::ReadSetUnchanged), "IF_READ_SET_UNCHANGED");
  for (const auto& [value, name] : WireEnum<VectorIndexType>::values) {
    EXPECT_EQ(from_wire<VectorIndexType>(to_wire(value)), value) << name;
  }
}

}  // namespace
}  // namespace quorvane::network::codec
