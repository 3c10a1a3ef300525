#include "network/grpc/decode.h"

#include <string>

#include <gtest/gtest.h>

#include "hex.h"
#include "proto/kv.pb.h"
#include "wire_test.pb.h"

namespace quorvane::network::grpc {
namespace {

using testing::hex_bytes;
using testing::repeat;

const std::string kPrefix(kDecodeErrorPrefix);

struct RefusalCase {
  const char* name;
  const google::protobuf::Descriptor* type;
  std::string bytes;
  std::string text;  // after the prefix
};

const google::protobuf::Descriptor* scalars() { return quorvane::test::Scalars::descriptor(); }
const google::protobuf::Descriptor* node() { return quorvane::test::Node::descriptor(); }

std::string varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// Node nested `levels` deep through field 1 (child), innermost empty.
std::string nested_nodes(int levels) {
  std::string inner;
  for (int i = 0; i < levels; ++i) inner = "\x0a" + varint(inner.size()) + inner;
  return inner;
}

// An unknown field 100 holding groups nested `levels` deep.
std::string nested_groups(int levels) {
  return repeat(hex_bytes("a3 06"), levels) + repeat(hex_bytes("a4 06"), levels);
}

TEST(DecodeCheck, RefusesEachFaultWithItsText) {
  const RefusalCase cases[] = {
      {"key varint ends early", scalars(), hex_bytes("80"), "invalid varint"},
      {"value varint ends early", scalars(), hex_bytes("08 ff"), "Scalars.i32: invalid varint"},
      {"tenth varint byte above 1", scalars(), hex_bytes("08 ff ff ff ff ff ff ff ff ff 02"),
       "Scalars.i32: invalid varint"},
      {"varint of eleven bytes", scalars(), hex_bytes("08 ff ff ff ff ff ff ff ff ff 81 01"),
       "Scalars.i32: invalid varint"},
      {"key above 32 bits", scalars(), hex_bytes("80 80 80 80 10"), "invalid key value: 4294967296"},
      {"wire type 6", scalars(), hex_bytes("0e"), "invalid wire type value: 6"},
      {"wire type 7", scalars(), hex_bytes("0f"), "invalid wire type value: 7"},
      {"field number 0", scalars(), hex_bytes("00"), "invalid tag value: 0"},
      {"field number 0, length-delimited", scalars(), hex_bytes("02 00"), "invalid tag value: 0"},
      {"varint field sent length-delimited", scalars(), hex_bytes("0a 00"),
       "Scalars.i32: invalid wire type: LengthDelimited (expected Varint)"},
      {"varint field sent as group", scalars(), hex_bytes("0b"),
       "Scalars.i32: invalid wire type: StartGroup (expected Varint)"},
      {"fixed64 field sent 32-bit", scalars(), hex_bytes("45 00 00 00 00"),
       "Scalars.f64: invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
      {"float field sent 64-bit", scalars(), hex_bytes("49 00 00 00 00 00 00 00 00"),
       "Scalars.real32: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
      {"string field sent as end group", scalars(), hex_bytes("5c"),
       "Scalars.text: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"string runs past the end", scalars(), hex_bytes("5a 05 61 62"), "Scalars.text: buffer underflow"},
      {"fixed64 runs past the end", scalars(), hex_bytes("41 01 02 03"), "Scalars.f64: buffer underflow"},
      {"fixed32 runs past the end", scalars(), hex_bytes("3d 01 02"), "Scalars.f32: buffer underflow"},
      {"unknown run past the end", scalars(), hex_bytes("a2 06 05 00"), "buffer underflow"},
      {"unknown fixed64 past the end", scalars(), hex_bytes("a1 06 00"), "buffer underflow"},
      {"field runs past its message", node(), hex_bytes("0a 02 12 03 61 62 63"),
       "Node.child: delimited length exceeded"},
      {"packed value runs past its run", scalars(), hex_bytes("6a 01 96 01"), "Scalars.ids: delimited length exceeded"},
      {"packed fixed32 runs past its run", scalars(), hex_bytes("72 03 00 00 80 3f"),
       "Scalars.weights: delimited length exceeded"},
      {"string not UTF-8", scalars(), hex_bytes("5a 02 ff fe"),
       "Scalars.text: invalid string value: data is not UTF-8 encoded"},
      {"repeated string not UTF-8", scalars(), hex_bytes("7a 01 61 7a 01 c0"),
       "Scalars.names: invalid string value: data is not UTF-8 encoded"},
      {"nested string not UTF-8", node(), hex_bytes("0a 04 12 02 ff fe"),
       "Node.label: Node.child: invalid string value: data is not UTF-8 encoded"},
      {"map key not UTF-8", node(), hex_bytes("22 03 0a 01 ff"),
       "Node.named: invalid string value: data is not UTF-8 encoded"},
      {"map value faulty", node(), hex_bytes("22 04 12 02 08 01"),
       "Node.child: Node.named: invalid wire type: Varint (expected LengthDelimited)"},
      {"oneof member named by its oneof", node(), hex_bytes("32 02 08 01"),
       "Node.child: Node.choice: invalid wire type: Varint (expected LengthDelimited)"},
      {"lone end group", scalars(), hex_bytes("a4 06"), "unexpected end group tag"},
      {"end group of another field", scalars(), hex_bytes("a3 06 ac 06"), "unexpected end group tag"},
      {"group without its end", scalars(), hex_bytes("a3 06 08 01"), "invalid varint"},
      {"nesting one level too deep", node(), nested_nodes(101), repeat("Node.child: ", 101) + "recursion limit reached"},
      {"groups one level too deep", scalars(), nested_groups(101), "recursion limit reached"},
      {"entry key sent as varint (key-value batch)", quorvane::v1::BatchWriteRequest::descriptor(),
       hex_bytes("0a 02 18 01"), "WriteEntry.key: BatchWriteRequest.entries: invalid wire type: Varint (expected LengthDelimited)"},
      {"get request key runs past the end", quorvane::v1::GetRequest::descriptor(), hex_bytes("08 01 12 09 61"),
       "GetRequest.key: buffer underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = check_message(*c.type, c.bytes);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), kPrefix + c.text);
  }
}

TEST(DecodeCheck, AcceptsWellFormedInput) {
  struct AcceptCase {
    const char* name;
    const google::protobuf::Descriptor* type;
    std::string bytes;
  };
  const AcceptCase cases[] = {
      {"empty body", scalars(), ""},
      {"ten-byte varint with tenth byte 1", scalars(), hex_bytes("08 ff ff ff ff ff ff ff ff ff 01")},
      {"unknown varint, fixed64, run, fixed32", scalars(),
       hex_bytes("a0 06 96 01 a1 06 01 02 03 04 05 06 07 08 a2 06 02 61 62 a5 06 01 02 03 04")},
      {"unknown nested group", scalars(), hex_bytes("a3 06 08 01 ab 06 10 02 ac 06 a4 06 08 05")},
      {"nesting at the limit", node(), nested_nodes(100)},
      {"groups at the limit", scalars(), nested_groups(100)},
      {"packed and unpacked repeated", scalars(), hex_bytes("6a 02 01 02 68 03 6a 00")},
      {"unknown bytes inside a map entry", node(), hex_bytes("22 05 0a 01 61 18 07")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = check_message(*c.type, c.bytes);
    EXPECT_FALSE(error.has_value()) << error->message();
  }
}

TEST(DecodeMessage, ParsesAfterTheCheckAndDropsUnknownFields) {
  quorvane::test::Scalars out;
  // i32 = -1 as ten bytes, unknown field 100 (varint), flag = 2 (true),
  // ids packed [1, 2] then unpacked 3, u32 twice (last wins).
  std::string bytes = hex_bytes("08 ff ff ff ff ff ff ff ff ff 01 a0 06 05 30 02 6a 02 01 02 68 03 18 01 18 09");
  ASSERT_TRUE(decode_message(bytes, out).has_value());
  EXPECT_EQ(out.i32(), -1);
  EXPECT_TRUE(out.flag());
  EXPECT_EQ(out.u32(), 9u);
  ASSERT_EQ(out.ids_size(), 3);
  EXPECT_EQ(out.ids(2), 3u);
  EXPECT_TRUE(out.GetReflection()->GetUnknownFields(out).empty());
  // Re-encoding shows nothing of the unknown field.
  EXPECT_EQ(out.SerializeAsString().find(hex_bytes("a0 06")), std::string::npos);
}

TEST(DecodeMessage, DropsUnknownFieldsOfNestedMessages) {
  quorvane::v1::BatchWriteRequest out;
  // entries[0] = {cf 1, unknown field 9 = "zz"}, shard_id 7.
  ASSERT_TRUE(decode_message(hex_bytes("0a 06 08 01 4a 02 7a 7a 10 07"), out).has_value());
  ASSERT_EQ(out.entries_size(), 1);
  EXPECT_EQ(out.entries(0).cf(), 1u);
  EXPECT_EQ(out.shard_id(), 7u);
  EXPECT_EQ(out.SerializeAsString(), hex_bytes("0a 02 08 01 10 07"));
}

// Node nested `levels` deep through map values: named {"a": ...}.
std::string nested_through_maps(int levels) {
  std::string inner = hex_bytes("12 01 78");  // label "x"
  for (int i = 0; i < levels; ++i) {
    std::string entry = hex_bytes("0a 01 61") + "\x12" + varint(inner.size()) + inner;
    inner = "\x22" + varint(entry.size()) + entry;
  }
  return inner;
}

TEST(DecodeMessage, MapsNestDeeperThanTheParserDefault) {
  // 60 message levels, each reached through a map entry: within the budget of
  // 100 levels, though 120 levels for a parser that counts entries too.
  quorvane::test::Node out;
  ASSERT_TRUE(decode_message(nested_through_maps(60), out).has_value());
  const quorvane::test::Node* level = &out;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(level->named().count("a"), 1u) << "level " << i;
    level = &level->named().at("a");
  }
  EXPECT_EQ(level->label(), "x");
  // Still refused one level above the budget.
  auto refused = decode_message(nested_through_maps(101), out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_message(), kPrefix + repeat("Node.named: ", 101) + "recursion limit reached");
}

TEST(DecodeMessage, UnknownFieldsInsideMapValuesAreDropped) {
  quorvane::test::Node out;
  // named {"a": {label "x", unknown field 100 = 5}}
  ASSERT_TRUE(decode_message(hex_bytes("22 0b 0a 01 61 12 06 12 01 78 a0 06 05"), out).has_value());
  EXPECT_EQ(out.named().at("a").label(), "x");
  EXPECT_TRUE(out.named().at("a").GetReflection()->GetUnknownFields(out.named().at("a")).empty());
}

TEST(DecodeMessage, FailureIsInternalWithTheDecodeText) {
  quorvane::v1::GetRequest out;
  out.set_cf(5);
  auto result = decode_message(hex_bytes("00"), out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(result.error().error_message(), "failed to decode Protobuf message: invalid tag value: 0");
}

TEST(DecodeMessage, EmptyBodyIsTheDefaultMessage) {
  quorvane::v1::GetRequest out;
  out.set_cf(5);
  ASSERT_TRUE(decode_message(std::string_view(), out).has_value());
  EXPECT_EQ(out.cf(), 0u);
  ::grpc::ByteBuffer empty;
  out.set_cf(5);
  ASSERT_TRUE(decode_message(empty, out).has_value());
  EXPECT_EQ(out.cf(), 0u);
}

}  // namespace
}  // namespace quorvane::network::grpc
