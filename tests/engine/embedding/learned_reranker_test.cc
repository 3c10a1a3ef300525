#include "engine/embedding/learned_reranker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace quorvane::engine::embedding {
namespace {

// Little-endian writers for hand-built model files.
void u32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void f32(std::string& b, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  u32(b, u);
}
std::string header(float base, uint32_t trees) {
  std::string b = "XEMGBDT2";
  f32(b, base);
  u32(b, 0xABCD);
  u32(b, trees);
  return b;
}
void node(std::string& b, uint32_t feature, float threshold, uint32_t left, uint32_t right, float leaf) {
  u32(b, feature);
  f32(b, threshold);
  u32(b, left);
  u32(b, right);
  f32(b, leaf);
}
constexpr uint32_t kLeaf = GbdtNode::kLeaf;
const std::array<float, 7> kZero{};

TEST(LearnedRerankerTest, ExactHeaderBytesGiveBaseScoreModel) {
  const unsigned char bytes[20] = {'X', 'E', 'M', 'G', 'B', 'D', 'T', '2', 0x00, 0x00, 0x80, 0x3F,  // 1.0f
                                   0x07, 0x00, 0x00, 0x00,  // reserved 7
                                   0x00, 0x00, 0x00, 0x00};  // no trees
  auto m = LearnedReranker::from_bytes(std::string_view(reinterpret_cast<const char*>(bytes), 20));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->reserved(), 7u);
  EXPECT_FLOAT_EQ(m->predict(kZero), 1.0f);
}

TEST(LearnedRerankerTest, ReadErrorsTable) {
  std::string two_of_three = header(0, 3);
  for (int t = 0; t < 2; ++t) {
    u32(two_of_three, 1);
    node(two_of_three, kLeaf, 0, 0, 0, 1);
  }
  std::string v1 = header(0, 0);
  v1[7] = '1';
  const std::pair<std::string, const char*> cases[] = {
      {"XEMG", "learned_reranker: unexpected EOF"},
      {"XEMGBDT2\x00\x00\x00\x00", "learned_reranker: unexpected EOF"},
      {v1, "learned_reranker: bad magic / unsupported model version"},
      {two_of_three, "learned_reranker: unexpected EOF"},
      {header(0, 4000000000u), "learned_reranker: unexpected EOF"},  // huge count, nothing reserved
  };
  for (const auto& [bytes, want] : cases) {
    auto m = LearnedReranker::from_bytes(bytes);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), want);
  }
  auto missing = LearnedReranker::read_file("/nonexistent/model.bin");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("learned_reranker: read /nonexistent/model.bin: ")) << missing.error();
}

TEST(LearnedRerankerTest, WalksSplitsLeavesAndMalformedTrees) {
  std::string b = header(1.0f, 4);
  u32(b, 1);  // tree 0: a root leaf adding 0.5
  node(b, kLeaf, 0, 0, 0, 0.5f);
  u32(b, 3);  // tree 1: split on feature 2 at 0.3
  node(b, 2, 0.3f, 1, 2, 0);
  node(b, kLeaf, 0, 0, 0, 10.0f);
  node(b, kLeaf, 0, 0, 0, 20.0f);
  u32(b, 2);  // tree 2: a cycle back to the root: adds 0
  node(b, 0, 100.0f, 1, 1, 0);
  node(b, 0, 100.0f, 0, 0, 0);
  u32(b, 1);  // tree 3: feature 9 reads as 0, then a child out of range: adds 0
  node(b, 9, -1.0f, 0, 5, 0);
  b += "trailing bytes are ignored";
  auto m = LearnedReranker::from_bytes(b);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->trees().size(), 4u);
  auto with = [](float f2) {
    std::array<float, 7> x{};
    x[2] = f2;
    return x;
  };
  EXPECT_FLOAT_EQ(m->predict(with(0.3f)), 11.5f);   // at the threshold: left
  EXPECT_FLOAT_EQ(m->predict(with(0.31f)), 21.5f);  // above: right
  EXPECT_FLOAT_EQ(m->predict(with(std::numeric_limits<float>::quiet_NaN())), 21.5f);  // NaN: right
}

}  // namespace
}  // namespace quorvane::engine::embedding
