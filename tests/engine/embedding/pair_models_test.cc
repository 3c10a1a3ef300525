#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "engine/embedding/fixtures.h"
#include "engine/embedding/nli.h"
#include "engine/embedding/reranker.h"

namespace quorvane::engine::embedding {
namespace {

using testing::make_model_dir;
using testing::ScopedEnv;

std::filesystem::path config_dir(const std::string& json) {
  auto d = std::filesystem::temp_directory_path() /
           ("qv-cfg-" + std::to_string(::getpid()) + "-" + std::to_string(std::hash<std::string>()(json)));
  std::filesystem::create_directories(d);
  FILE* f = std::fopen((d / "config.json").c_str(), "w");
  std::fputs(json.c_str(), f);
  std::fclose(f);
  return d;
}

TEST(NliTest, LabelIndicesFromId2LabelTable) {
  struct Case {
    const char* config;
    NliLabelIndices want;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"id2label":{"0":"ENTAILMENT","1":"neutral","2":"contradiction"}})", {2, 1, 0}, ""},
      {R"({"id2label":{"0":"contradiction","1":"neutral","2":"entailment"}})", {0, 1, 2}, ""},
      {R"({"id2label":{"0":"LABEL_0","1":"LABEL_1","2":"LABEL_2"}})", {2, 1, 0},
       "config.json id2label missing contradiction/neutral/entailment"},
      {R"({"id2label":{"0":"contradiction","1":"neutral","2":"entailment","16":"x"}})", {2, 1, 0},
       "config.json id2label contains out-of-range index (>= 16)"},
      {R"({"labels":[]})", {2, 1, 0}, "config.json without id2label"},
      {"{oops", {2, 1, 0}, "unparsable config.json"},
  };
  for (const auto& c : cases) {
    auto dir = config_dir(c.config);
    std::string reason;
    EXPECT_EQ(nli_label_indices(dir, &reason), c.want) << c.config;
    EXPECT_EQ(reason, c.reason) << c.config;
    std::filesystem::remove_all(dir);
  }
}

TEST(NliTest, SoftmaxLabelsTiesAndNonFiniteLogits) {
  auto s = nli_scores_from_logits(1, 1, 0);
  EXPECT_EQ(s.label, NliLabel::Contradiction);
  EXPECT_NEAR(s.contradiction + s.neutral + s.entailment, 1.0f, 1e-6);
  EXPECT_EQ(nli_scores_from_logits(0, 1, 1).label, NliLabel::Entailment);
  EXPECT_EQ(nli_scores_from_logits(0, 2, 1).label, NliLabel::Neutral);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  auto n = nli_scores_from_logits(nan, 0, 1);  // NaN counts as the lowest value
  EXPECT_FLOAT_EQ(n.contradiction, 0.0f);
  EXPECT_EQ(n.label, NliLabel::Entailment);
  auto i = nli_scores_from_logits(inf, 0, inf);
  EXPECT_FLOAT_EQ(i.contradiction, 0.5f);
  EXPECT_FLOAT_EQ(i.entailment, 0.5f);
  auto all = nli_scores_from_logits(nan, nan, nan);
  EXPECT_FALSE(std::isnan(all.neutral));
}

TEST(NliTest, SettingsAndHypotheses) {
  const std::pair<const char*, uint64_t> lens[] = {{"8", 256}, {"1000", 256}, {"512", 512}, {"16", 16}, {nullptr, 256}};
  for (const auto& [v, want] : lens) {
    ScopedEnv env("QUORVANE_NLI_MAX_SEQ_LEN", v);
    EXPECT_EQ(nli_max_seq_len(), want);
  }
  EXPECT_EQ(answer_hypothesis("  Who founded the company??  "), "The answer identifies who founded the company.");
  EXPECT_EQ(answer_hypothesis("Is it raining?"), "Is it raining");
  EXPECT_EQ(answer_hypothesis("How many cats?"), "The answer states how many cats.");
}

