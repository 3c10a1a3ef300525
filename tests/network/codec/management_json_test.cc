#include "network/codec/management_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "network/codec/json_writer.h"
#include "proto/stats.pb.h"

namespace quorvane::network::codec {
namespace {

TEST(JsonDouble, ShortestFormsWithFractionAndNullForNonFinite) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {12.0, "12.0"},        {0.0, "0.0"},    {-0.0, "-0.0"},      {0.1, "0.1"},
      {-2.5, "-2.5"},        {1.0 / 3, "0.3333333333333333"},      {123456789.0, "123456789.0"},
      {1e16, "1e+16"},       {1e-7, "1e-7"},  {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_double(c.v), c.want) << c.want;
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(json_string("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(json_string("l1\nl2\t\x01"), R"("l1\nl2\t\u0001")");
  EXPECT_EQ(json_string("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(ClusterStatsJson, NoAnsweringNodeGivesZerosAndEmptyLists) {
  EXPECT_EQ(cluster_stats_json({}, 3),
            R"({"total_memory_bytes":0,"total_keys":0,"total_cpu_usage_percent":0.0,)"
            R"("total_memory_used_bytes":0,"total_memory_total_bytes":0,"total_disk_used_bytes":0,)"
            R"("total_disk_total_bytes":0,"nodes":[],"vector_indexes":[],"shards_quarantined":0,)"
            R"("shards_diverged":0,"shards_snapshot_receiving":0,"nodes_unreachable":3})");
}

TEST(ClusterStatsJson, TwoNodesInAskingOrderWithTotalsAndCounters) {
  std::vector<v1::GetNodeStatsResponse> nodes(2);
  auto& a = nodes[0];
  a.set_node_id(1);
  a.set_cpu_usage_percent(10.0);
  a.set_memory_used_bytes(100);
  a.set_memory_total_bytes(1000);
  a.set_disk_used_bytes(5);
  a.set_disk_total_bytes(50);
  a.set_wal_file_size_bytes(7);
  a.set_wal_file_count(2);
  a.set_block_cache_hits_total(99);  // counters stay out of the JSON
  auto* s = a.add_shard_stats();
  s->set_shard_id(4);
  s->set_approx_bytes(64);
  s->set_is_leader(true);
  s->set_read_quarantined(true);
  s->set_applied_index(12);
  auto* cf = s->add_cf_stats();
  cf->set_cf_id(0);
  cf->set_cf_name("default");
  cf->set_memtable_memory_bytes(30);
  cf->set_sst_total_bytes(70);
  cf->set_memtable_entry_count(10);
  cf->set_sst_entry_count(90);
  cf->set_sst_file_count(1);
  cf->set_cf_type(2);
  auto* v = a.add_vector_index_stats();
  v->set_index_name("emb");
  v->set_index_type("TENANTED");
  v->set_dim(384);
  v->set_num_vectors(5);
  v->set_promoted_tenants(1);  // not carried into JSON
  auto& b = nodes[1];
  b.set_node_id(2);
  b.set_cpu_usage_percent(15.0);
  auto* s2 = b.add_shard_stats();
  s2->set_shard_id(4);
  s2->set_state_diverged(true);
  s2->set_snapshot_receiving(true);

  EXPECT_EQ(cluster_stats_json(nodes, 1),
            R"({"total_memory_bytes":100,"total_keys":100,"total_cpu_usage_percent":12.5,)"
            R"("total_memory_used_bytes":100,"total_memory_total_bytes":1000,"total_disk_used_bytes":5,)"
            R"("total_disk_total_bytes":50,"nodes":[)"
            R"({"node_id":1,"cpu_usage_percent":10.0,"memory_used_bytes":100,"memory_total_bytes":1000,)"
            R"("disk_used_bytes":5,"disk_total_bytes":50,"wal_file_size_bytes":7,"wal_file_count":2,"shards":[)"
            R"({"shard_id":4,"cf_stats":[{"cf_id":0,"cf_name":"default","memory_bytes":100,"key_count":100,)"
            R"("sst_file_count":1,"sst_total_bytes":70,"gsst_file_count":0,"gsst_total_bytes":0,)"
            R"("vlog_file_count":0,"vlog_total_bytes":0,"cf_type":2}],"approx_bytes":64,"is_leader":true,)"
            R"("read_quarantined":true,"state_diverged":false,"snapshot_receiving":false,"applied_index":12}]},)"
            R"({"node_id":2,"cpu_usage_percent":15.0,"memory_used_bytes":0,"memory_total_bytes":0,)"
            R"("disk_used_bytes":0,"disk_total_bytes":0,"wal_file_size_bytes":0,"wal_file_count":0,"shards":[)"
            R"({"shard_id":4,"cf_stats":[],"approx_bytes":0,"is_leader":false,"read_quarantined":false,)"
            R"("state_diverged":true,"snapshot_receiving":true,"applied_index":0}]}],)"
            R"("vector_indexes":[{"index_name":"emb","index_type":"TENANTED","dim":384,"num_vectors":5,"node_id":1}],)"
            R"("shards_quarantined":1,"shards_diverged":1,"shards_snapshot_receiving":1,"nodes_unreachable":1})");
}

TEST(ClusterStatsJson, NonFiniteCpuIsNull) {
  std::vector<v1::GetNodeStatsResponse> nodes(1);
  nodes[0].set_cpu_usage_percent(std::numeric_limits<double>::quiet_NaN());
  const std::string json = cluster_stats_json(nodes, 0);
  EXPECT_NE(json.find(R"("total_cpu_usage_percent":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("cpu_usage_percent":null)"), std::string::npos) << json;
}

TEST(ManagementJson, LoginStatusAndUsers) {
  EXPECT_EQ(login_token_json("abc\"d"), R"({"token":"abc\"d"})");
  EXPECT_EQ(management_status_json(false, "127.0.0.1:7000"),
            R"({"status":"ok","version":"0.1.0","meta_addr":"127.0.0.1:7000"})");
  EXPECT_EQ(management_status_json(true, "m:1"), R"({"status":"recovering","version":"0.1.0","meta_addr":"m:1"})");
  EXPECT_EQ(management_users_json({}), "[]");
  const ManagementUser users[] = {{"admin", "admin"}, {"ann", "reader"}};
  EXPECT_EQ(management_users_json(users),
            R"([{"username":"admin","role":"admin"},{"username":"ann","role":"reader"}])");
}

}  // namespace
}  // namespace quorvane::network::codec
