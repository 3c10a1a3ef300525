#include "network/grpc/encode.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "hex.h"
#include "network/grpc/frame.h"
#include "network/grpc/settings.h"
#include "proto/common.pb.h"
#include "proto/kv.pb.h"
#include "proto/vector.pb.h"
#include "wire_test.pb.h"

namespace quorvane::network::grpc {
namespace {

using testing::hex_bytes;

std::string flatten(const ::grpc::ByteBuffer& buffer) {
  ::grpc::Slice slice;
  if (buffer.Length() == 0) return {};
  EXPECT_TRUE(buffer.DumpToSingleSlice(&slice).ok());
  return std::string(reinterpret_cast<const char*>(slice.begin()), slice.size());
}

TEST(EncodeMessage, KeyValueAnswersHaveTheirBytes) {
  quorvane::v1::GetResponse get;
  get.set_found(true);
  get.set_value("ab");
  get.set_seq(1);
  auto encoded = encode_message(get, kDefaultMessageCap);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(flatten(*encoded), hex_bytes("08 01 12 02 61 62 18 01"));

  auto empty = encode_message(quorvane::v1::EmptyResponse(), kDefaultMessageCap);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Length(), 0u);
}

TEST(EncodeMessage, NegativeZeroOfSingularRealsIsLeftOut) {
  quorvane::test::Node node;
  node.set_score(-0.0);
  node.mutable_child()->set_score(-0.0);
  node.mutable_child()->mutable_scalars()->set_real32(-0.0f);
  node.mutable_children()->Add()->set_score(-0.0);
  (*node.mutable_named())["k"].set_score(-0.0);
  auto encoded = encode_message(node, kDefaultMessageCap);
  ASSERT_TRUE(encoded.has_value());
  // child {scalars {}}, children [{}], named {"k": {}}: no score written anywhere.
  EXPECT_EQ(flatten(*encoded), hex_bytes("0a 02 42 00 1a 00 22 05 0a 01 6b 12 00"));
  // The caller's message is left as it was.
  EXPECT_TRUE(std::signbit(node.score()));
  EXPECT_TRUE(has_negative_zero(node));
}

TEST(EncodeMessage, NegativeZeroOfFieldsWithPresenceIsWritten) {
  // A oneof member and an optional field holding -0.0 are set: leaving them
  // out would turn "set to -0.0" into "not set".
  quorvane::test::Node node;
  node.set_real_choice(-0.0);
  node.set_maybe_real(-0.0f);
  node.mutable_child()->set_real_choice(-0.0);
  auto encoded = encode_message(node, kDefaultMessageCap);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(flatten(*encoded), hex_bytes("0a 09 49 00 00 00 00 00 00 00 80"
                                         "49 00 00 00 00 00 00 00 80"
                                         "55 00 00 00 80"));
  EXPECT_FALSE(has_negative_zero(node));

  quorvane::v1::VectorFilterValue value;
  value.set_double_value(-0.0);
  auto filter = encode_message(value, kDefaultMessageCap);
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(flatten(*filter), hex_bytes("19 00 00 00 00 00 00 00 80"));
}

TEST(EncodeMessage, OtherRealsAreWritten) {
  quorvane::test::Scalars scalars;
  scalars.set_real32(std::numeric_limits<float>::quiet_NaN());
  scalars.add_weights(-0.0f);  // an element of a list keeps its value
  auto encoded = encode_message(scalars, kDefaultMessageCap);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(flatten(*encoded), hex_bytes("4d 00 00 c0 7f 72 04 00 00 00 80"));
  EXPECT_FALSE(has_negative_zero(scalars));

  scalars.Clear();
  scalars.set_real64(-1.5);
  auto negative = encode_message(scalars, kDefaultMessageCap);
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(flatten(*negative), hex_bytes("51 00 00 00 00 00 00 f8 bf"));
}

TEST(EncodeMessage, EncodingLimitIsInclusive) {
  quorvane::v1::GetResponse get;
  get.set_value(std::string(98, 'x'));  // 1 + 1 + 98 = 100 bytes
  ASSERT_EQ(get.ByteSizeLong(), 100u);
  EXPECT_TRUE(encode_message(get, 100).has_value());
  auto refused = encode_message(get, 99);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(refused.error().error_message(),
            "Error, encoded message length too large: found 100 bytes, the limit is: 99 bytes");
}

TEST(FrameLimits, StatusesAndTexts) {
  struct Case {
    const char* name;
    bool encoded;
    uint64_t length;
    uint64_t limit;
    std::optional<::grpc::StatusCode> code;
    std::string text;
  };
  const Case cases[] = {
      {"decode at limit", false, 64, 64, std::nullopt, ""},
      {"decode above limit", false, 65, 64, ::grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 65 bytes, the limit is: 64 bytes"},
      {"encode at limit", true, 64, 64, std::nullopt, ""},
      {"encode above limit", true, 65, 64, ::grpc::StatusCode::OUT_OF_RANGE,
       "Error, encoded message length too large: found 65 bytes, the limit is: 64 bytes"},
      {"no limit, below 4 GiB", true, 4294967295ULL, kNoEncodeLimit, std::nullopt, ""},
      {"no limit, 4 GiB", true, 4294967296ULL, kNoEncodeLimit, ::grpc::StatusCode::RESOURCE_EXHAUSTED,
       "Cannot return body with more than 4GB of data but got 4294967296 bytes"},
      {"limit checked before the 4 GiB bound", true, 4294967296ULL, 1000, ::grpc::StatusCode::OUT_OF_RANGE,
       "Error, encoded message length too large: found 4294967296 bytes, the limit is: 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = c.encoded ? check_encoded_length(c.length, c.limit) : check_decoded_length(c.length, c.limit);
    ASSERT_EQ(status.has_value(), c.code.has_value());
    if (status) {
      EXPECT_EQ(status->error_code(), *c.code);
      EXPECT_EQ(status->error_message(), c.text);
    }
  }
}

}  // namespace
}  // namespace quorvane::network::grpc