TEST(RerankerTest, PositiveClassTable) {
  struct Case {
    const char* config;
    uint64_t width;
    uint64_t want;
    bool warned;
  };
  const Case cases[] = {
      {R"({"id2label":{"0":"not_relevant","1":"relevant"}})", 2, 1, false},
      {R"({"id2label":{"0":"LABEL_0","1":"LABEL_1"}})", 2, 1, true},
      {R"({"id2label":{"0":"positive","1":"entailment"}})", 2, 1, false},  // the last match wins
      {R"({"id2label":{"0":"irrelevant","1":"other"}})", 2, 1, true},
      {R"({"id2label":{"0":"Relevant","1":"neutral"}})", 2, 0, false},
      {R"({"id2label":{"0":"neg","2":"pos"}})", 2, 1, true},
      {R"({"id2label":{"1":"yes","5":"x"}})", 2, 1, false},
      {R"({"id2label":{"0":"yes","7":"x"}})", 2, 0, false},
      {R"({"id2label":{"0":"neg","9":"yes"}})", 0, 9, false},  // width not fixed: nothing out of range
  };
  for (const auto& c : cases) {
    auto dir = config_dir(c.config);
    std::string reason;
    EXPECT_EQ(positive_label_index(dir, c.width, &reason), c.want) << c.config;
    EXPECT_EQ(!reason.empty(), c.warned) << c.config << " " << reason;
    std::filesystem::remove_all(dir);
  }
  EXPECT_EQ(positive_label_index("/nonexistent", 1), 0u);  // one column: config never read
}

TEST(RerankerTest, OutputLabelChecksAndNanSafeOrdering) {
  EXPECT_EQ(check_output_labels(0, 0, 3), 0u);
  EXPECT_EQ(check_output_labels(6, 2, 3), 3u);
  EXPECT_EQ(check_output_labels(5, 2, 3).error(), "reranker output too small: got 5, expected 6 (batch=2, num_labels=3)");
  EXPECT_EQ(check_output_labels(5, 2, 0).error(),
            "reranker output length 5 is not divisible by batch 2 with symbolic num_labels");
  EXPECT_EQ(check_output_labels(4, 2, 0), 2u);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(order_by_score({0.5f, nan, 2.0f, 0.5f, -inf, inf}), (std::vector<size_t>{5, 2, 0, 3, 4, 1}));
  EXPECT_NE(score_cache_key("q", "p"), score_cache_key("qp", ""));
}

class PairModelTest : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_ORT(); }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(PairModelTest, NliClassifiesCachesAndChunksLikeOneCall) {
  dir_ = make_model_dir("nli3.onnx", R"({"id2label":{"0":"entailment","1":"neutral","2":"contradiction"}})");
  ScopedEnv pool("QUORVANE_NLI_POOL_SIZE", "3"), batch("QUORVANE_NLI_BATCH_MAX", "2");
  auto nli = NLI::load_from(dir_);
  ASSERT_TRUE(nli) << nli.error();
  std::vector<std::pair<std::string, std::string>> pairs;
  const char* words[] = {"the cat", "a dog", "red", "blue mat", "big", "small"};
  for (const char* a : words)
    pairs.emplace_back(a, "the cat sat");
  pairs.push_back(pairs[0]);  // the same pair twice
  auto chunked = (*nli)->classify_batch(pairs);
  ASSERT_TRUE(chunked) << chunked.error();
  EXPECT_EQ((*nli)->model_runs(), 4u);  // 7 misses in chunks of 2
  EXPECT_EQ((*nli)->cache_size(), 6u);  // the repeated pair is cached once
  for (size_t i = 0; i < pairs.size(); ++i) {
    auto one = (*nli)->classify_chunk({pairs[i]});
    ASSERT_TRUE(one);
    EXPECT_NEAR((*one)[0].entailment, (*chunked)[i].entailment, 1e-5);
    EXPECT_EQ((*one)[0].label, (*chunked)[i].label);
    EXPECT_NEAR((*one)[0].contradiction + (*one)[0].neutral + (*one)[0].entailment, 1.0f, 1e-5);
  }
  uint64_t runs = (*nli)->model_runs();
  auto cached = (*nli)->classify_batch(pairs);
  ASSERT_TRUE(cached);
  EXPECT_EQ((*nli)->model_runs(), runs);  // every pair cached: no model run
}

