#include "engine/version/compaction/merge_arena.h"

#include <thread>

#include <gtest/gtest.h>

namespace quorvane::engine::version::compaction {
namespace {

TEST(MergeArenaTest, CopiesStayValidAcrossBlocks) {
  MergeArena arena(64);
  std::vector<std::pair<std::string_view, std::string>> kept;
  for (int i = 0; i < 100; ++i) {
    std::string s(static_cast<size_t>(i % 40), static_cast<char>('a' + i % 26));
    kept.emplace_back(arena.copy(s), s);
  }
  const std::string big(1000, 'z');  // larger than a block: a block of its own
  kept.emplace_back(arena.copy(big), big);
  kept.emplace_back(arena.copy2("key", std::string("\x01\x02", 2)), std::string("key\x01\x02", 5));
  kept.emplace_back(arena.copy(""), "");
  for (const auto& [view, expected] : kept) EXPECT_EQ(view, expected);
  EXPECT_GE(arena.bytes_allocated(), 1000u + 64u);
}

TEST(MergeArenaTest, ConcurrentCopiesDoNotOverlap) {
  MergeArena arena(256);
  std::vector<std::vector<std::string_view>> views(4);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) views[t].push_back(arena.copy(std::string(16, static_cast<char>('A' + t))));
      });
    }
  }
  for (int t = 0; t < 4; ++t) {
    for (auto v : views[t]) EXPECT_EQ(v, std::string(16, static_cast<char>('A' + t)));
  }
}

}  // namespace
}  // namespace quorvane::engine::version::compaction
