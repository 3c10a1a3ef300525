#include "engine/embedding/embedder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "engine/embedding/fixtures.h"
#include "engine/embedding/model_dirs.h"
#include "engine/embedding/ort.h"
#include "engine/embedding/text_cache.h"

namespace quorvane::engine::embedding {
namespace {

using testing::fixture;
using testing::make_model_dir;
using testing::ScopedEnv;

double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

void expect_close(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5) << "element " << i;
}

TEST(OrtSettingsTest, NumThreadsTable) {
  const std::pair<const char*, uint64_t> cases[] = {
      {nullptr, 4}, {"0", 1}, {"+8", 8}, {"1000", 64}, {"-2", 4}, {"", 4}, {" 8", 4}, {"four", 4}, {"64", 64},
  };
  for (const auto& [value, want] : cases) {
    ScopedEnv env("ORT_NUM_THREADS", value);
    EXPECT_EQ(ort_num_threads(), want) << (value ? value : "unset");
  }
}

TEST(OrtSettingsTest, ProviderPlanTable) {
  struct Case {
    const char* tensorrt;
    const char* cuda;
    const char* keep_arena;
    const char* coreml;
    bool allow_coreml;
    std::vector<ProviderKind> want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, false, {ProviderKind::CpuNoArena}},
      {nullptr, nullptr, "1", nullptr, false, {}},
      {"1", "1", "1", nullptr, false, {ProviderKind::TensorRt}},  // TensorRT wins over CUDA
      {nullptr, "yes", nullptr, nullptr, false, {ProviderKind::Cuda, ProviderKind::CpuNoArena}},
      {nullptr, nullptr, "1", "1", true, {ProviderKind::CpuNoArena}},  // CoreML request disables the arena anyway
      {nullptr, nullptr, "1", "1", false, {}},
  };
  for (const auto& c : cases) {
    ScopedEnv a("QUORVANE_ORT_TENSORRT", c.tensorrt), b("QUORVANE_ORT_CUDA", c.cuda),
        d("QUORVANE_ORT_KEEP_CPU_ARENA", c.keep_arena), e("QUORVANE_ORT_COREML", c.coreml);
    auto plan = plan_session_settings("T", c.allow_coreml);
    std::vector<ProviderKind> got;
    for (const auto& p : plan.providers) got.push_back(p.kind);
    EXPECT_EQ(got, c.want);
  }
  ScopedEnv dev("QUORVANE_ORT_CUDA_DEVICE", " -1 "), trt("QUORVANE_ORT_TENSORRT", "1"),
      cache("QUORVANE_ORT_TENSORRT_CACHE", "/tmp/trt");
  auto plan = plan_session_settings("T", false);
  ASSERT_FALSE(plan.providers.empty());
  EXPECT_EQ(plan.providers[0].options,
            (std::vector<std::pair<std::string, std::string>>{{"device_id", "-1"},
                                                              {"trt_fp16_enable", "0"},
                                                              {"trt_engine_cache_enable", "1"},
                                                              {"trt_engine_cache_path", "/tmp/trt"}}));
  EXPECT_EQ(plan.notices, (std::vector<std::string>{"[T] TensorRT EP enabled (device=-1, fp16=false)"}));
  ScopedEnv letter("QUORVANE_ORT_CUDA_DEVICE", "x");
  EXPECT_EQ(ort_cuda_device(), 0);
}

TEST(OrtLoadTest, ExplicitMissingLibraryFailsWithoutSearching) {
  ScopedEnv env("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so.1");
  auto r = load_onnx_runtime("test");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("failed to load ONNX Runtime from /nonexistent/libonnxruntime.so.1: "))
      << r.error();
}

