#include "metadata/invariants/invariants.h"

#include <gtest/gtest.h>

#include "metrics/registry.h"

namespace quorvane::metadata::invariants {
namespace {

using state::Bytes;
using state::MetadataState;
using state::ShardInfo;

ShardInfo shard(uint64_t id, std::string cf, Bytes start, Bytes end) {
  ShardInfo s;
  s.id = id;
  s.cf = std::move(cf);
  s.start_key = std::move(start);
  s.end_key = std::move(end);
  return s;
}

MetadataState with_family(std::string cf) {
  MetadataState s;
  s.column_families[cf] = state::CfMetadata{cf, 7, {}, 0, 1, "", ""};
  s.cf_id_to_name[7] = cf;
  return s;
}

std::vector<std::string> details(const MetadataState& s) {
  std::vector<std::string> out;
  for (const auto& v : collect_invariant_violations(s)) {
    out.push_back(std::string(invariant_name(v.invariant)) + " " + v.subject + ": " + v.detail);
  }
  return out;
}

const Bytes m{'m'}, n{'n'};

TEST(Invariants, ShardCoverage) {
  struct Case {
    const char* what;
    std::vector<ShardInfo> shards;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"contiguous", {shard(1, "c", {}, m), shard(2, "c", m, {})}, {}},
      {"gap",
       {shard(1, "c", {}, m), shard(2, "c", n, {})},
       {"inv5 c: cf 'c' shards 1 and 2 are not contiguous (prev end [109] vs next start [110]) — gap"}},
      {"overlap",
       {shard(1, "c", {}, n), shard(2, "c", m, {})},
       {"inv5 c: cf 'c' shards 1 and 2 are not contiguous (prev end [110] vs next start [109]) — overlap"}},
      {"unbounded then more",
       {shard(1, "c", {}, {}), shard(2, "c", m, {})},
       {"inv5 c: cf 'c' shards 1 and 2 are not contiguous (prev end [] vs next start [109]) — overlap"}},
      {"bounded both ends",
       {shard(1, "c", m, n)},
       {"inv5 c: cf 'c' lowest shard 1 starts at [109], not unbounded — keys below it route nowhere",
        "inv5 c: cf 'c' highest shard 1 ends at [110], not unbounded — keys above it route nowhere"}},
      {"unregistered family",
       {shard(3, "zz", {}, {})},
       {"inv3 zz: shard 3 references unregistered cf 'zz'"}},
  };
  for (const auto& c : cases) {
    MetadataState s = with_family("c");
    for (const auto& sh : c.shards) s.shards[sh.id] = sh;
    EXPECT_EQ(details(s), c.want) << c.what;
  }
}

TEST(Invariants, FamilyIdTable) {
  MetadataState s = with_family("a");
  s.column_families["b"] = state::CfMetadata{"b", 7, {}, 0, 1, "", ""};
  s.cf_id_to_name[9] = "ghost";
  EXPECT_EQ(details(s), (std::vector<std::string>{
                            "inv2 7: cf_id 7 owned by two names: 'a' and 'b'",
                            "inv2 b: CF 'b' has cf_id 7 but cf_id_to_name[7]='a'",
                            "inv2 9: cf_id_to_name[9]='ghost' but no such CF is registered",
                        }));
  MetadataState t = with_family("a");
  t.cf_id_to_name.clear();
  t.cf_id_to_name[8] = "a";
  EXPECT_EQ(details(t), (std::vector<std::string>{
                            "inv2 a: CF 'a' (cf_id 7) missing from cf_id_to_name",
                            "inv2 8: cf_id_to_name[8]='a' but CF 'a' has cf_id 7",
                        }));
}

TEST(Invariants, GraphIndexes) {
  MetadataState s;
  state::GraphIndexMeta g;
  g.index_name = "gr";
  g.partitions = 3;
  s.graph_indexes["gr"] = g;
  auto d = details(s);
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0], "inv1 gr: graph-index 'gr' has no CF registry entry 'g:gr'");
  EXPECT_EQ(d[1], "inv1 gr: graph-index 'gr' has no ShardMap shard for cf 'g:gr'");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d[2 + i], "inv6 gr: partitioned graph 'gr' (partitions=3) is missing the sub-index meta for partition " +
                            std::to_string(i));
  }

  // Partition records present: shared slots must equal their partition,
  // distributed ones must own a family.
  MetadataState p;
  state::GraphIndexMeta parent;
  parent.index_name = "p";
  parent.partitions = 2;
  p.graph_indexes["p"] = parent;
  for (uint32_t i = 0; i < 2; ++i) {
    state::GraphIndexMeta sub;
    sub.index_name = state::graph_partition_name("p", i);
    sub.shared_sub = i == 0 ? std::optional<uint32_t>(0) : std::nullopt;
    p.graph_indexes[sub.index_name] = sub;
  }
  auto only_inv6 = [](const MetadataState& st) {
    std::vector<std::string> out;
    for (const auto& v : collect_invariant_violations(st)) {
      if (v.invariant == InvariantId::Inv6) out.push_back(v.detail);
    }
    return out;
  };
  EXPECT_EQ(only_inv6(p), (std::vector<std::string>{"partition 1 of 'p' has shared_sub=None, expected Some(1)"}));
  p.graph_indexes["p"].distributed = true;
  p.graph_indexes[state::graph_partition_name("p", 1)].cf_ids = {4, 5};
  EXPECT_EQ(only_inv6(p), (std::vector<std::string>{
                              "distributed partition 0 of 'p' must own a dedicated CF (shared_sub=Some(0), cf_ids=[])"}));
  p.graph_indexes["p"].partitions = 1;
  EXPECT_TRUE(only_inv6(p).empty());
}

TEST(Invariants, ReportsSetTheGauge) {
  EXPECT_TRUE(collect_invariant_violations(MetadataState{}).empty());
  std::vector<InvariantViolation> v = {{"a", "x", InvariantId::Inv2}, {"b", "y", InvariantId::Inv2},
                                       {"c", "z", InvariantId::Inv5}};
  report_orphan_cf_violations({{"g:x", "orphan", InvariantId::Inv4}}, "node-stats");
  EXPECT_EQ(invariant_gauge_value(InvariantId::Inv4), 1);
  report_invariant_violations(v, "metadata-startup", false);
  EXPECT_EQ(invariant_gauge_value(InvariantId::Inv2), 2);
  EXPECT_EQ(invariant_gauge_value(InvariantId::Inv5), 1);
  EXPECT_EQ(invariant_gauge_value(InvariantId::Inv1), 0);
  EXPECT_EQ(invariant_gauge_value(InvariantId::Inv4), 1);  // not published at start-up
  report_invariant_violations({}, "metadata-startup", true);
  EXPECT_EQ(invariant_gauge_value(InvariantId::Inv2), 0);
  EXPECT_EQ(invariant_gauge_value(InvariantId::Inv4), 0);
  report_orphan_cf_violations({{"g:x", "orphan", InvariantId::Inv4}}, "node-stats");
  report_orphan_cf_violations({}, "node-stats");
  EXPECT_EQ(invariant_gauge_value(InvariantId::Inv4), 0);
  report_invariant_violations(v, "metadata-startup", false);
  const std::string text = metrics::default_registry().encode();
  EXPECT_NE(text.find("quorvane_metadata_registry_invariant_violations{invariant=\"inv2\"} 2"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace quorvane::metadata::invariants
