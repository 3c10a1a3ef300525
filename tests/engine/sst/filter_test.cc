#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/sst/filter.h"
#include "sst_test_util.h"
#include "util/coding.h"

namespace quorvane::engine::sst {
namespace {

using testing::bytes;

std::vector<std::string> make_keys(int n, std::string_view prefix) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(fmt::format("{}{:08}", prefix, i));
  return keys;
}

std::string filter_of(const BloomFilterPolicy& p, const std::vector<std::string>& keys) {
  std::vector<std::string_view> views(keys.begin(), keys.end());
  return p.create_filter(views);
}

TEST(BloomFilterTest, ProbeCountsByBitsPerKey) {
  const std::vector<std::pair<uint64_t, int>> cases = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {10, 7}, {43, 30}, {50, 30}};
  for (auto [bits, k] : cases) EXPECT_EQ(BloomFilterPolicy::probe_count(bits), k) << bits;
}

TEST(BloomFilterTest, SizesAndProbeByte) {
  BloomFilterPolicy p(10);
  EXPECT_EQ(p.name(), "custom.BloomFilter");
  EXPECT_EQ(p.debug_string(), "BloomFilterPolicy { bits_per_key: 10, k: 6 }");
  struct Case {
    int keys;
    size_t bit_bytes;
  };
  for (Case c : {Case{0, 8}, Case{1, 8}, Case{6, 8}, Case{7, 9}, Case{100, 125}}) {
    std::string f = filter_of(p, make_keys(c.keys, "k"));
    EXPECT_EQ(f.size(), c.bit_bytes + 1) << c.keys;
    EXPECT_EQ(f.back(), 7) << c.keys;
  }
}

TEST(BloomFilterTest, HandWrittenFilterPinsHashAndBitLayout) {
  // A one-key filter of 64 bits: the probe positions come from the low 32
  // bits of XXH3-64("hello") = 0x9555e8555c62dcfd (seed 0, computed with the
  // xxHash library outside this code base), stepped by its 15-bit rotation.
  BloomFilterPolicy p(10);
  std::string f = filter_of(p, {"hello"});
  std::string expected = bytes({0x02, 0x00, 0x01, 0x80, 0x08, 0x40, 0x04, 0x20, 0x07});
  EXPECT_EQ(f, expected);
}

TEST(BloomFilterTest, AddedKeysMatchAndFalsePositiveRateIsBounded) {
  BloomFilterPolicy p(10);
  auto keys = make_keys(10000, "present-");
  std::string f = filter_of(p, keys);
  for (const auto& k : keys) ASSERT_TRUE(p.key_may_match(k, f)) << k;
  int false_positives = 0;
  const int probes = 20000;
  for (const auto& k : make_keys(probes, "absent-")) false_positives += p.key_may_match(k, f) ? 1 : 0;
  // 10 bits per key and 7 probes give about 0.8% in theory; allow 2%.
  EXPECT_LT(false_positives, probes * 2 / 100) << false_positives;
}

TEST(BloomFilterTest, DegenerateFiltersMatchEverything) {
  BloomFilterPolicy p(10);
  std::string all_zero_bits(8, '\0');
  for (const std::string& f : {std::string(), bytes({0}), all_zero_bits + bytes({0}), all_zero_bits + bytes({31}),
                               all_zero_bits + bytes({200})}) {
    EXPECT_TRUE(p.key_may_match("anything", f)) << f.size();
  }
  EXPECT_FALSE(p.key_may_match("anything", all_zero_bits + bytes({7})));
}

TEST(FilterBlockTest, OneFilterPerTwoKibWindow) {
  auto policy = std::make_shared<BloomFilterPolicy>(10);
  FilterBlockBuilder b(policy);
  b.start_block(0);
  b.add_key("a");
  b.add_key("b");
  b.start_block(5000);  // closes filter 0, leaves filter 1 empty
  b.add_key("c");
  std::string block = b.finish();

  std::string f0 = policy->create_filter({"a", "b"});
  std::string f2 = policy->create_filter({"c"});
  std::string expected = f0 + f2;
  util::put_fixed32(&expected, 0);
  util::put_fixed32(&expected, static_cast<uint32_t>(f0.size()));
  util::put_fixed32(&expected, static_cast<uint32_t>(f0.size()));
  util::put_fixed32(&expected, static_cast<uint32_t>(f0.size() + f2.size()));
  expected.push_back(11);
  EXPECT_EQ(block, expected);

  auto reader = FilterBlockReader::create(block);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->filter_count(), 3u);
  EXPECT_TRUE(reader->key_may_match(0, "a", *policy));
  EXPECT_FALSE(reader->key_may_match(0, "zzz-not-there", *policy));
  EXPECT_TRUE(reader->key_may_match(2048, "anything", *policy));  // empty filter 1
  EXPECT_TRUE(reader->key_may_match(5000, "c", *policy));
  EXPECT_TRUE(reader->key_may_match(1 << 20, "beyond", *policy));  // no filter covers it
}

TEST(FilterBlockTest, ReaderRejectsMalformedBlocks) {
  struct Case {
    std::string contents;
    std::string message;
  };
  const std::vector<Case> cases = {
      {bytes({0, 0, 0, 11}), "filter block too small"},
      {bytes({1, 0, 0, 0, 11}), "filter block offset array start out of range"},
      // filters "xxxxxxxxxx" (10 bytes), offsets 0, 11 > array start 10.
      {std::string(10, 'x') + bytes({0, 0, 0, 0, 11, 0, 0, 0, 10, 0, 0, 0, 11}), "filter block offset out of range"},
      {std::string(10, 'x') + bytes({0, 0, 0, 0, 10, 0, 0, 0, 5, 0, 0, 0, 10, 0, 0, 0, 11}),
       "filter block offsets not monotonic"},
  };
  for (const auto& c : cases) {
    auto r = FilterBlockReader::create(c.contents);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), "Corruption: " + c.message);
  }
  BloomFilterPolicy p(10);
  auto empty = FilterBlockReader::create(bytes({0, 0, 0, 0, 11}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->filter_count(), 0u);
  EXPECT_TRUE(empty->key_may_match(0, "x", p));
}

}  // namespace
}  // namespace quorvane::engine::sst
