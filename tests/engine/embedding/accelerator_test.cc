#include "engine/embedding/accelerator.h"

#include <gtest/gtest.h>

namespace quorvane::engine::embedding {
namespace {

TEST(AcceleratorTest, ArtefactNamesTable) {
  const std::pair<const char*, std::optional<StaticShape>> cases[] = {
      {"model_gpu_b8_l128_fp16.onnx", StaticShape{8, 128}},
      {"model_gpu_b+8_l+128_fp16.onnx", StaticShape{8, 128}},
      {"model_gpu_b8_l_fp16.onnx", std::nullopt},
      {"model_gpu_bx_l128_fp16.onnx", std::nullopt},
      {"model_gpu_b0_l128_fp16.onnx", std::nullopt},  // batch 0 refused
      {"model_gpu_b8_l0_fp16.onnx", std::nullopt},    // length 0 refused
      {"model_gpu_b8_l128.onnx", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(parse_static_artefact(name), want) << name;
  EXPECT_EQ(parse_static_artefact("model_static_b4_l64_fp16.onnx", "model_static_b"), (StaticShape{4, 64}));
}

TEST(AcceleratorTest, HealThenDowngradeSequence) {
  using V = AcceleratorHealth::Verdict;
  AcceleratorHealth h;
  int rebuilds = 0;
  auto rebuild_ok = [&] {
    ++rebuilds;
    return true;
  };
  // Two failures fall back; a success resets the count.
  EXPECT_EQ(h.on_failure(rebuild_ok), V::Fallback);
  EXPECT_EQ(h.on_failure(rebuild_ok), V::Fallback);
  h.on_success();
  EXPECT_EQ(h.consecutive_failures(), 0u);
  // Three in a row: the one rebuild runs and heals.
  EXPECT_EQ(h.on_failure(rebuild_ok), V::Fallback);
  EXPECT_EQ(h.on_failure(rebuild_ok), V::Fallback);
  EXPECT_EQ(h.on_failure(rebuild_ok), V::Healed);
  EXPECT_EQ(rebuilds, 1);
  EXPECT_FALSE(h.downgraded());
  // Three more: no second rebuild, a permanent downgrade.
  EXPECT_EQ(h.on_failure(rebuild_ok), V::Fallback);
  EXPECT_EQ(h.on_failure(rebuild_ok), V::Fallback);
  EXPECT_EQ(h.on_failure(rebuild_ok), V::Downgraded);
  EXPECT_EQ(rebuilds, 1);
  EXPECT_TRUE(h.downgraded());
  h.on_success();
  EXPECT_EQ(h.on_failure(rebuild_ok), V::AlreadyDowngraded);

  AcceleratorHealth failing;
  for (int i = 0; i < 2; ++i) failing.on_failure([] { return false; });
  EXPECT_EQ(failing.on_failure([] { return false; }), V::HealFailed);
  EXPECT_TRUE(failing.downgraded());
}

}  // namespace
}  // namespace quorvane::engine::embedding
