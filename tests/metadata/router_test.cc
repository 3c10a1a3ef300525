#include "metadata/router/metadata_router.h"

#include <gtest/gtest.h>

namespace quorvane::metadata::router {
namespace {

using state::Bytes;
using state::ShardInfo;
using state::ShardStatus;

ShardInfo shard(uint64_t id, std::string cf, Bytes start, Bytes end, ShardStatus status = ShardStatus::Normal) {
  ShardInfo s;
  s.id = id;
  s.cf = std::move(cf);
  s.start_key = std::move(start);
  s.end_key = std::move(end);
  s.status = status;
  return s;
}

std::optional<uint64_t> routed(const MetadataRouter& r, std::string_view cf, Bytes key) {
  auto s = r.shard_for_key(cf, key);
  return s ? std::optional<uint64_t>(s->id) : std::nullopt;
}

TEST(MetadataRouter, Cases) {
  auto g = std::make_shared<state::GuardedMetadataState>();
  auto& s = g->state;
  for (const auto& sh : {shard(1, "a", {}, {}), shard(2, "b", {'c'}, {'m'}), shard(3, "b", {'m'}, {'t'}),
                         shard(4, "b", {'x'}, {}), shard(5, "bb", {}, {}), shard(6, "s", {}, {'k'}, ShardStatus::Splitting),
                         shard(7, "s", {'k'}, {})}) {
    s.shards[sh.id] = sh;
  }
  s.rebuild_shard_range_index();
  s.shard_range_index[{"ghost", {}}] = 99;  // an entry without a shard
  MetadataRouter r(g);
  struct Case {
    const char* what;
    std::string cf;
    Bytes key;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"whole-range shard, empty key", "a", {}, 1},
      {"whole-range shard, any key", "a", {0xff, 0xff}, 1},
      {"inside", "b", {'d'}, 2},
      {"equal to end goes to next", "b", {'m'}, 3},
      {"below the lowest start", "b", {'a'}, std::nullopt},
      {"in a gap", "b", {'u'}, std::nullopt},
      {"after the gap", "b", {'x', 0}, 4},
      {"prefix-named family", "bb", {'a'}, 5},
      {"splitting shard", "s", {'a'}, std::nullopt},
      {"next to splitting", "s", {'k'}, 7},
      {"missing shard", "ghost", {'a'}, std::nullopt},
      {"unknown family", "zz", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(routed(r, c.cf, c.key), c.want) << c.what;

  EXPECT_EQ(r.first_shard_for_cf("s")->id, 7u);
  EXPECT_EQ(r.shards_for_cf("s").size(), 1u);
  EXPECT_TRUE(r.shards_for_cf("ghost").empty());
  auto b = r.shards_for_cf("b");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].id, 2u);
  EXPECT_EQ(b[2].id, 4u);

  // Copies are independent of the registry.
  auto copy = r.shard_for_key("a", Bytes{});
  g->state.shards[1].replicas = {9};
  EXPECT_TRUE(copy->replicas.empty());
}

TEST(MetadataRouter, FirstShardIsTheSmallestId) {
  auto g = std::make_shared<state::GuardedMetadataState>();
  g->state.shards[9] = shard(9, "c", {}, {'m'});
  g->state.shards[4] = shard(4, "c", {'m'}, {});
  g->state.rebuild_shard_range_index();
  MetadataRouter r(g);
  EXPECT_EQ(r.first_shard_for_cf("c")->id, 4u);
  EXPECT_FALSE(MetadataRouter(std::make_shared<state::GuardedMetadataState>()).first_shard_for_cf("c"));
}

}  // namespace
}  // namespace quorvane::metadata::router