TEST(ModelDirsTest, RootOrderTable) {
  auto tmp = std::filesystem::temp_directory_path() / ("qv-roots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp / "opt" / "q" / "bin" / "release");
  ModelRootInputs in;
  in.working_directory = "/srv/app";
  in.executable = tmp / "opt" / "q" / "bin" / "release" / "server";
  in.home = "/home/u";
  EXPECT_EQ(find_model_roots(in), (std::vector<std::filesystem::path>{tmp / "opt" / "q" / "models", "/srv/app/models",
                                                                     "/home/u/.quorvane/models"}));
  in.executable.reset();
  in.model_root = "models";  // relative: made absolute once, then not repeated
  EXPECT_EQ(find_model_roots(in),
            (std::vector<std::filesystem::path>{"/srv/app/models", "/home/u/.quorvane/models"}));
  in.model_root.reset();
  in.embedding_model = "e5";  // a single relative component adds the working directory itself
  EXPECT_EQ(find_model_roots(in), (std::vector<std::filesystem::path>{"/srv/app/e5", "/srv/app", "/srv/app/models",
                                                                     "/home/u/.quorvane/models"}));
  std::filesystem::remove_all(tmp);
}

TEST(ModelDirsTest, OverrideIsReturnedUntestedAndQuantizedVariantPreferred) {
  ScopedEnv env("QUORVANE_NLI_MODEL", "/does/not/exist");
  EXPECT_EQ(find_model_dir("QUORVANE_NLI_MODEL", "nli-mdeberta", ModelDirTest::WithModel),
            std::filesystem::path("/does/not/exist"));
  auto dir = make_model_dir("encoder3.onnx");
  EXPECT_EQ(prefer_quantized_model(dir / "model.onnx", true), dir / "model.onnx");
  std::filesystem::copy_file(dir / "model.onnx", dir / "model_int8.onnx");
  std::filesystem::copy_file(dir / "model.onnx", dir / "model_fp16.onnx");
  EXPECT_EQ(prefer_quantized_model(dir / "model.onnx", false), std::filesystem::canonical(dir / "model_int8.onnx"));
  EXPECT_EQ(prefer_quantized_model(dir / "model.onnx", true), std::filesystem::canonical(dir / "model_fp16.onnx"));
  EXPECT_EQ(prefer_quantized_model(dir / "tokenizer", true), dir / "tokenizer");
  std::filesystem::remove_all(dir);
}

TEST(TextCacheTest, KeyCollisionIsAMissAndCapacityClearsAll) {
  TextCache cache(3, [](std::string_view) { return uint64_t{7}; });  // every text collides
  cache.put("alpha", {1.0f});
  EXPECT_EQ(cache.get("alpha"), std::vector<float>{1.0f});
  EXPECT_FALSE(cache.get("beta").has_value());  // same key, other text: a miss
  cache.put("beta", {2.0f});                    // replaces the entry with that key
  EXPECT_FALSE(cache.get("alpha").has_value());
  EXPECT_EQ(cache.size(), 1u);

  TextCache small(2);
  small.put("a", {1});
  small.put("b", {2});
  small.put("c", {3});  // 2 entries at insertion: cleared first
  EXPECT_EQ(small.size(), 1u);
  EXPECT_TRUE(small.get("c").has_value());
  EXPECT_NE(TextCache::default_key("a"), TextCache::default_key("b"));
}

TEST(EmbedderSettingsTest, MaxLenAndPoolTable) {
  const std::pair<const char*, uint64_t> len_cases[] = {{nullptr, 512}, {"0", 512}, {"128", 128}, {"x", 512}};
  for (const auto& [v, want] : len_cases) {
    ScopedEnv env("QUORVANE_EMBEDDING_MAX_LEN", v);
    EXPECT_EQ(embedding_max_len(), want);
  }
  const std::pair<const char*, uint64_t> pool_cases[] = {{nullptr, 1}, {"0", 1}, {"4", 4}, {"99", 16}};
  for (const auto& [v, want] : pool_cases) {
    ScopedEnv env("QUORVANE_EMBEDDING_SESSION_POOL", v);
    EXPECT_EQ(embedding_session_pool_size(), want);
  }
  EXPECT_EQ(instruction_text("x", InstructionStyle::E5, TextRole::Query), "query: x");
  EXPECT_EQ(instruction_text("x", InstructionStyle::E5, TextRole::Passage), "passage: x");
  EXPECT_EQ(instruction_text("x", InstructionStyle::Bge, TextRole::Passage), "x");
  EXPECT_EQ(resolve_model_tag("/m/multilingual-e5-small", 384), "multilingual-e5-small@384");
  EXPECT_EQ(resolve_instruction_style("multilingual-e5-small@384"), InstructionStyle::E5);
}

class EmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_ORT(); }
  std::shared_ptr<EmbeddingModel> load(const std::string& model) {
    dir_ = make_model_dir(model);
    auto m = EmbeddingModel::load(dir_);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
    return m ? *m : nullptr;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(EmbedderTest, BatchEqualsSingleCallsAndEveryVectorHasNormOne) {
  for (const char* model : {"encoder3.onnx", "encoder2.onnx", "encoder_attn.onnx"}) {
    auto m = load(model);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dim(), 8u);
    EXPECT_EQ(m->num_inputs(), std::string(model) == "encoder2.onnx" ? 2u : 3u);
    std::vector<std::string> texts = {"hello", "the cat sat on the mat and the dog is running fast", "red blue"};
    auto batch = m->infer_batch(texts);
    ASSERT_TRUE(batch) << batch.error();
    ASSERT_EQ(batch->size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      auto single = m->embed(texts[i]);
      ASSERT_TRUE(single) << single.error();
      EXPECT_NEAR(norm(*single), 1.0, 1e-5);
      EXPECT_NEAR(norm((*batch)[i]), 1.0, 1e-5);
      expect_close((*batch)[i], *single);
    }
    EXPECT_NE((*batch)[0], (*batch)[2]);
    TearDown();
  }
}

