#include "engine/shard/vlog_format.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvane::engine::shard {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// id 0x0102030405060708, generation 0x1122334455667788, payload the floats
// 1.0 and -2.5 (8 bytes), crc32(payload) = 0x560302F4.
const std::string kRecordFixture = bytes({
    0x1E, 0x00, 0x00, 0x00,                          // length = 8 + 22
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // id
    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // generation
    0x02, 0x00,                                      // count = 2 floats
    0x00, 0x00, 0x80, 0x3F,                          // 1.0f
    0x00, 0x00, 0x20, 0xC0,                          // -2.5f
    0xF4, 0x02, 0x03, 0x56,                          // crc
});

const std::string kHandleFixture = bytes({
    0xFD,                                            // tag
    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // generation
    0x02, 0x00,                                      // count
    0xF4, 0x02, 0x03, 0x56,                          // crc
});

TEST(VlogRecordFormat, EncodesTheFixtureBytes) {
  std::string payload = vlog_floats_payload({1.0f, -2.5f});
  ASSERT_EQ(payload, bytes({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
  EXPECT_EQ(vlog_payload_crc(payload), 0x560302F4u);

  std::string out = "prefix";
  encode_vlog_record(&out, 0x0102030405060708ull, 0x1122334455667788ull, payload, vlog_payload_crc(payload));
  EXPECT_EQ(out, "prefix" + kRecordFixture) << "a record is appended after what the buffer holds";
}

TEST(VlogRecordFormat, DecodesTheFixture) {
  std::string segment = kRecordFixture + kRecordFixture;
  auto first = decode_vlog_record_at(segment, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->offset, 0u);
  EXPECT_EQ(first->id, 0x0102030405060708ull);
  EXPECT_EQ(first->generation, 0x1122334455667788ull);
  EXPECT_EQ(first->count, 2u);
  EXPECT_EQ(first->size, 34u);
  auto second = decode_vlog_record_at(segment, 34);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->offset, 34u);
  EXPECT_FALSE(decode_vlog_record_at(segment, 68)) << "end of segment";
  EXPECT_THAT(vlog_payload_floats(segment.substr(22, 8)), ::testing::ElementsAre(1.0f, -2.5f));
}

TEST(VlogRecordFormat, EmptyPayloadRecord) {
  std::string out;
  encode_vlog_record(&out, 1, 2, "", vlog_payload_crc(""));
  EXPECT_EQ(out, bytes({0x16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto rec = decode_vlog_record_at(out, 0);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->size, 26u);
}

TEST(VlogRecordFormat, RejectsDamagedRecords) {
  struct Case {
    const char* name;
    std::string segment;
  };
  auto with_byte = [](size_t at, int value) {
    std::string s = kRecordFixture;
    s[at] = static_cast<char>(value);
    return s;
  };
  std::vector<Case> cases = {
      {"fewer than 4 bytes", kRecordFixture.substr(0, 3)},
      {"length below 22", with_byte(0, 21)},
      {"record passes the end", kRecordFixture.substr(0, kRecordFixture.size() - 1)},
      {"length disagrees with count", with_byte(20, 3)},
      {"length larger than the count says", with_byte(0, 0x22) + std::string(4, '\0')},
      {"payload byte flipped", with_byte(23, 0x01)},
      {"crc byte flipped", with_byte(30, 0xF5)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decode_vlog_record_at(c.segment, 0)) << c.name;
  }
  EXPECT_FALSE(decode_vlog_record_at(kRecordFixture, 1000)) << "offset past the end";
}

TEST(VlogHandleFormat, EncodesAndDecodesTheFixture) {
  VlogHandle h{0x1122334455667788ull, 2, 0x560302F4u};
  EXPECT_EQ(h.encode(), kHandleFixture);
  auto back = VlogHandle::decode(kHandleFixture);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(VlogHandleFormat, OnlyFifteenBytesWithTheTagAreHandles) {
  struct Case {
    std::string value;
    bool handle;
  };
  std::vector<Case> cases = {
      {kHandleFixture, true},
      {std::string(1, '\xFD') + std::string(14, '\0'), true},
      {kHandleFixture.substr(0, 14), false},
      {kHandleFixture + "x", false},
      {std::string(1, '\xFC') + kHandleFixture.substr(1), false},
      {std::string(16, '\xFD'), false},  // a 4-float vector that happens to start with 0xFD
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_vlog_handle(c.value), c.handle) << ::testing::PrintToString(c.value);
    EXPECT_EQ(VlogHandle::decode(c.value).has_value(), c.handle) << ::testing::PrintToString(c.value);
  }
}

TEST(VlogPayload, LimitsAndMessages) {
  EXPECT_FALSE(validate_vlog_payload(std::string(262140, 'a')));
  EXPECT_FALSE(validate_vlog_payload(""));
  std::error_code too_large = validate_vlog_payload(std::string(262144, 'a'));
  EXPECT_EQ(too_large, VlogErrc::payload_too_large);
  EXPECT_EQ(too_large.message(), "vlog payload exceeds 262140 bytes (65535 floats)");
  std::error_code odd = validate_vlog_payload("abcdef");
  EXPECT_EQ(odd, VlogErrc::payload_not_floats);
  EXPECT_EQ(odd.message(), "vlog payload length is not a multiple of 4");
  EXPECT_EQ(std::error_code(VlogErrc::unexpected_eof).message(), "failed to fill whole buffer in positioned read");
}

TEST(VlogFileNames, SegmentAndTemporaryNames) {
  EXPECT_EQ(vlog_segment_name(0), "000000.vlog");
  EXPECT_EQ(vlog_segment_name(17), "000017.vlog");
  EXPECT_EQ(vlog_segment_name(1234567), "1234567.vlog");
  EXPECT_EQ(vlog_temp_segment_name(7), "000007.vlog.tmp");
  EXPECT_EQ(vlog_temp_segment_name(18), "000018.vlog.tmp");
}

TEST(VlogFileNames, ClassifiesDirectoryEntries) {
  using Kind = VlogDirEntry::Kind;
  struct Case {
    const char* name;
    Kind kind;
    uint32_t segment;
  };
  std::vector<Case> cases = {
      {"000012.vlog", Kind::segment, 12},
      {"12.vlog", Kind::segment, 12},
      {"+12.vlog", Kind::segment, 12},
      {"4294967295.vlog", Kind::segment, 4294967295u},
      {"4294967296.vlog", Kind::other, 0},
      {"-1.vlog", Kind::other, 0},
      {".vlog", Kind::other, 0},
      {"+.vlog", Kind::other, 0},
      {"1a.vlog", Kind::other, 0},
      {" 1.vlog", Kind::other, 0},
      {"000003.vlog.tmp", Kind::temp_copy, 0},
      {"junk.vlog.tmp", Kind::temp_copy, 0},
      {"000001.sst", Kind::other, 0},
      {"000001.vlog.bak", Kind::other, 0},
  };
  for (const Case& c : cases) {
    VlogDirEntry e = classify_vlog_dir_entry(c.name);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    if (c.kind == Kind::segment) {
      EXPECT_EQ(e.segment, c.segment) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvane::engine::shard
