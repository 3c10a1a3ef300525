#include "metadata/json/json_codec.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

namespace quorvane::metadata::json {
namespace {

using namespace quorvane::metadata::state;

const Uuid kTenant{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
constexpr std::string_view kTenantText = "00112233-4455-6677-8899-aabbccddeeff";

ShardInfo sample_shard() {
  return ShardInfo{7, "cf_user", {0x00, 0xff, 0x0a}, {0x6d}, 1, {1, 2}, {2}, ShardStatus::Splitting, 3};
}

GraphIndexMeta sample_graph() {
  GraphIndexMeta g;
  g.index_name = "ns\x1f" "db\x1f" "g";
  g.node_ids = {1, 2};
  g.index_type = GraphIndexType::DiskHnsw;
  g.dim = 2;
  g.m_max0 = 65535;
  g.coarse_centroids = {0.5f, 1.0f, -2.25f, 0.1f};
  g.centroid_to_node = {1, 2};
  g.partitions = 3;
  g.distributed = true;
  g.cf_ids = {300, 301};
  g.metric = DistanceMetric::InnerProduct;
  g.model_tag = "m\"q";
  g.default_decay_half_life_ms = 18446744073709551615ull;
  g.quantizer = "pq";
  g.shared_sub = 0;
  return g;
}

VectorIndexMeta sample_vector() {
  VectorIndexMeta v;
  v.index_name = "v";
  v.node_ids = {4};
  v.index_type = VectorIndexType::MultiVector;
  v.dim = 3;
  v.coarse_centroids = {1e-7f, 3.4028235e38f, 1.0f};
  v.centroid_node_assignments = {4};
  v.nprobe_coarse = 9;
  v.pre_centroid_vectors_unmigrated = true;
  v.model_tag = "e5";
  v.unified_graph = "g";
  return v;
}

std::vector<MetadataOp> one_of_each() {
  return {
      op::CreateShard{sample_shard()},
      op::DeleteShard{7},
      op::UpdateShardLeader{3, 2, LeaderUpdateOrigin::Directive, 1000},
      op::UpdateShardReplicas{3, {1, 2, 3}},
      op::DemoteShardReplicaToLearner{3, 2},
      op::PromoteShardLearner{3, 2},
      op::UpdateShardStatus{3, ShardStatus::Recovering},
      op::BatchUpdateShardStatus{{{5, ShardStatus::Splitting}, {6, ShardStatus::Normal}}},
      op::SplitShard{3, {0x61, 0x62}, 9},
      op::MergeShard{1, 2, 3},
      op::RegisterNode{NodeInfo{1, "127.0.0.1:7001", "127.0.0.1:7002"}},
      op::UnregisterNode{1},
      op::CreateNamespace{"team-a", kTenant, {5}},
      op::DropNamespace{"team-a"},
      op::CreateDatabase{"team-a", "notes", {8}},
      op::DropDatabase{"team-a", "notes"},
      op::CreateColumnFamily{"cf\n\x01é", 4294967295u, {}, 2},
      op::ReserveCfId{"r", 300},
      op::DropColumnFamily{"r"},
      op::CreateVectorIndex{sample_vector()},
      op::UpdateVectorIndex{sample_vector()},
      op::DropVectorIndex{"v"},
      op::CreateGraphIndex{sample_graph()},
      op::CreateGraph{"g:x", 400, 2, sample_shard(), sample_graph()},
      op::UpdateGraphIndex{GraphIndexMeta{}},
      op::DropGraphIndex{"g"},
      op::GrantAgentTeam{AgentTeamGrant{"a1", "t1", kTenant, 1700000000000, Uuid{}, std::nullopt}},
      op::RevokeAgentTeam{"a1", "t1", kTenant, 1700000000001},
      op::CreateBranch{BranchMeta{2, 1, 500, 1700000000000, BranchStatus::Discarded, "try-b", "o"}},
      op::UpdateBranchStatus{2, BranchStatus::Merged},
      op::DeleteBranch{2},
      op::RegisterWatch{WatchMeta{0, "a", "prefix", 7, {0x00, 0xff}, {1, 2}}},
      op::UnregisterWatch{4},
  };
}

TEST(JsonOps, EveryVariantRoundTripsByteForByte) {
  const auto ops = one_of_each();
  ASSERT_EQ(ops.size(), 33u);
  for (size_t i = 0; i < ops.size(); ++i) {
    ASSERT_EQ(ops[i].index(), i);
    const std::string text = serialize_op(ops[i]);
    auto back = deserialize_op(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().display();
    EXPECT_EQ(*back, ops[i]) << text;
    EXPECT_EQ(serialize_op(*back), text);
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
  }
}

TEST(JsonOps, WrittenForms) {
  struct Case {
    MetadataOp op;
    std::string want;
  };
  const Case cases[] = {
      {op::DeleteShard{7}, R"({"DeleteShard":7})"},
      {op::UpdateShardLeader{3, 2, LeaderUpdateOrigin::Observation, 1000},
       R"({"UpdateShardLeader":{"shard_id":3,"leader":2,"origin":"Observation","proposed_at_ms":1000}})"},
      {op::SplitShard{1, {0x61, 0x62}, 2}, R"({"SplitShard":{"shard_id":1,"split_key":[97,98],"new_shard_id":2}})"},
      {op::BatchUpdateShardStatus{}, R"({"BatchUpdateShardStatus":{"updates":[]}})"},
      {op::BatchUpdateShardStatus{{{5, ShardStatus::Splitting}}},
       R"({"BatchUpdateShardStatus":{"updates":[[5,"Splitting"]]}})"},
      {op::CreateColumnFamily{"c", 7, {}, 1}, R"({"CreateColumnFamily":{"name":"c","cf_id":7,"options":{},"cf_type":1}})"},
      {op::CreateGraph{"g:x", 4, 2, ShardInfo{1, "g:x", {}, {}, 0, {}, {}, ShardStatus::Normal, 0}, std::nullopt},
       R"({"CreateGraph":{"cf_name":"g:x","cf_id":4,"cf_type":2,"shard":{"id":1,"cf":"g:x","start_key":[],)"
       R"("end_key":[],"leader_node":0,"replicas":[],"learners":[],"status":"Normal","epoch":0},"graph_index":null}})"},
      {op::RevokeAgentTeam{"a", "t", kTenant, 5},
       R"({"RevokeAgentTeam":{"agent_id":"a","team_id":"t","tenant_id":"00112233-4455-6677-8899-aabbccddeeff","revoked_at":5}})"},
      {op::CreateNamespace{"n\"\\", Uuid{}, {}},
       R"({"CreateNamespace":{"name":"n\"\\","tenant_id":"00000000-0000-0000-0000-000000000000","options":{"max_databases":0}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_op(c.op), c.want);
}

TEST(JsonRecords, WrittenForms) {
  EXPECT_EQ(to_json(sample_shard()),
            R"({"id":7,"cf":"cf_user","start_key":[0,255,10],"end_key":[109],"leader_node":1,"replicas":[1,2],)"
            R"("learners":[2],"status":"Splitting","epoch":3})");
  EXPECT_EQ(to_json(AgentTeamGrant{"a1", "t1", kTenant, 1, Uuid{}, std::nullopt}),
            R"({"agent_id":"a1","team_id":"t1","tenant_id":"00112233-4455-6677-8899-aabbccddeeff","granted_at":1,)"
            R"("granted_by":"00000000-0000-0000-0000-000000000000","revoked_at":null})");
  EXPECT_EQ(to_json(WatchMeta{1, "a", "k", 2, {0x00, 0xff}, {}}),
            R"({"watch_id":1,"agent_id":"a","kind":"k","cf":2,"target":[0,255],"target_shards":[]})");
  EXPECT_EQ(to_json(BranchMeta{2, 1, 500, 9, BranchStatus::Active, "l", ""}),
            R"({"id":2,"parent_id":1,"parent_snapshot_seq":500,"created_at":9,"status":"Active","label":"l","owner":""})");
  GraphIndexMeta g;
  g.index_name = "g";
  g.coarse_centroids = {0.5f, 1.0f, std::nanf(""), 0.1f};
  EXPECT_EQ(to_json(g),
            R"({"index_name":"g","node_ids":[],"index_type":"SpFreshIndexLsm","dim":0,"m_max0":32,)"
            R"("coarse_centroids":[0.5,1.0,null,0.1],"centroid_to_node":[],"nprobe":2,"partitions":0,)"
            R"("distributed":false,"cf_ids":[],"metric":null,"model_tag":"","default_decay_half_life_ms":0,)"
            R"("quantizer":"","shared_sub":null})");
  // A non-finite element is written as null, which cannot be read back.
  EXPECT_FALSE(from_json<GraphIndexMeta>(to_json(g)).has_value());
  g.metric = DistanceMetric::L2;
  EXPECT_NE(to_json(g).find(R"("metric":"L2")"), std::string::npos);
  VectorIndexMeta v;
  v.index_name = "v";
  EXPECT_EQ(to_json(v),
            R"({"index_name":"v","node_ids":[],"index_type":"Hnsw","dim":0,"coarse_centroids":[],)"
            R"("centroid_node_assignments":[],"nprobe_coarse":1,"pre_centroid_vectors_unmigrated":false,)"
            R"("model_tag":"","unified_graph":""})");
}

// The display text of reading `text` as an operation, or "ok".
std::string op_outcome(std::string_view text) {
  auto r = deserialize_op(text);
  return r ? "ok" : r.error().display();
}

TEST(JsonOps, ReaderCases) {
  const std::string all33 =
      "one of `CreateShard`, `DeleteShard`, `UpdateShardLeader`, `UpdateShardReplicas`, "
      "`DemoteShardReplicaToLearner`, `PromoteShardLearner`, `UpdateShardStatus`, `BatchUpdateShardStatus`, "
      "`SplitShard`, `MergeShard`, `RegisterNode`, `UnregisterNode`, `CreateNamespace`, `DropNamespace`, "
      "`CreateDatabase`, `DropDatabase`, `CreateColumnFamily`, `ReserveCfId`, `DropColumnFamily`, "
      "`CreateVectorIndex`, `UpdateVectorIndex`, `DropVectorIndex`, `CreateGraphIndex`, `CreateGraph`, "
      "`UpdateGraphIndex`, `DropGraphIndex`, `GrantAgentTeam`, `RevokeAgentTeam`, `CreateBranch`, "
      "`UpdateBranchStatus`, `DeleteBranch`, `RegisterWatch`, `UnregisterWatch`";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"( { "UpdateShardLeader" : { "shard_id" : 3 , "leader" : 2 } } )", "ok"},
      {R"({"UpdateShardLeader":[3,2]})", "ok"},
      {R"({"UpdateShardLeader":{"shard_id":3}})", "missing field `leader` at line 1 column 35"},
      {R"({"UpdateShardLeader":{}})", "missing field `shard_id` at line 1 column 23"},
      {R"({"UpdateShardLeader":{"shard_id":3,"shard_id":3}})", "duplicate field `shard_id` at line 1 column 45"},
      {R"({"UpdateShardLeader":{"shard_id":3,"leader":2,"future":{"a":[1,null]}}})", "ok"},
      {R"({"UpdateShardLeader":{"shard_id":3,"leader":2,"origin":"directive"}})",
       "unknown variant `directive`, expected `Observation` or `Directive` at line 1 column 66"},
      {R"({"UpdateShardLeader":{"shard_id":3,"leader":2,"origin":5}})", "expected value at line 1 column 56"},
      {R"({"UpdateShardLeader":7})",
       "invalid type: integer `7`, expected struct variant MetadataOp::UpdateShardLeader at line 1 column 22"},
      {R"({"CreateColumnFamily":{"name":"c","cf_id":1,"options":{"x":1}}})", "ok"},
      {R"({"CreateColumnFamily":{"name":"c","cf_id":1}})", "missing field `options` at line 1 column 44"},
      {R"({"CreateColumnFamily":{"name":"c","cf_id":1,"options":[1]}})", "trailing characters at line 1 column 56"},
      {R"({"CreateColumnFamily":{"name":"c","cf_id":1,"options":null}})",
       "invalid type: null, expected struct CfOptions at line 1 column 58"},
      {R"({"CreateGraph":{"cf_name":"g","cf_id":1,"shard":{"id":1,"cf":"g","start_key":[],"end_key":[],)"
       R"("leader_node":0,"replicas":[],"status":"Normal","epoch":0}}})",
       "missing field `cf_type` at line 1 column 152"},
      {R"({"CreateGraph":["g",1,2,{"id":1,"cf":"g","start_key":[],"end_key":[],"leader_node":0,"replicas":[],)"
       R"("status":"Normal","epoch":0}]})",
       "invalid length 4, expected struct variant MetadataOp::CreateGraph with 5 elements at line 1 column 127"},
      {R"({"CreateNamespace":{"name":"n"}})", "missing field `tenant_id` at line 1 column 31"},
      {R"({"CreateNamespace":{"name":"n","tenant_id":"{00112233-4455-6677-8899-AABBCCDDEEFF}"}})", "ok"},
      {R"({"CreateNamespace":{"name":"n","tenant_id":"urn:uuid:00112233-4455-6677-8899-aabbccddeeff"}})", "ok"},
      {R"({"CreateNamespace":{"name":"n","tenant_id":"00112233445566778899aabbccddeeff"}})", "ok"},
      {R"({"CreateNamespace":{"name":"n","tenant_id":"0011"}})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4 at line 1 column 49"},
      {R"({"CreateNamespace":{"name":"n","tenant_id":7}})",
       "invalid type: integer `7`, expected a formatted UUID string at line 1 column 44"},
      {R"({"SplitShard":{"shard_id":1,"split_key":"ab","new_shard_id":2}})",
       "invalid type: string \"ab\", expected a sequence at line 1 column 44"},
      {R"({"SplitShard":{"shard_id":1,"split_key":[256],"new_shard_id":2}})",
       "invalid value: integer `256`, expected u8 at line 1 column 44"},
      {R"({"SplitShard":[1,[]]})",
       "invalid length 2, expected struct variant MetadataOp::SplitShard with 3 elements at line 1 column 19"},
      {R"({"DeleteShard":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"DeleteShard":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 18"},
      {R"({"DeleteShard":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 35"},
      {R"({"DeleteShard":18446744073709551615})", "ok"},
      {R"({"DeleteShard":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 18"},
      {R"({"ReserveCfId":{"name":"c","cf_id":4294967296}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
      {R"({"BatchUpdateShardStatus":{"updates":[]}})", "ok"},
      {R"({"BatchUpdateShardStatus":{"updates":[[1,"Normal",2]]}})", "trailing characters at line 1 column 51"},
      {R"({"BatchUpdateShardStatus":{"updates":[[1]]}})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 40"},
      {R"({"BatchUpdateShardStatus":{"updates":[1]}})",
       "invalid type: integer `1`, expected a tuple of size 2 at line 1 column 39"},
      {R"({"createShard":{}})", "unknown variant `createShard`, expected " + all33 + " at line 1 column 14"},
      {R"("DeleteShard")", "invalid type: unit variant, expected newtype variant"},
      {R"("SplitShard")", "invalid type: unit variant, expected struct variant"},
      {R"("Nope")", "unknown variant `Nope`, expected " + all33 + " at line 1 column 6"},
      {R"({"DeleteShard":1,"DeleteShard":1})", "expected value at line 1 column 17"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"DeleteShard":1} x)", "trailing characters at line 1 column 19"},
      {"{\"DeleteShard\":1}\n\t ", "ok"},
      {R"({"DeleteShard":1)", "EOF while parsing an object at line 1 column 16"},
      {R"({"DeleteShard")", "EOF while parsing an object at line 1 column 14"},
      {R"({"DeleteShard" 1})", "expected `:` at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[", "expected value at line 1 column 1"},
      {R"({7:1})", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
      {R"({"UnregisterNode":{"node_id":1,}})", "trailing comma at line 1 column 32"},
      {R"({"UnregisterNode":{"node_id":1 "x":2}})", "expected `,` or `}` at line 1 column 32"},
      {R"({"UnregisterNode":{"node_id":1,"x":[1,]}})", "trailing comma at line 1 column 39"},
      {R"({"UnregisterNode":{"node_id":1,"x":"\q"}})", "invalid escape at line 1 column 38"},
      {R"({"UnregisterNode":{"node_id":1,"x":tru}})", "expected ident at line 1 column 39"},
      {R"({"UnregisterNode":{"node_id":01}})", "invalid number at line 1 column 31"},
      {R"({"UnregisterNode":[1,2]})", "trailing characters at line 1 column 22"},
      {R"({"UnregisterNode":[]})",
       "invalid length 0, expected struct variant MetadataOp::UnregisterNode with 1 element at line 1 column 19"},
      {"{\"UnregisterNode\":{\"node_id\":1,\n\"x\":\"\x01\"}}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(op_outcome(c.text), c.want) << c.text;

  auto leader = deserialize_op(R"({"UpdateShardLeader":[3,2]})");
  ASSERT_TRUE(leader.has_value());
  EXPECT_EQ(*leader, MetadataOp(op::UpdateShardLeader{3, 2, LeaderUpdateOrigin::Observation, 0}));
  auto cf = deserialize_op(R"({"CreateColumnFamily":{"name":"c","cf_id":1,"options":{}}})");
  ASSERT_TRUE(cf.has_value());
  EXPECT_EQ(std::get<op::CreateColumnFamily>(cf->value).cf_type, 1);
  auto graph = deserialize_op(R"({"CreateGraph":{"cf_name":"g","cf_id":1,"cf_type":2,"graph_index":null,"shard":)"
                              R"({"id":1,"cf":"g","start_key":[],"end_key":[],"leader_node":0,"replicas":[],)"
                              R"("status":"Normal","epoch":0}}})");
  ASSERT_TRUE(graph.has_value()) << graph.error().display();
  EXPECT_FALSE(std::get<op::CreateGraph>(graph->value).graph_index.has_value());
  auto ns = deserialize_op(R"({"CreateNamespace":{"name":"n","tenant_id":"{00112233-4455-6677-8899-AABBCCDDEEFF}"}})");
  ASSERT_TRUE(ns.has_value());
  EXPECT_EQ(std::get<op::CreateNamespace>(ns->value).tenant_id, kTenant);
  EXPECT_EQ(std::get<op::CreateNamespace>(ns->value).options.max_databases, 0u);
}

TEST(JsonOps, NestingLimit) {
  // The envelope and the payload object are two levels; k arrays add k.
  auto nested = [](size_t k) {
    return R"({"UnregisterNode":{"node_id":1,"x":)" + std::string(k, '[') + std::string(k, ']') + "}}";
  };
  EXPECT_EQ(op_outcome(nested(125)), "ok");
  EXPECT_TRUE(op_outcome(nested(126)).starts_with("recursion limit exceeded at line 1 column"));
  EXPECT_TRUE(op_outcome(std::string(100000, '[')).starts_with("expected value"));
}

template <class T>
std::string outcome(std::string_view text) {
  auto r = from_json<T>(text);
  return r ? "ok" : r.error().message;
}

TEST(JsonRecords, ReaderCases) {
  const std::string shard_obj =
      R"({"id":1,"cf":"c","start_key":[],"end_key":[1],"leader_node":0,"replicas":[1],"status":"Normal","epoch":2})";
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string want;
  };
  const Case cases[] = {
      {"shard without learners", [&] { return outcome<ShardInfo>(shard_obj); }, "ok"},
      {"shard 9-element array", [] { return outcome<ShardInfo>(R"([1,"c",[],[1],0,[1],[],"Normal",2])"); }, "ok"},
      {"shard 6-element array", [] { return outcome<ShardInfo>(R"([1,"c",[],[1],0,[1]])"); },
       "invalid length 7, expected struct ShardInfo with 9 elements"},
      {"shard 8-element array", [] { return outcome<ShardInfo>(R"([1,"c",[],[1],0,[1],[],"Normal"])"); },
       "invalid length 8, expected struct ShardInfo with 9 elements"},
      {"shard 10-element array", [] { return outcome<ShardInfo>(R"([1,"c",[],[1],0,[1],[],"Normal",2,3])"); },
       "trailing characters"},
      {"shard without cf and epoch", [] { return outcome<ShardInfo>(R"({"id":1})"); }, "missing field `cf`"},
      {"start key as text", [] { return outcome<ShardInfo>(R"({"start_key":"a"})"); },
       "invalid type: string \"a\", expected a sequence"},
      {"status in lower case", [] { return outcome<ShardStatus>(R"("normal")"); },
       "unknown variant `normal`, expected one of `Normal`, `Splitting`, `Merging`, `Migrating`, `Recovering`"},
      {"status object", [] { return outcome<ShardStatus>(R"({"Splitting":null})"); }, "ok"},
      {"status object with a second key", [] { return outcome<ShardStatus>(R"({"Splitting":null,"Normal":null})"); },
       "expected value"},
      {"status object with a value", [] { return outcome<ShardStatus>(R"({"Splitting":1})"); },
       "invalid type: integer `1`, expected unit"},
      {"status number", [] { return outcome<ShardStatus>("1"); }, "expected value"},
      {"shard as null", [] { return outcome<ShardInfo>("null"); }, "invalid type: null, expected struct ShardInfo"},
      {"options empty object", [] { return outcome<NamespaceOptions>("{}"); }, "ok"},
      {"options empty array", [] { return outcome<DatabaseOptions>("[]"); }, "ok"},
      {"options two elements", [] { return outcome<NamespaceOptions>("[1,2]"); }, "trailing characters"},
      {"options 2^32", [] { return outcome<NamespaceOptions>(R"({"max_databases":4294967296})"); },
       "invalid value: integer `4294967296`, expected u32"},
      {"options null", [] { return outcome<NamespaceOptions>("null"); },
       "invalid type: null, expected struct NamespaceOptions"},
      {"grant revoked null", [] {
         return outcome<AgentTeamGrant>(R"({"agent_id":"a","team_id":"t","tenant_id":"00112233-4455-6677-8899-)"
                                        R"(aabbccddeeff","granted_at":1,"granted_by":"00112233445566778899AABBCCDDEEFF",)"
                                        R"("revoked_at":null})");
       },
       "ok"},
      {"grant 5-element array", [] {
         return outcome<AgentTeamGrant>(R"(["a","t","00112233-4455-6677-8899-aabbccddeeff",1,)"
                                        R"("urn:uuid:00112233-4455-6677-8899-aabbccddeeff"])");
       },
       "ok"},
      {"branch without label", [] {
         return outcome<BranchMeta>(R"({"id":1,"parent_id":0,"parent_snapshot_seq":0,"created_at":0,"status":"Active"})");
       },
       "missing field `label`"},
      {"watch cf as text", [] {
         return outcome<WatchMeta>(R"({"watch_id":1,"agent_id":"a","kind":"k","cf":"c","target":[],"target_shards":[]})");
       },
       "invalid type: string \"c\", expected u32"},
      {"watch cf max", [] {
         return outcome<WatchMeta>(R"({"watch_id":1,"agent_id":"a","kind":"k","cf":4294967295,"target":[],"target_shards":[]})");
       },
       "ok"},
      {"integer as 1e3", [] { return outcome<NodeInfo>(R"({"node_id":1e3})"); },
       "invalid type: floating point `1000.0`, expected u64"},
      {"index empty object", [] { return outcome<VectorIndexMeta>("{}"); }, "missing field `index_name`"},
      {"graph empty object", [] { return outcome<GraphIndexMeta>("{}"); }, "missing field `index_name`"},
      {"graph one-element array", [] { return outcome<GraphIndexMeta>(R"(["g"])"); },
       "invalid length 1, expected struct GraphIndexMeta with 16 elements"},
      {"graph array too long", [] {
         return outcome<GraphIndexMeta>(R"(["g",[],"DiskHnsw",0,32,[],[],2,0,false,[],null,"",0,"",null,1])");
       },
       "trailing characters"},
      {"dim null", [] { return outcome<VectorIndexMeta>(R"({"index_name":"v","node_ids":[],"dim":null})"); },
       "invalid type: null, expected u32"},
      {"hnsw lower case", [] { return outcome<VectorIndexMeta>(R"({"index_name":"v","node_ids":[],"index_type":"hnsw"})"); },
       "unknown variant `hnsw`, expected one of `Hnsw`, `PqHnsw`, `SqHnsw`, `IvfPq`, `IvfSq`, `SpfreshIvfPq`, "
       "`SpfreshLsmPq`, `DiskAnn`, `MultiVector`"},
      {"m_max0 70000", [] { return outcome<GraphIndexMeta>(R"({"index_name":"g","node_ids":[],"m_max0":70000})"); },
       "invalid value: integer `70000`, expected u16"},
      {"centroid null", [] { return outcome<GraphIndexMeta>(R"({"index_name":"g","node_ids":[],"coarse_centroids":[null]})"); },
       "invalid type: null, expected f32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;

  auto s = from_json<ShardInfo>(shard_obj);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->learners.empty());
  auto g = from_json<GraphIndexMeta>(R"({"index_name":"g","node_ids":[],"Dim":7,"shared_sub":0,)"
                                     R"("coarse_centroids":[1,2.5],"metric":null})");
  ASSERT_TRUE(g.has_value()) << g.error().display();
  EXPECT_EQ(g->dim, 0u);
  EXPECT_EQ(g->shared_sub, std::optional<uint32_t>(0));
  EXPECT_EQ(g->coarse_centroids, (std::vector<float>{1.0f, 2.5f}));
  EXPECT_EQ(g->index_type, GraphIndexType::SpFreshIndexLsm);
  EXPECT_EQ(g->m_max0, 32);
  EXPECT_EQ(g->nprobe, 2u);
  auto two = from_json<GraphIndexMeta>(R"(["g",[1]])");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->node_ids, (std::vector<uint64_t>{1}));
  EXPECT_EQ(from_json<VectorIndexMeta>(R"({"index_name":"v","node_ids":[],"index_type":{"Hnsw":null}})")->index_type,
            VectorIndexType::Hnsw);
  auto grant = from_json<AgentTeamGrant>(R"(["a","t","00112233445566778899AABBCCDDEEFF",1,)"
                                         R"("{00112233-4455-6677-8899-aabbccddeeff}"])");
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->tenant_id, kTenant);
  EXPECT_NE(to_json(*grant).find(kTenantText), std::string::npos);
}

TEST(JsonBodies, ReaderCases) {
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string want;
  };
  const Case cases[] = {
      {"split with extra key", [] { return outcome<SplitShardRequest>(R"({"split_key_hex":"ab","x":[{"a":1}]})"); }, "ok"},
      {"split empty object", [] { return outcome<SplitShardRequest>("{}"); }, "missing field `split_key_hex`"},
      {"split one-string array", [] { return outcome<SplitShardRequest>(R"(["ab"])"); }, "ok"},
      {"split empty array", [] { return outcome<SplitShardRequest>("[]"); },
       "invalid length 0, expected struct SplitShardRequest with 1 element"},
      {"split two strings", [] { return outcome<SplitShardRequest>(R"(["a","b"])"); }, "trailing characters"},
      {"leader -1", [] { return outcome<TransferLeaderRequest>(R"({"new_leader":-1})"); },
       "invalid value: integer `-1`, expected u64"},
      {"leader 1.5", [] { return outcome<TransferLeaderRequest>(R"({"new_leader":1.5})"); },
       "invalid type: floating point `1.5`, expected u64"},
      {"leader as text", [] { return outcome<TransferLeaderRequest>(R"({"new_leader":"1"})"); },
       "invalid type: string \"1\", expected u64"},
      {"leader max", [] { return outcome<TransferLeaderRequest>(R"({"new_leader":18446744073709551615})"); }, "ok"},
      {"replicas empty", [] { return outcome<UpdateReplicasRequest>(R"({"replicas":[]})"); }, "ok"},
      {"replicas integer", [] { return outcome<UpdateReplicasRequest>(R"({"replicas":1})"); },
       "invalid type: integer `1`, expected a sequence"},
      {"learner", [] { return outcome<LearnerOverlayRequest>(R"({"node_id":3})"); }, "ok"},
      {"create cf", [] { return outcome<CreateCfRequest>(R"({"name":"c"})"); }, "ok"},
      {"login username twice", [] { return outcome<LoginRequest>(R"({"username":"a","username":"a"})"); },
       "duplicate field `username`"},
      {"login as text hides it", [] { return outcome<LoginRequest>(R"("hunter2")"); },
       "invalid type: a string, expected struct LoginRequest"},
      {"user password in wrong place hidden", [] { return outcome<CreateUserRequest>(R"({"username":"hunter2"})"); },
       "missing field `password`"},
      {"user role given as number", [] { return outcome<CreateUserRequest>(R"({"username":"u","password":"p","role":["hunter2"]})"); },
       "invalid type: sequence, expected a string"},
      {"user without role", [] { return outcome<CreateUserRequest>(R"({"username":"u","password":"p"})"); },
       "missing field `role`"},
      {"redrive minimal", [] {
         return outcome<RedriveState>(
             R"({"attempts":1,"next_due_ms":2,"timer_due_ms":3,"dead_lettered":false,"dead_lettered_at_ms":0})");
       },
       "ok"},
      {"redrive without timer_due_ms", [] {
         return outcome<RedriveState>(R"({"attempts":1,"next_due_ms":2,"dead_lettered":false,"dead_lettered_at_ms":0})");
       },
       "missing field `timer_due_ms`"},
      {"redrive attempts 2^32", [] { return outcome<RedriveState>(R"({"attempts":4294967296})"); },
       "invalid value: integer `4294967296`, expected u32"},
      {"redrive array stops after timer", [] { return outcome<RedriveState>("[1,2,3]"); },
       "invalid length 5, expected struct RedriveState with 8 elements"},
      {"redrive array stops after dead_lettered", [] { return outcome<RedriveState>(R"([1,2,3,"","",true])"); },
       "invalid length 6, expected struct RedriveState with 8 elements"},
      {"redrive null field", [] { return outcome<RedriveState>(R"({"attempts":null})"); },
       "invalid type: null, expected u32"},
      {"status completed", [] { return outcome<StepEventStatus>(R"("Completed")"); }, "ok"},
      {"status object", [] { return outcome<StepEventStatus>(R"({"Completed":null})"); }, "ok"},
      {"status object with 1", [] { return outcome<StepEventStatus>(R"({"Completed":1})"); },
       "invalid type: integer `1`, expected unit"},
      {"status lower case", [] { return outcome<StepEventStatus>(R"("completed")"); },
       "unknown variant `completed`, expected one of `Started`, `Completed`, `Failed`"},
      {"kind", [] { return outcome<StepEventKind>(R"("SignalReceived")"); }, "ok"},
      {"link", [] { return outcome<CausalLinkKind>(R"("CoSession")"); }, "ok"},
      {"route state object", [] { return outcome<TransitionAction>(R"({"RouteState":{"state":"s1"}})"); }, "ok"},
      {"route state bare", [] { return outcome<TransitionAction>(R"("RouteState")"); },
       "invalid type: unit variant, expected struct variant"},
      {"suspend", [] { return outcome<TransitionAction>(R"("Suspend")"); }, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;

  EXPECT_EQ(from_json<StepEventStatus>(R"({"Completed":null})").value(), StepEventStatus::Completed);
  EXPECT_EQ(from_json<TransitionAction>(R"({"RouteState":{"state":"s1"}})").value(),
            (TransitionAction{TransitionAction::Kind::RouteState, "s1"}));
  EXPECT_EQ(from_json<TransitionAction>(R"("Suspend")").value().kind, TransitionAction::Kind::Suspend);
  auto redrive = from_json<RedriveState>(R"([1,2,3,"","",true,4])");
  ASSERT_TRUE(redrive.has_value());
  EXPECT_EQ(redrive->dead_lettered_at_ms, 4u);
  EXPECT_EQ(redrive->dead_letter_reason, "");
  auto login = from_json<LoginRequest>(R"({"username":"u","password":"p"})");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->password, "p");
}

}  // namespace
}  // namespace quorvane::metadata::json
