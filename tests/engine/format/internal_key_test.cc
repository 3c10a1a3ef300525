#include <string>

#include <gtest/gtest.h>

#include "engine/format/db_error.h"
#include "engine/format/internal_key.h"
#include "util/error.h"

namespace quorvane::engine {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(InternalKey, TrailerBytes) {
  EXPECT_EQ(make_internal_key("k", 0, ValueType::Put), "k" + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
  EXPECT_EQ(make_internal_key("", kMaxSequenceNumber, ValueType::PutWithTTL), bytes({0, 0, 0, 0, 0, 0, 0, 0x03}));
  EXPECT_EQ(make_internal_key("ab", 5, ValueType::Merge),
            "ab" + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFA, 0x02}));
}

TEST(InternalKey, ParseRoundTripAndErrors) {
  auto parsed = parse_internal_key(make_internal_key("user", 123456789, ValueType::Delete));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user_key, "user");
  EXPECT_EQ(parsed->sequence, 123456789u);
  EXPECT_EQ(parsed->type, ValueType::Delete);

  auto empty_user = parse_internal_key(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  ASSERT_TRUE(empty_user);
  EXPECT_EQ(empty_user->user_key, "");
  EXPECT_EQ(empty_user->sequence, 0u);

  auto short_key = parse_internal_key("1234567");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().to_string(), "Corruption: internal key too short");
  auto bad_type = parse_internal_key("x" + bytes({0, 0, 0, 0, 0, 0, 0, 4}));
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().to_string(), "Corruption: invalid value type");
}

TEST(InternalKey, DecodeValueRules) {
  const uint64_t now = 1'000'000;
  struct Case {
    const char* name;
    ValueType type;
    std::string stored;
    std::optional<std::string> expected;
  };
  std::string ttl_prefix_now = encode_stored_value(ValueType::PutWithTTL, "v", now);
  const Case cases[] = {
      {"put", ValueType::Put, "", ""},
      {"ttl never", ValueType::PutWithTTL, encode_stored_value(ValueType::PutWithTTL, "v", 0), "v"},
      {"ttl expires at now", ValueType::PutWithTTL, ttl_prefix_now, std::nullopt},
      {"ttl in future", ValueType::PutWithTTL, encode_stored_value(ValueType::PutWithTTL, "v", now + 1), "v"},
      {"ttl short", ValueType::PutWithTTL, "1234567", std::nullopt},
      {"ttl exactly 8", ValueType::PutWithTTL, encode_stored_value(ValueType::PutWithTTL, "", 0), ""},
      {"merge short", ValueType::Merge, "abc", "abc"},
      {"merge 8", ValueType::Merge, std::string(8, '\0'), ""},
      {"merge operand", ValueType::Merge, encode_stored_value(ValueType::Merge, "op"), "op"},
      {"delete short", ValueType::Delete, "1234567", "1234567"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_value_at(c.type, c.stored, now), c.expected) << c.name;
  }
}

TEST(InternalKey, TheTwoOrders) {
  std::string put = make_internal_key("a", 5, ValueType::Put);
  std::string ttl = make_internal_key("a", 5, ValueType::PutWithTTL);
  EXPECT_LT(compare_internal_keys(ttl, put), 0) << "engine order: higher type first";
  EXPECT_LT(compare_table_keys(put, ttl), 0) << "table order: lower type first";

  std::string newer = make_internal_key("a", 9, ValueType::Put);
  EXPECT_LT(compare_internal_keys(newer, put), 0);
  EXPECT_LT(compare_table_keys(newer, put), 0);

  std::string ab = make_internal_key("ab", 1, ValueType::Put);
  std::string abc = make_internal_key("abc", 100, ValueType::Put);
  EXPECT_LT(compare_internal_keys(ab, abc), 0) << "a user key that is a prefix sorts first";
  EXPECT_LT(compare_table_keys(ab, abc), 0);
  EXPECT_LT(compare_table_keys("abc", ab), 0) << "short keys compare whole";
  std::string high = make_internal_key("\xff", 1, ValueType::Put);
  EXPECT_LT(compare_internal_keys(abc, high), 0) << "bytes compare unsigned";
  EXPECT_THROW(compare_internal_keys("short", put), util::InvariantViolation);
}

TEST(DbError, DisplayTexts) {
  EXPECT_EQ(DbError::corruption("x").to_string(), "Corruption: x");
  EXPECT_EQ(DbError::unknown_column_family("7").to_string(), "Unknown column family: 7");
  EXPECT_EQ(DbError::memtable_busy("m").to_string(), "MemTable busy: m");
  EXPECT_EQ(DbError::config("c").to_string(), "Config error: c");
  EXPECT_EQ(DbError::io("disk").to_string(), "IO error: disk");
  EXPECT_EQ(DbError::condition_failed(true, "v", 42).to_string(), "Condition failed: prev_found=true prev_seq=42");
  EXPECT_EQ(DbError::condition_failed(false, std::nullopt, 0).debug_string(),
            "ConditionFailed { prev_found: false, prev_value: None, prev_seq: 0 }");
  EXPECT_EQ(DbError::not_found("k").debug_string(), "NotFound(\"k\")");
}

}  // namespace
}  // namespace quorvane::engine
