#include "network/gateway_service/cursor.h"

#include <gtest/gtest.h>

namespace quorvane::network::gateway_service {
namespace {

TEST(CompositeCursor, EncodedBytes) {
  CompositeCursor cursor;
  cursor.cf = 1;
  cursor.prefix = "ab";
  cursor.shard_cursors[3] = std::string("\x01\x02", 2);
  cursor.exhausted.insert(5);
  EXPECT_EQ(cursor.encode(), std::string("\x01") + R"({"cf":1,"prefix":[97,98],"shard_cursors":{"3":[1,2]},"exhausted":[5]})");

  CompositeCursor numeric;
  numeric.shard_cursors[10] = "";
  numeric.shard_cursors[9] = std::string("\xff", 1);
  numeric.exhausted = {12, 2};
  EXPECT_EQ(numeric.encode(), std::string("\x01") + R"({"cf":0,"prefix":[],"shard_cursors":{"9":[255],"10":[]},"exhausted":[2,12]})");
  for (const auto& c : {cursor, numeric}) EXPECT_EQ(CompositeCursor::decode(c.encode()), c);
}

TEST(CompositeCursor, DecodeRefusals) {
  auto message = [](std::string bytes) {
    auto r = CompositeCursor::decode(bytes);
    EXPECT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
    return r.error().error_message();
  };
  EXPECT_EQ(message(""), "invalid composite cursor");
  EXPECT_EQ(message("\x02{}"), "invalid composite cursor");
  EXPECT_TRUE(message("\x01").starts_with("corrupt composite cursor: "));
  std::string v = "\x01";
  EXPECT_EQ(message(v + R"({"cf":1,"prefix":[],"shard_cursors":{}})"), "corrupt composite cursor: missing field `exhausted`");
  EXPECT_EQ(message(v + R"({"cf":1,"cf":1,"prefix":[],"shard_cursors":{},"exhausted":[]})"),
            "corrupt composite cursor: duplicate field `cf`");
  EXPECT_EQ(message(v + R"({"cf":1,"prefix":[256],"shard_cursors":{},"exhausted":[]})"),
            "corrupt composite cursor: invalid value: expected u8 at member `prefix`");
  EXPECT_EQ(message(v + R"({"cf":4294967296,"prefix":[],"shard_cursors":{},"exhausted":[]})"),
            "corrupt composite cursor: invalid value: expected u32 at member `cf`");
  EXPECT_TRUE(message(v + R"({"cf":1,"prefix":[],"shard_cursors":{},"exhausted":[]} x)").starts_with("corrupt composite cursor: "));
  EXPECT_EQ(message(v + R"({"cf":"1","prefix":[],"shard_cursors":{},"exhausted":[]})"),
            "corrupt composite cursor: invalid type: string, expected u64 at member `cf`");
  // The array form and white space around the value are accepted.
  auto array = CompositeCursor::decode(v + R"( [7, [120], {"4": [120, 1]}, [1]] )");
  ASSERT_TRUE(array) << array.error().error_message();
  EXPECT_EQ(array->cf, 7u);
  EXPECT_EQ(array->shard_cursors.at(4), "x\x01");
}

TEST(CompositeCursor, MatchWithTheScan) {
  CompositeCursor cursor;
  cursor.cf = 2;
  cursor.prefix = "ns\x1f";
  cursor.shard_cursors[1] = "ns\x1fkey";
  auto bytes = cursor.encode();
  EXPECT_TRUE(decode_cursor_for_scan(bytes, 2, "ns\x1f"));
  const std::string mismatch = "composite cursor does not match this scan's cf/prefix";
  EXPECT_EQ(decode_cursor_for_scan(bytes, 3, "ns\x1f").error().error_message(), mismatch);
  EXPECT_EQ(decode_cursor_for_scan(bytes, 2, "other\x1f").error().error_message(), mismatch);
  // A shard position outside the prefix would resume in another namespace.
  cursor.shard_cursors[2] = "other\x1fkey";
  auto escaped = decode_cursor_for_scan(cursor.encode(), 2, "ns\x1f");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(escaped.error().error_message(), mismatch);
  EXPECT_EQ(decode_cursor_for_scan("", 2, "ns").error().error_message(), "invalid composite cursor");
}

}  // namespace
}  // namespace quorvane::network::gateway_service
