#include "db/cf/graph_batch_routing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/batch/write_batch.h"
#include "engine/batch/write_condition.h"

namespace quorvane::db::cf {
namespace {

using engine::batch::WriteBatch;
using metadata::state::Bytes;
using metadata::state::GuardedMetadataState;
using metadata::state::ShardInfo;
using metadata::state::ShardStatus;

constexpr ColumnFamilyId kGraphCf = 4000;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// "g:people" split at "m": shard 11 below, shard 12 from "m" on; the
// partitioned graph's logical family "g:social" on shard 20.
void fill_registry(GuardedMetadataState& g) {
  auto add = [&](uint64_t id, std::string cf, std::string start, std::string end) {
    ShardInfo s;
    s.id = id;
    s.cf = std::move(cf);
    s.start_key = b(start);
    s.end_key = b(end);
    s.status = ShardStatus::Normal;
    g.state.shards[id] = s;
  };
  add(11, "g:people", "", "m");
  add(12, "g:people", "m", "");
  add(20, "g:social", "", "");
  g.state.rebuild_shard_range_index();
}

TEST(GraphCfNameTest, LogicalNameDropsThePartitionSuffix) {
  EXPECT_EQ(format_graph_cf_name("people", false), "g:people");
  EXPECT_EQ(format_graph_cf_name("social\x1epart3", true), "g:social");
  EXPECT_EQ(format_graph_cf_name("social\x1epart3", false), "g:social\x1epart3");
  EXPECT_EQ(format_graph_cf_name("people", true), "g:people") << "no suffix: the name as it is";
  EXPECT_EQ(strip_partition_suffix("x\x1epart"), std::nullopt) << "no digits";
  EXPECT_EQ(strip_partition_suffix("x\x1epart4294967296"), std::nullopt) << "above u32";
  EXPECT_EQ(strip_partition_suffix("x\x1epart4294967295"), "x");
  EXPECT_EQ(strip_partition_suffix("x\x1epart1a"), std::nullopt);
}

TEST(RouteGraphWriteBatchTest, GroupsByOwningShardInBatchOrder) {
  GuardedMetadataState g;
  fill_registry(g);
  WriteBatch batch;
  batch.put(kGraphCf, "alice", "A", 99);
  batch.put(kGraphCf, "zed", "Z");
  batch.del(kGraphCf, "bob");
  batch.merge(kGraphCf, "nina", "op", 7);
  auto routed = route_graph_write_batch(g, "people", {kGraphCf, false}, batch.entries);
  ASSERT_TRUE(routed) << routed.error().to_string();
  ASSERT_EQ(routed->size(), 2u);
  EXPECT_EQ(routed->at(11), (std::vector<RoutedGraphWrite>{
                                {"g:people", "alice", "A", 99, RoutedWriteKind::Put},
                                {"g:people", "bob", "", 0, RoutedWriteKind::Delete},
                            }));
  EXPECT_EQ(routed->at(12), (std::vector<RoutedGraphWrite>{
                                {"g:people", "zed", "Z", 0, RoutedWriteKind::Put},
                                {"g:people", "nina", "op", 7, RoutedWriteKind::Merge},
                            }));
}

TEST(RouteGraphWriteBatchTest, EmptyBatchAndPartitionedGraph) {
  GuardedMetadataState g;
  fill_registry(g);
  auto empty = route_graph_write_batch(g, "people", {kGraphCf, false}, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  WriteBatch batch;
  batch.put(kGraphCf, "k", "v");
  auto routed = route_graph_write_batch(g, "social\x1epart2", {kGraphCf, true}, batch.entries);
  ASSERT_TRUE(routed) << routed.error().to_string();
  ASSERT_EQ(routed->count(20), 1u);
  EXPECT_EQ(routed->at(20).front().cf_name, "g:social");
}

TEST(RouteGraphWriteBatchTest, AnyBadEntryFailsTheWholeCall) {
  GuardedMetadataState g;
  fill_registry(g);
  const engine::batch::WriteCondition absent{engine::batch::IfAbsent{}};
  struct Case {
    std::string name;
    std::string entries;
    std::string graph;
    std::string message;
  };
  std::vector<Case> cases;
  {
    WriteBatch w;
    w.put(kGraphCf, "a", "1");
    w.put(kGraphCf + 1, "b", "2");
    cases.push_back({"second family id", w.entries, "people",
                     "Invalid argument: graph 'people' batch references unknown logical cf_id=4001"});
  }
  {
    WriteBatch w;
    w.put(kGraphCf, "a", "1");
    w.cond_delete(kGraphCf, "b", absent);
    cases.push_back({"conditional delete", w.entries, "people",
                     "Invalid argument: conditional writes are not supported for graph column families"});
  }
  {
    WriteBatch w;
    w.put(kGraphCf, "k1", "1");
    cases.push_back({"no shard", w.entries, "ghost", "Invalid argument: no shard for graph 'ghost' cf 'g:ghost' key=[107, 49]"});
  }
  {
    WriteBatch w;
    w.put(kGraphCf, "a", "1");
    std::string bad_op = w.entries + std::string("\x09\xa0\x0f\x00\x00", 5);
    cases.push_back({"unknown op after a good entry", bad_op, "people",
                     "Invalid argument: graph 'people' batch is malformed"});
    std::string cut = w.entries + w.entries.substr(0, w.entries.size() - 1);
    cases.push_back({"last entry cut short", cut, "people", "Invalid argument: graph 'people' batch is malformed"});
  }
  for (const auto& c : cases) {
    auto routed = route_graph_write_batch(g, c.graph, {kGraphCf, false}, c.entries);
    ASSERT_FALSE(routed) << c.name << ": no partial map is reported as success";
    EXPECT_EQ(routed.error().kind, DbErrorKind::InvalidArgument) << c.name;
    EXPECT_EQ(routed.error().to_string(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::db::cf
