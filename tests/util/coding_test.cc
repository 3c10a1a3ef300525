#include <string>

#include <gtest/gtest.h>

#include "util/coding.h"
#include "util/debug_format.h"

namespace quorvane::util {
namespace {

TEST(Coding, FixedWidthBytes) {
  std::string out;
  put_fixed16(&out, 0x0102);
  put_fixed32(&out, 0x03040506);
  put_fixed64(&out, 0x0708090A0B0C0D0Eull);
  put_fixed32_be(&out, 0x0F101112);
  put_fixed64_be(&out, 0x1314151617181920ull);
  EXPECT_EQ(out, std::string("\x02\x01\x06\x05\x04\x03\x0e\x0d\x0c\x0b\x0a\x09\x08\x07"
                             "\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x20",
                             26));
  std::string_view in = out;
  uint16_t a;
  uint32_t b;
  uint64_t c;
  ASSERT_TRUE(get_fixed16(&in, &a) && get_fixed32(&in, &b) && get_fixed64(&in, &c));
  EXPECT_EQ(a, 0x0102);
  EXPECT_EQ(b, 0x03040506u);
  EXPECT_EQ(c, 0x0708090A0B0C0D0Eull);
  EXPECT_EQ(decode_fixed32_be(in.data()), 0x0F101112u);
  EXPECT_EQ(decode_fixed64_be(in.data() + 4), 0x1314151617181920ull);
}

TEST(Coding, VarintBytesAndBounds) {
  struct Case {
    uint64_t value;
    std::string bytes;
  };
  const Case cases[] = {
      {0, std::string("\x00", 1)},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {300, "\xac\x02"},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
  };
  for (const auto& c : cases) {
    std::string out;
    put_varint64(&out, c.value);
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(varint_length(c.value), c.bytes.size());
    std::string_view in = out;
    uint64_t v;
    ASSERT_TRUE(get_varint64(&in, &v));
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(in.empty());
  }
  uint64_t v64;
  uint32_t v32;
  std::string_view truncated = "\x80\x80";
  EXPECT_FALSE(get_varint64(&truncated, &v64));
  std::string_view too_long = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02";
  EXPECT_FALSE(get_varint64(&too_long, &v64));
  std::string_view over32 = "\xff\xff\xff\xff\x10";
  EXPECT_FALSE(get_varint32(&over32, &v32));
  std::string_view max32 = "\xff\xff\xff\xff\x0f";
  ASSERT_TRUE(get_varint32(&max32, &v32));
  EXPECT_EQ(v32, UINT32_MAX);
  std::string_view short_prefixed = "\x05" "abc";
  std::string_view out;
  EXPECT_FALSE(get_length_prefixed(&short_prefixed, &out));
}

TEST(DebugFormat, Renderings) {
  using namespace std::chrono_literals;
  EXPECT_EQ(debug(std::optional<int>(2)), "Some(2)");
  EXPECT_EQ(debug(std::optional<int>()), "None");
  EXPECT_EQ(debug(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(debug(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(debug(std::vector<int>{}), "[]");
  EXPECT_EQ(debug(std::string("a\"b\\\n")), "\"a\\\"b\\\\\\n\"");
  EXPECT_EQ(debug(500ms), "500ms");
  EXPECT_EQ(debug(1200ms), "1.2s");
  EXPECT_EQ(debug(10s), "10s");
  EXPECT_EQ(debug(1500ns), "1.5µs");
  EXPECT_EQ(debug(7ns), "7ns");
  EXPECT_EQ(debug(true), "true");
}

}  // namespace
}  // namespace quorvane::util
