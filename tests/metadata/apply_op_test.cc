#include <gtest/gtest.h>

#include "metadata/state/metadata_state.h"

namespace quorvane::metadata::state {
namespace {

ShardInfo shard(uint64_t id, std::string cf, Bytes start, Bytes end, std::vector<uint64_t> replicas = {1},
                std::vector<uint64_t> learners = {}, uint64_t epoch = 0) {
  ShardInfo s;
  s.id = id;
  s.cf = std::move(cf);
  s.start_key = std::move(start);
  s.end_key = std::move(end);
  s.leader_node = replicas.empty() ? 0 : replicas[0];
  s.replicas = std::move(replicas);
  s.learners = std::move(learners);
  s.epoch = epoch;
  return s;
}

Bytes k(std::string_view s) { return Bytes(s.begin(), s.end()); }

GraphIndexMeta graph_index(std::string name, uint32_t partitions = 0, bool distributed = false) {
  GraphIndexMeta g;
  g.index_name = std::move(name);
  g.partitions = partitions;
  g.distributed = distributed;
  return g;
}

MetadataState applied(MetadataState s, std::vector<MetadataOp> ops) {
  for (auto& op : ops) s.apply_op(std::move(op));
  return s;
}

// The index holds exactly one (cf, start_key) -> id entry per shard.
void expect_index_in_step(const MetadataState& s) {
  MetadataState rebuilt = s;
  rebuilt.rebuild_shard_range_index();
  EXPECT_EQ(s.shard_range_index, rebuilt.shard_range_index);
  EXPECT_EQ(s.shard_range_index.size(), s.shards.size());
}

const std::string kScope = "ns\x1f" "db\x1f";

TEST(ApplyOp, EveryOpRaisesTheEpochByItsNestedCount) {
  MetadataState base = MetadataState::initial();
  base.apply_op(op::CreateShard{shard(1, "cf_user", {}, {})});
  base.apply_op(op::CreateNamespace{"ns", Uuid{}, {}});
  base.apply_op(op::CreateDatabase{"ns", "db", {}});
  base.apply_op(op::CreateColumnFamily{kScope + "a", 300, {}, 1});
  base.apply_op(op::CreateColumnFamily{"g:" + kScope + "b", 301, {}, 2});
  VectorIndexMeta vi;
  vi.index_name = kScope + "v";
  base.apply_op(op::CreateVectorIndex{vi});
  struct Case {
    const char* what;
    MetadataOp op;
    uint64_t delta;
  };
  GraphIndexMeta gi = graph_index("g:gr");
  const Case cases[] = {
      {"refused CreateShard (overlap)", op::CreateShard{shard(2, "cf_user", k("a"), k("b"))}, 1},
      {"no-op DeleteShard", op::DeleteShard{99}, 1},
      {"no-op UnregisterWatch", op::UnregisterWatch{99}, 1},
      {"refused SplitShard", op::SplitShard{1, {}, 5}, 1},
      {"CreateGraph with index",
       op::CreateGraph{"g:gr", 400, 2, shard(7, "g:gr", {}, {}), std::optional<GraphIndexMeta>(gi)}, 4},
      {"CreateGraph without index", op::CreateGraph{"g:gr", 400, 2, shard(7, "g:gr", {}, {}), std::nullopt}, 3},
      {"DropDatabase with two families and a vector index", op::DropDatabase{"ns", "db"}, 4},
      {"DropNamespace with one database", op::DropNamespace{"ns"}, 5},
  };
  for (const auto& c : cases) {
    MetadataState s = base;
    const uint64_t before = s.registry_epoch;
    s.apply_op(c.op);
    EXPECT_EQ(s.registry_epoch, before + c.delta) << c.what;
  }
}

TEST(ApplyOp, CreateShardChecksIdsAndRanges) {
  MetadataState s;
  s.apply_op(op::CreateShard{shard(5, "c", k("a"), k("b"), {1})});
  ASSERT_TRUE(s.shards.contains(5));
  EXPECT_EQ(s.next_shard_id, 6u);

  // Same id and range: replaced whole.
  ShardInfo replacement = shard(5, "c", k("a"), k("b"), {2, 3}, {3}, 9);
  replacement.status = ShardStatus::Migrating;
  s.apply_op(op::CreateShard{replacement});
  EXPECT_EQ(s.shards.at(5), replacement);

  struct Case {
    const char* what;
    ShardInfo candidate;
    bool accepted;
  };
  const Case cases[] = {
      {"same id other range", shard(5, "c", k("a"), k("c")), false},
      {"same id other cf", shard(5, "d", k("a"), k("b")), false},
      {"touches below", shard(20, "c", {}, k("a")), true},
      {"touches above", shard(21, "c", k("b"), k("c")), true},
      {"overlaps by one key", shard(22, "c", k("0"), k("a\x01")), false},
      {"unbounded both ends", shard(23, "c", {}, {}), false},
      {"unbounded above from inside", shard(24, "c", k("a\x05"), {}), false},
      {"other family", shard(25, "d", {}, {}), true},
  };
  for (const auto& c : cases) {
    MetadataState t = s;
    t.apply_op(op::CreateShard{c.candidate});
    EXPECT_EQ(t.shards.contains(c.candidate.id) && t.shards.at(c.candidate.id) == c.candidate, c.accepted) << c.what;
    EXPECT_GT(t.next_shard_id, c.candidate.id) << c.what;  // raised also after a refusal
    expect_index_in_step(t);
  }
  // Ids at the top of the range saturate instead of wrapping.
  s.apply_op(op::CreateShard{shard(~uint64_t{0}, "z", {}, {})});
  EXPECT_EQ(s.next_shard_id, ~uint64_t{0});
}

TEST(ApplyOp, SplitShard) {
  MetadataState whole;
  whole.apply_op(op::CreateShard{shard(1, "c", {}, {}, {1, 2}, {2}, 4)});
  whole.apply_op(op::CreateShard{shard(9, "x", {}, {})});
  MetadataState s = applied(whole, {op::SplitShard{1, k("m"), 2}});
  ShardInfo left = shard(1, "c", {}, k("m"), {1, 2}, {2}, 5);
  ShardInfo right = shard(2, "c", k("m"), {}, {1, 2}, {2}, 0);
  EXPECT_EQ(s.shards.at(1), left);
  EXPECT_EQ(s.shards.at(2), right);
  EXPECT_EQ(s.next_shard_id, 10u);
  expect_index_in_step(s);

  MetadataState bounded;
  bounded.apply_op(op::CreateShard{shard(1, "c", k("b"), k("y"))});
  struct Case {
    const char* what;
    op::SplitShard split;
    uint64_t next_shard_id;
  };
  const Case cases[] = {
      {"at the start key", {1, k("b"), 7}, 8},
      {"at the end key", {1, k("y"), 7}, 8},
      {"below the start", {1, k("a"), 7}, 8},
      {"empty key", {1, {}, 7}, 8},
      {"absent parent", {3, k("c"), 7}, 8},
      {"new id in use", {1, k("c"), 1}, 2},
  };
  for (const auto& c : cases) {
    MetadataState t = applied(bounded, {c.split});
    EXPECT_EQ(t.shards.size(), 1u) << c.what;
    EXPECT_EQ(t.shards.at(1), bounded.shards.at(1)) << c.what;
    EXPECT_EQ(t.next_shard_id, c.next_shard_id) << c.what;
  }
}

TEST(ApplyOp, MergeShard) {
  MetadataState s;
  s.apply_op(op::CreateShard{shard(1, "c", k("a"), k("b"), {1, 2}, {}, 3)});
  s.apply_op(op::CreateShard{shard(2, "c", k("b"), k("c"), {5}, {}, 7)});
  s.apply_op(op::CreateShard{shard(3, "d", k("c"), k("d"))});
  s.apply_op(op::CreateShard{shard(4, "c", k("x"), k("y"))});

  MetadataState m = applied(s, {op::MergeShard{1, 2, 10}});
  EXPECT_FALSE(m.shards.contains(1));
  EXPECT_FALSE(m.shards.contains(2));
  EXPECT_EQ(m.shards.at(10), shard(10, "c", k("a"), k("c"), {1, 2}, {}, 8));
  EXPECT_EQ(m.next_shard_id, 11u);
  expect_index_in_step(m);

  for (uint64_t reuse : {1u, 2u}) {
    MetadataState t = applied(s, {op::MergeShard{1, 2, reuse}});
    EXPECT_EQ(t.shards.at(reuse).end_key, k("c")) << reuse;
    EXPECT_EQ(t.shards.size(), 3u);
    expect_index_in_step(t);
  }
  struct Case {
    const char* what;
    op::MergeShard merge;
  };
  const Case refused[] = {
      {"swapped", {2, 1, 10}}, {"missing right", {1, 9, 10}},      {"different families", {2, 3, 10}},
      {"not adjacent", {1, 4, 10}}, {"new id used elsewhere", {1, 2, 4}},
  };
  for (const auto& c : refused) {
    MetadataState t = applied(s, {c.merge});
    EXPECT_EQ(t.shards, s.shards) << c.what;
    EXPECT_EQ(t.next_shard_id, s.next_shard_id) << c.what;
  }
  // A whole-range shard merged with itself becomes the new id, next epoch.
  MetadataState w = applied(MetadataState{}, {op::CreateShard{shard(1, "c", {}, {}, {1}, {}, 2)},
                                              op::MergeShard{1, 1, 6}});
  EXPECT_EQ(w.shards.size(), 1u);
  EXPECT_EQ(w.shards.at(6).epoch, 3u);
}

TEST(ApplyOp, UpdateShardReplicas) {
  struct Case {
    const char* what;
    std::vector<uint64_t> replicas, learners, next;
    std::vector<uint64_t> want_learners;
    std::optional<std::pair<uint64_t, uint64_t>> lineage;
  };
  const Case cases[] = {
      {"new replica joins as learner", {1, 2, 3}, {}, {2, 3, 4}, {4}, std::nullopt},
      {"complete replacement joins as voter", {1, 2}, {}, {3}, {}, std::make_pair(uint64_t{6}, uint64_t{3})},
      {"flagged survivors are cleared", {1, 2, 3}, {2, 3}, {2, 3, 5}, {5}, std::nullopt},
      {"collapse to one voter stamps lineage", {1, 2}, {}, {2}, {}, std::make_pair(uint64_t{6}, uint64_t{2})},
      {"learners outside the set are pruned", {1, 2, 3}, {3}, {1, 2}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    MetadataState s = applied(MetadataState{}, {op::CreateShard{shard(1, "c", {}, {}, c.replicas, c.learners, 5)},
                                                op::UpdateShardReplicas{1, c.next}});
    const ShardInfo& got = s.shards.at(1);
    EXPECT_EQ(got.replicas, c.next) << c.what;
    EXPECT_EQ(got.learners, c.want_learners) << c.what;
    EXPECT_EQ(got.epoch, 6u) << c.what;
    if (c.lineage) {
      EXPECT_EQ(s.shard_lineage.at(1), *c.lineage) << c.what;
    } else {
      EXPECT_FALSE(s.shard_lineage.contains(1)) << c.what;
    }
  }
}

TEST(ApplyOp, DemoteAndPromote) {
  MetadataState base = applied(MetadataState{}, {op::CreateShard{shard(1, "c", {}, {}, {1, 2, 3}, {3}, 0)}});
  struct Case {
    const char* what;
    MetadataOp op;
    std::vector<uint64_t> learners;
    uint64_t leader;
    uint64_t epoch;
  };
  const Case cases[] = {
      {"demote the leader", op::DemoteShardReplicaToLearner{1, 1}, {3, 1}, 0, 1},
      {"demote a voter", op::DemoteShardReplicaToLearner{1, 2}, {3, 2}, 1, 1},
      {"demote a learner", op::DemoteShardReplicaToLearner{1, 3}, {3}, 1, 0},
      {"demote a stranger", op::DemoteShardReplicaToLearner{1, 9}, {3}, 1, 0},
      {"promote a learner", op::PromoteShardLearner{1, 3}, {}, 1, 1},
      {"promote a voter", op::PromoteShardLearner{1, 2}, {3}, 1, 0},
      {"absent shard", op::PromoteShardLearner{7, 3}, {3}, 1, 0},
  };
  for (const auto& c : cases) {
    MetadataState s = applied(base, {c.op});
    EXPECT_EQ(s.shards.at(1).learners, c.learners) << c.what;
    EXPECT_EQ(s.shards.at(1).leader_node, c.leader) << c.what;
    EXPECT_EQ(s.shards.at(1).epoch, c.epoch) << c.what;
  }
  // The only voter cannot be demoted.
  MetadataState one = applied(MetadataState{}, {op::CreateShard{shard(1, "c", {}, {}, {1, 2}, {2})},
                                                op::DemoteShardReplicaToLearner{1, 1}});
  EXPECT_EQ(one.shards.at(1).learners, (std::vector<uint64_t>{2}));
}

TEST(ApplyOp, LeaderStatusAndSimpleRecords) {
  MetadataState s = applied(MetadataState{}, {op::CreateShard{shard(1, "c", {}, k("m"))},
                                              op::CreateShard{shard(2, "c", k("m"), {})}});
  s.apply_op(op::UpdateShardLeader{1, 7, LeaderUpdateOrigin::Directive, 5});
  EXPECT_EQ(s.shards.at(1).leader_node, 7u);
  EXPECT_EQ(s.shards.at(1).epoch, 1u);
  EXPECT_EQ(s.leader_change_log.size(), 1u);
  EXPECT_TRUE(s.leader_changed_at.contains(1));
  s.apply_op(op::UpdateShardLeader{1, 7, LeaderUpdateOrigin::Observation, 0});  // no change
  EXPECT_EQ(s.shards.at(1).epoch, 1u);
  EXPECT_EQ(s.leader_change_log.size(), 1u);

  s.apply_op(op::UpdateShardStatus{1, ShardStatus::Splitting});
  s.apply_op(op::BatchUpdateShardStatus{{{2, ShardStatus::Recovering}, {9, ShardStatus::Merging}}});
  EXPECT_EQ(s.shards.at(1).status, ShardStatus::Splitting);
  EXPECT_EQ(s.shards.at(2).status, ShardStatus::Recovering);
  EXPECT_EQ(s.shards.at(1).epoch, 1u);  // status changes leave the epoch alone

  s.shard_lineage[1] = {1, 1};
  s.apply_op(op::DeleteShard{1});
  EXPECT_FALSE(s.shards.contains(1));
  EXPECT_FALSE(s.shard_lineage.contains(1));
  EXPECT_FALSE(s.leader_changed_at.contains(1));
  expect_index_in_step(s);

  s.apply_op(op::RegisterNode{NodeInfo{3, "a:1", "a:2"}});
  s.apply_op(op::RegisterNode{NodeInfo{3, "b:1", "b:2"}});
  EXPECT_EQ(s.nodes.at(3).data_addr, "b:1");
  s.apply_op(op::UnregisterNode{3});
  EXPECT_TRUE(s.nodes.empty());

  VectorIndexMeta v;
  v.index_name = "v";
  s.apply_op(op::CreateVectorIndex{v});
  v.dim = 8;
  s.apply_op(op::UpdateVectorIndex{v});
  EXPECT_EQ(s.vector_indexes.at("v").dim, 8u);
  s.apply_op(op::DropVectorIndex{"v"});
  EXPECT_TRUE(s.vector_indexes.empty());

  GraphIndexMeta g = graph_index("g", 4, true);
  s.apply_op(op::UpdateGraphIndex{g});  // no budget or inheritance checks
  EXPECT_EQ(s.graph_indexes.at("g"), g);
  s.apply_op(op::DropGraphIndex{"g"});
  EXPECT_TRUE(s.graph_indexes.empty());
}

TEST(ApplyOp, LeaderChangeLogIsBounded) {
  MetadataState s = applied(MetadataState{}, {op::CreateShard{shard(1, "c", {}, {})}});
  for (uint64_t i = 0; i < kLeaderChangeLogMax + 10; ++i) s.apply_op(op::UpdateShardLeader{1, i + 2, {}, 0});
  EXPECT_EQ(s.leader_change_log.size(), kLeaderChangeLogMax);
  EXPECT_EQ(s.leader_change_log.back().leader, kLeaderChangeLogMax + 11);
}

TEST(ApplyOp, ColumnFamilyIdsAndReservations) {
  MetadataState s;
  s.apply_op(op::ReserveCfId{"A", 7});
  EXPECT_EQ(s.reserved_cf_ids.at("A"), 7u);
  EXPECT_EQ(s.next_cf_id, 8u);
  s.apply_op(op::CreateColumnFamily{"B", 7, {}, 1});
  EXPECT_FALSE(s.column_families.contains("B"));
  s.apply_op(op::ReserveCfId{"B", 7});
  EXPECT_FALSE(s.reserved_cf_ids.contains("B"));
  s.apply_op(op::CreateColumnFamily{"A", 7, {}, 1});
  ASSERT_TRUE(s.column_families.contains("A"));
  EXPECT_FALSE(s.reserved_cf_ids.contains("A"));
  EXPECT_EQ(s.cf_id_to_name.at(7), "A");
  s.apply_op(op::ReserveCfId{"A", 8});  // allowed although A exists with 7
  EXPECT_EQ(s.reserved_cf_ids.at("A"), 8u);
  EXPECT_EQ(s.column_families.at("A").cf_id, 7u);
  s.apply_op(op::CreateColumnFamily{"C", 7, {}, 1});  // id used by A
  EXPECT_FALSE(s.column_families.contains("C"));
  s.apply_op(op::CreateColumnFamily{"A", 9, {}, 1});  // A exists with 7
  EXPECT_EQ(s.column_families.at("A").cf_id, 7u);
  s.apply_op(op::ReserveCfId{"D", 7});  // used by A
  EXPECT_FALSE(s.reserved_cf_ids.contains("D"));
  // The top id saturates next_cf_id instead of wrapping.
  s.apply_op(op::ReserveCfId{"E", 4294967295u});
  EXPECT_EQ(s.next_cf_id, 4294967295u);

  struct Case {
    std::string name;
    uint8_t asked;
    uint8_t stored;
    std::string ns, db;
  };
  const Case types[] = {
      {"cf_user", 1, 1, "default", "default"},
      {"cf_system", 1, 0, "system", "default"},
      {"cf_agent_coord", 0, 0, "system", "default"},
      {"plain", 0, 1, "default", "default"},
      {"g:" + kScope + "graph", 2, 2, "ns", "db"},
      {"t:system\x1f" "x\x1f" "y", 1, 0, "system", "x"},
      {kScope + "c", 5, 1, "ns", "db"},
  };
  uint32_t id = 100;
  for (const auto& c : types) {
    MetadataState t;
    t.apply_op(op::CreateColumnFamily{c.name, id, {}, c.asked});
    const CfMetadata& cf = t.column_families.at(c.name);
    EXPECT_EQ(cf.cf_type, c.stored) << c.name;
    EXPECT_EQ(cf.namespace_name, c.ns) << c.name;
    EXPECT_EQ(cf.database, c.db) << c.name;
    EXPECT_EQ(t.next_cf_id, id + 1);
    ++id;
  }
}

TEST(ApplyOp, NamespacesAndDatabases) {
  const Uuid t1{{1}}, t2{{2}};
  MetadataState s;
  s.apply_op(op::CreateNamespace{"ns", t1, {3}});
  const NamespaceMeta first = s.namespaces.at("ns");
  s.apply_op(op::CreateNamespace{"ns", t1, {9}});  // same tenant: kept as is
  EXPECT_EQ(s.namespaces.at("ns"), first);
  s.apply_op(op::CreateNamespace{"ns", t2, {9}});  // other tenant: refused
  EXPECT_EQ(s.namespaces.at("ns"), first);

  s.apply_op(op::CreateDatabase{"nope", "db", {}});
  EXPECT_TRUE(s.databases.empty());
  s.apply_op(op::CreateDatabase{"default", "db", {}});
  EXPECT_TRUE(s.databases.contains({"default", "db"}));
  s.apply_op(op::CreateDatabase{"ns", "db", {1}});
  s.apply_op(op::CreateDatabase{"ns", "db", {2}});
  EXPECT_EQ(s.databases.at({"ns", "db"}).options.max_vector_indexes, 1u);

  // Cascades: index names must begin with the scope, family names contain it.
  s.apply_op(op::CreateColumnFamily{"g:" + kScope + "gr", 300, {}, 2});
  s.apply_op(op::CreateColumnFamily{kScope + "kv", 301, {}, 1});
  s.apply_op(op::CreateColumnFamily{"other", 302, {}, 1});
  s.apply_op(op::CreateShard{shard(1, "g:" + kScope + "gr", {}, {})});
  s.apply_op(op::CreateGraphIndex{graph_index(kScope + "gr")});
  s.apply_op(op::CreateGraphIndex{graph_index("g:" + kScope + "kept")});
  VectorIndexMeta v;
  v.index_name = kScope + "v";
  s.apply_op(op::CreateVectorIndex{v});
  MetadataState dropped = applied(s, {op::DropNamespace{"ns"}});
  EXPECT_FALSE(dropped.namespaces.contains("ns"));
  EXPECT_FALSE(dropped.databases.contains({"ns", "db"}));
  EXPECT_TRUE(dropped.databases.contains({"default", "db"}));
  EXPECT_EQ(dropped.column_families.size(), 1u);
  EXPECT_TRUE(dropped.column_families.contains("other"));
  EXPECT_EQ(dropped.cf_id_to_name.size(), 1u);
  EXPECT_TRUE(dropped.shards.empty());
  EXPECT_TRUE(dropped.vector_indexes.empty());
  EXPECT_EQ(dropped.graph_indexes.size(), 1u);
  EXPECT_TRUE(dropped.graph_indexes.contains("g:" + kScope + "kept"));
  expect_index_in_step(dropped);

  // default.default never cascades.
  MetadataState d = applied(MetadataState{}, {op::CreateDatabase{"default", "default", {}},
                                              op::CreateColumnFamily{"default\x1f" "default\x1f" "x", 300, {}, 1},
                                              op::DropDatabase{"default", "default"}});
  EXPECT_TRUE(d.databases.empty());
  EXPECT_EQ(d.column_families.size(), 1u);
}

TEST(ApplyOp, DropColumnFamilyRemovesShardsOfUnregisteredName) {
  MetadataState s = applied(MetadataState{}, {op::CreateShard{shard(1, "ghost", {}, {})},
                                              op::CreateShard{shard(2, "kept", {}, {})}});
  s.shard_lineage[1] = {1, 1};
  s.apply_op(op::DropColumnFamily{"ghost"});
  EXPECT_FALSE(s.shards.contains(1));
  EXPECT_TRUE(s.shards.contains(2));
  EXPECT_TRUE(s.shard_lineage.contains(1));  // kept
  expect_index_in_step(s);
}

TEST(ApplyOp, GraphIndexBudgetInheritanceAndSharedSub) {
  MetadataState s;
  for (int i = 0; i < 6; ++i) s.apply_op(op::UpdateGraphIndex{graph_index("d" + std::to_string(i), 10, true)});
  EXPECT_EQ(s.graph_indexes.size(), 6u);  // 60 groups in use
  struct Case {
    GraphIndexMeta g;
    bool accepted;
  };
  const Case cases[] = {
      {graph_index("n8", 8, true), false},   // 68 > 64
      {graph_index("n4", 4, true), true},    // 64 is not above 64
      {graph_index("d0", 40, true), true},   // already registered: not counted again
      {graph_index("s8", 8, false), true},   // not distributed
      {graph_index("one", 1, true), true},   // one partition
  };
  for (const auto& c : cases) {
    MetadataState t = applied(s, {op::CreateGraphIndex{c.g}});
    EXPECT_EQ(t.graph_indexes.contains(c.g.index_name) && t.graph_indexes.at(c.g.index_name).partitions ==
                                                              c.g.partitions,
              c.accepted)
        << c.g.index_name;
  }

  // Re-creation inherits the recorded values.
  MetadataState r;
  GraphIndexMeta e = graph_index("x");
  e.dim = 16;
  e.model_tag = "m";
  e.metric = DistanceMetric::Cosine;
  e.index_type = GraphIndexType::DiskHnsw;
  r.apply_op(op::CreateGraphIndex{e});
  GraphIndexMeta again = graph_index("x");
  again.dim = 32;
  again.index_type = GraphIndexType::DiskHnsw;
  again.quantizer = "pq";  // not allowed for a DiskHnsw index
  r.apply_op(op::CreateGraphIndex{again});
  EXPECT_EQ(r.graph_indexes.at("x").dim, 16u);
  EXPECT_EQ(r.graph_indexes.at("x").model_tag, "m");
  EXPECT_EQ(r.graph_indexes.at("x").metric, DistanceMetric::Cosine);
  EXPECT_EQ(r.graph_indexes.at("x").quantizer, "");
  again.quantizer = "sq8";
  r.apply_op(op::CreateGraphIndex{again});
  EXPECT_EQ(r.graph_indexes.at("x").quantizer, "sq8");

  // A shared_sub already claimed on the same family is moved past the highest.
  MetadataState sub;
  GraphIndexMeta a = graph_index("a");
  a.cf_ids = {5};
  a.shared_sub = 0;
  GraphIndexMeta b = graph_index("b");
  b.cf_ids = {5};
  b.shared_sub = 3;
  GraphIndexMeta c = graph_index("c");
  c.cf_ids = {5};
  c.shared_sub = 0;
  GraphIndexMeta other_cf = graph_index("o");
  other_cf.cf_ids = {6};
  other_cf.shared_sub = 0;
  sub = applied(sub, {op::CreateGraphIndex{a}, op::CreateGraphIndex{b}, op::CreateGraphIndex{c},
                      op::CreateGraphIndex{other_cf}, op::CreateGraphIndex{a}});
  EXPECT_EQ(sub.graph_indexes.at("c").shared_sub, std::optional<uint32_t>(4));
  EXPECT_EQ(sub.graph_indexes.at("o").shared_sub, std::optional<uint32_t>(0));
  EXPECT_EQ(sub.graph_indexes.at("a").shared_sub, std::optional<uint32_t>(0));  // its own claim
}

TEST(ApplyOp, CreateGraph) {
  MetadataState s = MetadataState::initial();
  GraphIndexMeta gi = graph_index("gr");
  s.apply_op(op::CreateGraph{"g:gr", 300, 2, shard(1, "g:gr", {}, {}), gi});
  EXPECT_EQ(s.column_families.at("g:gr").cf_type, 2);
  EXPECT_TRUE(s.shards.contains(1));
  EXPECT_TRUE(s.graph_indexes.contains("gr"));

  struct Case {
    const char* what;
    op::CreateGraph g;
  };
  const Case refused[] = {
      {"cf id used", {"g:h", 300, 2, shard(2, "g:h", {}, {}), std::nullopt}},
      {"cf exists with other id", {"g:gr", 301, 2, shard(2, "g:gr2", {}, {}), std::nullopt}},
      {"shard id with other range", {"g:h", 302, 2, shard(1, "g:h", {}, {}), std::nullopt}},
      {"shard overlaps", {"g:gr", 300, 2, shard(2, "g:gr", k("a"), {}), std::nullopt}},
  };
  for (const auto& c : refused) {
    MetadataState t = applied(s, {c.g});
    t.registry_epoch = s.registry_epoch;
    EXPECT_EQ(t.serialize(), s.serialize()) << c.what;
  }
  // A nested refusal (reserved id) leaves the other parts registered.
  MetadataState r = applied(MetadataState{}, {op::ReserveCfId{"other", 400},
                                              op::CreateGraph{"g:x", 400, 2, shard(3, "g:x", {}, {}), gi}});
  EXPECT_FALSE(r.column_families.contains("g:x"));
  EXPECT_TRUE(r.shards.contains(3));
  EXPECT_TRUE(r.graph_indexes.contains("gr"));
}

TEST(ApplyOp, GrantsBranchesAndWatches) {
  const Uuid tenant{{7}};
  MetadataState s;
  AgentTeamGrant g{"a", "t", tenant, 1, Uuid{}, std::nullopt};
  s.apply_op(op::GrantAgentTeam{g});
  s.apply_op(op::GrantAgentTeam{g});
  ASSERT_EQ(s.agent_team_grants.at({tenant, "a"}).size(), 1u);
  s.apply_op(op::RevokeAgentTeam{"a", "t", tenant, 50});
  EXPECT_EQ(s.agent_team_grants.at({tenant, "a"})[0].revoked_at, std::optional<uint64_t>(50));
  s.apply_op(op::RevokeAgentTeam{"a", "t", tenant, 60});  // already revoked: unchanged
  EXPECT_EQ(s.agent_team_grants.at({tenant, "a"})[0].revoked_at, std::optional<uint64_t>(50));
  s.apply_op(op::GrantAgentTeam{g});
  ASSERT_EQ(s.agent_team_grants.at({tenant, "a"}).size(), 2u);
  EXPECT_EQ(s.agent_team_grants.at({tenant, "a"})[1].revoked_at, std::nullopt);
  s.apply_op(op::RevokeAgentTeam{"b", "t", tenant, 1});  // absent key: nothing
  EXPECT_EQ(s.agent_team_grants.size(), 1u);

  s.next_branch_id = 5;
  s.apply_op(op::CreateBranch{BranchMeta{0, 1, 2, 3, BranchStatus::Active, "l", ""}});
  EXPECT_TRUE(s.branches.contains(5));
  EXPECT_EQ(s.next_branch_id, 6u);
  s.apply_op(op::CreateBranch{BranchMeta{9, 1, 2, 3, BranchStatus::Active, "l", ""}});
  EXPECT_EQ(s.next_branch_id, 10u);
  s.apply_op(op::CreateBranch{BranchMeta{2, 1, 2, 3, BranchStatus::Active, "l", ""}});
  EXPECT_EQ(s.next_branch_id, 10u);
  s.apply_op(op::UpdateBranchStatus{9, BranchStatus::Merged});
  EXPECT_EQ(s.branches.at(9).status, BranchStatus::Merged);
  s.apply_op(op::DeleteBranch{9});
  EXPECT_FALSE(s.branches.contains(9));

  s.apply_op(op::RegisterWatch{WatchMeta{0, "a", "k", 1, {}, {}}});
  s.apply_op(op::RegisterWatch{WatchMeta{0, "a", "k", 1, {}, {}}});
  EXPECT_TRUE(s.watches.contains(0));
  EXPECT_TRUE(s.watches.contains(1));
  EXPECT_EQ(s.next_watch_id, 2u);
  s.apply_op(op::UnregisterWatch{0});
  EXPECT_FALSE(s.watches.contains(0));
}

// Replaying an op that has already been applied leaves the registry as it
// was (apart from the epoch and fresh creation stamps).
TEST(ApplyOp, IdempotentReplays) {
  MetadataState base = MetadataState::initial();
  base.apply_op(op::CreateShard{shard(1, "cf_user", {}, k("m"), {1, 2}, {2})});
  base.apply_op(op::CreateShard{shard(2, "cf_user", k("m"), {})});
  base.apply_op(op::CreateNamespace{"ns", Uuid{{1}}, {}});
  const Uuid tenant{{3}};
  const std::vector<MetadataOp> ops = {
      op::CreateShard{shard(3, "x", {}, {})},
      op::DeleteShard{2},
      op::UpdateShardLeader{1, 2, {}, 0},
      op::DemoteShardReplicaToLearner{1, 1},
      op::PromoteShardLearner{1, 2},
      op::UpdateShardStatus{1, ShardStatus::Migrating},
      op::BatchUpdateShardStatus{{{1, ShardStatus::Merging}}},
      op::SplitShard{1, k("c"), 9},
      op::MergeShard{1, 2, 8},
      op::RegisterNode{NodeInfo{1, "a", "b"}},
      op::UnregisterNode{1},
      op::CreateNamespace{"ns2", tenant, {}},
      op::DropNamespace{"ns"},
      op::CreateDatabase{"ns", "db", {}},
      op::DropDatabase{"system", "default"},
      op::CreateColumnFamily{"c", 300, {}, 1},
      op::ReserveCfId{"r", 301},
      op::DropColumnFamily{"cf_user"},
      op::CreateVectorIndex{VectorIndexMeta{"v", {1}}},
      op::DropVectorIndex{"v"},
      op::CreateGraphIndex{graph_index("g", 2, true)},
      op::UpdateGraphIndex{graph_index("g")},
      op::DropGraphIndex{"g"},
      op::CreateGraph{"g:y", 302, 2, shard(4, "g:y", {}, {}), std::nullopt},
      op::GrantAgentTeam{AgentTeamGrant{"a", "t", tenant, 1, Uuid{}, std::nullopt}},
      op::RevokeAgentTeam{"a", "t", tenant, 2},
      op::CreateBranch{BranchMeta{4, 0, 0, 0, BranchStatus::Active, "l", ""}},
      op::UpdateBranchStatus{4, BranchStatus::Discarded},
      op::DeleteBranch{4},
      op::RegisterWatch{WatchMeta{6, "a", "k", 1, {1}, {1}}},
      op::UnregisterWatch{6},
  };
  auto normalised = [](MetadataState s) {
    s.registry_epoch = 0;
    for (auto& [n, cf] : s.column_families) cf.created_at = 0;
    for (auto& [n, ns] : s.namespaces) ns.created_at = 0;
    for (auto& [n, db] : s.databases) db.created_at = 0;
    return s.serialize();
  };
  for (const auto& op : ops) {
    MetadataState once = applied(base, {op});
    MetadataState twice = applied(once, {op});
    EXPECT_EQ(twice.registry_epoch, once.registry_epoch + (once.registry_epoch - base.registry_epoch)) << op.name();
    EXPECT_EQ(normalised(once), normalised(twice)) << op.name();
    expect_index_in_step(twice);
  }
}

TEST(ApplyOp, NextFreeCfId) {
  MetadataState s = MetadataState::initial();
  EXPECT_EQ(s.next_free_cf_id(), 256u);
  s.apply_op(op::CreateColumnFamily{"a", 400, {}, 1});
  s.apply_op(op::ReserveCfId{"b", 500});
  EXPECT_EQ(s.next_free_cf_id(), 501u);
  s.next_cf_id = 900;
  EXPECT_EQ(s.next_free_cf_id(), 900u);
}

TEST(ApplyOp, InitialState) {
  const MetadataState s = MetadataState::initial();
  EXPECT_EQ(s.cf_id_to_name.at(0), "cf_system");
  EXPECT_EQ(s.cf_id_to_name.at(1), "cf_user");
  EXPECT_EQ(s.column_families.at("cf_system"), (CfMetadata{"cf_system", 0, {}, 0, 0, "system", "default"}));
  EXPECT_EQ(s.column_families.at("cf_user"), (CfMetadata{"cf_user", 1, {}, 0, 1, "default", "default"}));
  EXPECT_TRUE(s.namespaces.contains("system"));
  EXPECT_TRUE(s.databases.contains({"system", "default"}));
  EXPECT_EQ(s.next_shard_id, 1u);
  EXPECT_EQ(s.next_cf_id, 256u);
  EXPECT_EQ(s.next_branch_id, 1u);
  EXPECT_EQ(s.next_watch_id, 1u);
  EXPECT_EQ(s.registry_epoch, 0u);
}

}  // namespace
}  // namespace quorvane::metadata::state