TEST_F(PairModelTest, NliRefusesATwoColumnHead) {
  dir_ = make_model_dir("encoder3.onnx");  // per-token output, last dimension 8: fine width, wrong shape
  std::filesystem::remove(dir_ / "model.onnx");
  std::filesystem::copy_file(testing::fixture("cross1.onnx"), dir_ / "model.onnx");
  auto nli = NLI::load_from(dir_);
  ASSERT_TRUE(nli) << nli.error();
  auto r = (*nli)->classify_batch({{"a", "b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NLI output width too small: got 1 per sample, expected >= 3 (3-class NLI head)");
}

TEST_F(PairModelTest, RerankerScoresChunksAndCacheBound) {
  dir_ = make_model_dir("cross1.onnx");
  ScopedEnv batch("QUORVANE_RERANKER_BATCH_MAX", "2"), pool("QUORVANE_RERANKER_POOL_SIZE", "2"),
      cache_max("QUORVANE_RERANKER_SCORE_CACHE_MAX", "2");
  auto r = Reranker::load(dir_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)->num_labels(), 1u);
  EXPECT_EQ((*r)->positive_index(), 0u);
  std::vector<std::string> passages = {"the cat sat", "a dog", "red blue", "big mat", "small"};
  auto batch_scores = (*r)->score_batch("cat", passages);
  ASSERT_TRUE(batch_scores) << batch_scores.error();
  EXPECT_EQ((*r)->model_runs(), 3u);  // chunks of 2, 2 and 1
  for (size_t i = 0; i < passages.size(); ++i) {
    auto one = (*r)->score_chunk("cat", {passages[i]});
    ASSERT_TRUE(one);
    EXPECT_NEAR((*one)[0], (*batch_scores)[i], 1e-5);
  }
  auto first = (*r)->score_cached("cat", {"a dog"});
  ASSERT_TRUE(first);
  EXPECT_EQ((*r)->cache_size(), 1u);
  auto three = (*r)->score_cached("cat", {"red blue", "big mat", "small"});  // 1 + 3 > 2: cleared, two stored
  ASSERT_TRUE(three);
  EXPECT_EQ((*r)->cache_size(), 2u);
  uint64_t runs = (*r)->model_runs();
  auto hit = (*r)->score_cached("cat", {"red blue", "big mat"});
  ASSERT_TRUE(hit);
  EXPECT_EQ((*r)->model_runs(), runs);
  EXPECT_FLOAT_EQ((*hit)[0], (*three)[0]);
  EXPECT_TRUE((*r)->score_cached("cat", {})->empty());
}

TEST_F(PairModelTest, RerankerWarmupRunsOnlyWhenSwitchedOn) {
  dir_ = make_model_dir("cross1.onnx");
  ScopedEnv batch("QUORVANE_RERANKER_BATCH_MAX", "16"), pool("QUORVANE_RERANKER_POOL_SIZE", "8");
  {
    auto cold = Reranker::load(dir_);
    ASSERT_TRUE(cold);
    EXPECT_EQ((*cold)->model_runs(), 0u);
  }
  ScopedEnv warm("QUORVANE_RERANKER_WARMUP", "on");
  auto r = Reranker::load(dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->model_runs(), 4u);  // 16 x 8 capped at 64 passages: four chunks of 16
  EXPECT_EQ((*r)->cache_size(), 0u);
}

TEST_F(PairModelTest, MissingRerankerModelIsReported) {
  auto r = Reranker::load("/nonexistent/reranker");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "model.onnx not found in /nonexistent/reranker (checked model.onnx and onnx/model.onnx)");
}

}  // namespace
}  // namespace quorvane::engine::embedding
