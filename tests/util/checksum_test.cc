#include <string>

#include <gtest/gtest.h>

#include "util/crc32c.h"
#include "util/hash.h"

namespace quorvane::util {
namespace {

struct CrcCase {
  std::string data;
  uint32_t crc;
};

// Published CRC-32C check values (RFC 3720 appendix B.4 and the "123456789" check).
std::vector<CrcCase> crc_cases() {
  std::string ascending(32, '\0'), descending(32, '\0');
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<char>(i);
    descending[i] = static_cast<char>(31 - i);
  }
  return {
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
      {ascending, 0x46DD794Eu},
      {descending, 0x113FDB5Cu},
      {"", 0u},
  };
}

TEST(Crc32c, TableAndHardwareMatchPublishedValues) {
  for (const auto& c : crc_cases()) {
    EXPECT_EQ(crc32c::extend_table(0, c.data.data(), c.data.size()), c.crc) << c.data.size();
    EXPECT_EQ(crc32c::value(c.data), c.crc);
    if (crc32c::has_hardware()) {
      EXPECT_EQ(crc32c::extend_hardware(0, c.data.data(), c.data.size()), c.crc);
    }
  }
}

TEST(Crc32c, ExtendEqualsWholeAtEverySplit) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  uint32_t whole = crc32c::value(data);
  for (size_t split = 0; split <= data.size(); ++split) {
    uint32_t a = crc32c::extend_table(0, data.data(), split);
    EXPECT_EQ(crc32c::extend_table(a, data.data() + split, data.size() - split), whole);
    if (crc32c::has_hardware()) {
      uint32_t h = crc32c::extend_hardware(0, data.data(), split);
      EXPECT_EQ(crc32c::extend_hardware(h, data.data() + split, data.size() - split), whole);
    }
  }
}

TEST(Hashes, PublishedVectors) {
  EXPECT_EQ(crc32_ieee("123456789"), 0xCBF43926u);
  EXPECT_EQ(xxh64("", 0), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(xxh3_64(""), 0x2D06800538D394C2ull);
  EXPECT_EQ(to_hex(std::string(reinterpret_cast<const char*>(sha256("abc").data()), 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  auto mac = hmac_sha256("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(to_hex(std::string(reinterpret_cast<const char*>(mac.data()), 32)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hashes, SipHashRoundsMatchReferenceVectors) {
  // The reference SipHash-2-4 vectors (key 00..0f, message 00..len-1) pin the
  // round function that SipHash-1-3 shares.
  const uint64_t k0 = 0x0706050403020100ull, k1 = 0x0F0E0D0C0B0A0908ull;
  std::string msg;
  EXPECT_EQ(siphash(msg, k0, k1, 2, 4), 0x726FDB47DD0E0E31ull);
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(msg, k0, k1, 2, 4), 0xA129CA6149BE45E5ull);
  EXPECT_EQ(siphash13(msg, k0, k1), siphash(msg, k0, k1, 1, 3));
  EXPECT_NE(siphash13(msg), siphash13(msg.substr(1)));
}

TEST(Hashes, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
}  // namespace quorvane::util
