// SnapFrame bytes and the spool record reader, with the bytes written out.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "raft/sm/snap_frame.h"

namespace quorvane::raft::sm {
namespace {

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size() + 1; i += 3) out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(SnapFrameBytes, FixturesTable) {
  struct Case {
    const char* name;
    SnapFrame frame;
    bool legacy;
    const char* bytes;
  };
  const std::vector<Case> cases = {
      {"End{3}", SnapEnd{3}, false, "81 A3 45 6E 64 81 AD 74 6F 74 61 6C 5F 65 6E 74 72 69 65 73 03"},
      {"Entries default", SnapEntries{{{"a", "xyz"}}}, false,
       "81 A7 45 6E 74 72 69 65 73 81 A7 65 6E 74 72 69 65 73 91 92 C4 01 61 C4 03 78 79 7A"},
      {"Entries legacy", SnapEntries{{{"a", "xyz"}}}, true,
       "81 A7 45 6E 74 72 69 65 73 81 A7 65 6E 74 72 69 65 73 91 92 91 61 93 78 79 7A"},
      {"CfEnd", SnapCfEnd{}, false, "A5 43 66 45 6E 64"},
      {"CfBegin", SnapCfBegin{"kv"}, false, "81 A7 43 66 42 65 67 69 6E 81 A4 6E 61 6D 65 A2 6B 76"},
      {"Header, whole key space", SnapHeader{2, 7, "", ""}, false,
       "81 A6 48 65 61 64 65 72 84 A7 76 65 72 73 69 6F 6E 02 A8 73 68 61 72 64 5F 69 64 07 "
       "A9 73 74 61 72 74 5F 6B 65 79 90 A7 65 6E 64 5F 6B 65 79 90"},
      {"Header, keys and a wide shard id", SnapHeader{2, 300, "a", "\xff"}, false,
       "81 A6 48 65 61 64 65 72 84 A7 76 65 72 73 69 6F 6E 02 A8 73 68 61 72 64 5F 69 64 CD 01 2C "
       "A9 73 74 61 72 74 5F 6B 65 79 91 61 A7 65 6E 64 5F 6B 65 79 91 CC FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string encoded = encode_snap_frame(c.frame, c.legacy);
    EXPECT_EQ(hex(encoded), c.bytes);
    auto back = decode_snap_frame(encoded);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.frame);
  }
  EXPECT_EQ(encode_snap_frame(SnapEnd{3}).size(), 21u);
  EXPECT_EQ(hex(spool_record(encode_snap_frame(SnapCfEnd{}))), "06 00 00 00 A5 43 66 45 6E 64");
}

TEST(SnapFrameBytes, LongKeyTakesBin16OrArray16) {
  std::string key(300, '\x80');
  const std::string frame = encode_snap_frame(SnapEntries{{{key, ""}}}, false);
  const std::string head = "\x92\xc5\x01\x2c";
  EXPECT_NE(frame.find(head + key), std::string::npos);
  const std::string legacy = encode_snap_frame(SnapEntries{{{key, ""}}}, true);
  std::string ints;
  for (int i = 0; i < 300; ++i) ints += "\xcc\x80";
  EXPECT_NE(legacy.find("\x92\xdc\x01\x2c" + ints), std::string::npos);
  auto a = decode_snap_frame(frame);
  auto b = decode_snap_frame(legacy);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// Forms the reader accepts beyond what the writer writes, and what it refuses.
TEST(SnapFrameBytes, DecoderFormsTable) {
  struct Case {
    const char* name;
    const char* bytes;
    std::optional<SnapFrame> expect;  // none: a decode error
  };
  const std::vector<Case> cases = {
      {"CfEnd as {CfEnd: nil}", "81 A5 43 66 45 6E 64 C0", SnapFrame{SnapCfEnd{}}},
      {"CfEnd as {CfEnd: 0}", "81 A5 43 66 45 6E 64 00", std::nullopt},
      {"CfEnd by index 3", "03", SnapFrame{SnapCfEnd{}}},
      {"index 5 is no variant", "05", std::nullopt},
      {"End by index with positional body", "81 04 91 05", SnapFrame{SnapEnd{5}}},
      {"End with signed 5", "81 A3 45 6E 64 91 D0 05", SnapFrame{SnapEnd{5}}},
      {"End with negative count", "81 A3 45 6E 64 91 FF", std::nullopt},
      {"End by bin name", "81 C4 03 45 6E 64 81 AD 74 6F 74 61 6C 5F 65 6E 74 72 69 65 73 02", SnapFrame{SnapEnd{2}}},
      {"End as a bare name", "A3 45 6E 64", std::nullopt},
      {"End lacking its field", "81 A3 45 6E 64 80", std::nullopt},
      {"Entries body as array, pair as int arrays", "81 02 91 91 92 91 61 92 CC 78 79", SnapFrame{SnapEntries{{{"a", "xy"}}}}},
      {"byte above 255", "81 02 91 91 92 91 CD 01 00 90", std::nullopt},
      {"two-pair map", "82 03 C0 03 C0", std::nullopt},
      {"unknown name", "81 A4 4E 6F 70 65 C0", std::nullopt},
      {"CfBegin name not UTF-8", "81 01 91 A1 FF", std::nullopt},
      {"trailing bytes ignored", "A5 43 66 45 6E 64 FF FF", SnapFrame{SnapCfEnd{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_snap_frame(unhex(c.bytes));
    if (c.expect) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.expect);
    } else {
      EXPECT_FALSE(got);
    }
  }
  EXPECT_FALSE(decode_snap_frame(""));  // a record of length 0
}

class SpoolReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-spool-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/a.snapspool";
  }
  void TearDown() override {
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
  }
  void write(const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string dir, path;
};

TEST_F(SpoolReaderTest, RecordsThenStrayBytesEndTheStream) {
  for (const std::string tail : {"", "\x01", "\x01\x02\x03"}) {
    write(spool_record("ab") + spool_record("") + tail);
    auto r = SpoolReader::open(path, nullptr);
    ASSERT_TRUE(r);
    auto a = r->next();
    ASSERT_TRUE(a && *a);
    EXPECT_EQ(**a, "ab");
    auto b = r->next();
    ASSERT_TRUE(b && *b);
    EXPECT_EQ(**b, "");
    auto end = r->next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

TEST_F(SpoolReaderTest, OversizedAndCutRecordsAreErrors) {
  // 67,108,865 = 0x04000001: refused before any frame byte is read.
  write(std::string("\x01\x00\x00\x04", 4));
  auto r = SpoolReader::open(path, nullptr);
  auto got = r->next();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SpoolReader::Error::Kind::TooLong);
  EXPECT_EQ(got.error().length, 67'108'865u);

  write(std::string("\x05\x00\x00\x00", 4) + "abc");
  auto cut = SpoolReader::open(path, nullptr);
  auto c = cut->next();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, SpoolReader::Error::Kind::Truncated);

  std::string error;
  EXPECT_FALSE(SpoolReader::open(dir + "/missing", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace quorvane::raft::sm