TEST_F(EmbedderTest, CacheServesRepeatsAndBatchPathWithoutModelRuns) {
  auto m = load("encoder3.onnx");
  ASSERT_TRUE(m);
  auto a = m->embed("hello world");
  ASSERT_TRUE(a);
  uint64_t runs = m->model_runs();
  auto b = m->embed("hello world");
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(m->model_runs(), runs);  // served from the cache

  uint64_t progress = model_progress_count.load();
  auto batch = m->embed_batch({"hello world"});
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)[0], *a);
  EXPECT_EQ(m->model_runs(), runs);
  EXPECT_EQ(model_progress_count.load(), progress);  // all cached: no model batch

  auto mixed = m->embed_batch({"red", "hello world", "blue"});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(m->model_runs(), runs + 1);  // the two misses ran as one batch
  auto red = m->embed("red");            // filled by the batch path
  EXPECT_EQ(m->model_runs(), runs + 1);
  ASSERT_TRUE(red);
  EXPECT_EQ(*red, (*mixed)[0]);
  EXPECT_TRUE(m->infer_batch({})->empty());
}

TEST_F(EmbedderTest, ConcurrentCallersOnAPoolGetTheSingleCallVectors) {
  ScopedEnv pool("QUORVANE_EMBEDDING_SESSION_POOL", "2");
  auto m = load("encoder_attn.onnx");
  ASSERT_TRUE(m);
  const std::vector<std::string> texts = {"the cat", "a dog is running", "red", "big blue mat", "small and fast"};
  std::vector<std::vector<float>> want;
  for (const auto& t : texts) want.push_back(*m->infer_batch({t}).value().begin());
  std::atomic<int> mismatches{0};
  {
    std::vector<std::jthread> threads;
    for (int th = 0; th < 8; ++th)
      threads.emplace_back([&, th] {
        for (int i = 0; i < 20; ++i) {
          size_t k = static_cast<size_t>(th + i) % texts.size();
          std::expected<std::vector<float>, std::string> v;
          if (i % 2) {
            v = m->embed(texts[k]);
          } else if (auto b = m->embed_batch({texts[k], texts[(k + 1) % texts.size()]})) {
            v = (*b)[0];
          } else {
            v = std::unexpected(b.error());
          }
          if (!v) {
            ++mismatches;
            continue;
          }
          for (size_t d = 0; d < v->size(); ++d)
            if (std::abs((*v)[d] - want[k][d]) > 1e-5f) {
              ++mismatches;
              break;
            }
        }
      });
  }
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(EmbedderTest, TokenRowsAreNormalisedOnePerToken) {
  auto m = load("encoder3.onnx");
  ASSERT_TRUE(m);
  auto rows = m->embed_tokens("hello world");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 4u);  // [CLS] hello world [SEP]
  for (const auto& r : *rows) EXPECT_NEAR(norm(r), 1.0, 1e-5);
}

TEST_F(EmbedderTest, PooledOutputIsRefusedBySizeChecks) {
  auto m = load("pooled.onnx");
  ASSERT_TRUE(m);
  auto e = m->embed("hello world");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with("embed output too small: got 8, expected at least 32 (seq=4, dim=8)")) << e.error();
  auto b = m->infer_batch({"hello world"});
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().starts_with("batch output too small: got 8")) << b.error();
}

TEST_F(EmbedderTest, MaxLenTruncatesAndMissingFilesAreReported) {
  ScopedEnv env("QUORVANE_EMBEDDING_MAX_LEN", "3");
  auto m = load("encoder3.onnx");
  ASSERT_TRUE(m);
  auto rows = m->embed_tokens("the cat sat on the mat");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
  auto missing = EmbeddingModel::load("/nonexistent/model-dir");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "model.onnx/tokenizer.json not found in /nonexistent/model-dir (checked root and onnx/)");
}

}  // namespace
}  // namespace quorvane::engine::embedding
