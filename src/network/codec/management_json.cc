#include "network/codec/management_json.h"

#include "network/codec/json_writer.h"
#include "proto/stats.pb.h"

namespace quorvane::network::codec {

namespace {

void write_cf(JsonWriter& w, const v1::CfStatsProto& cf) {
  w.begin_object();
  w.key("cf_id");
  w.value(uint64_t{cf.cf_id()});
  w.key("cf_name");
  w.value(std::string_view(cf.cf_name()));
  w.key("memory_bytes");
  w.value(cf.memtable_memory_bytes() + cf.sst_total_bytes());
  w.key("key_count");
  w.value(cf.memtable_entry_count() + cf.sst_entry_count());
  w.key("sst_file_count");
  w.value(cf.sst_file_count());
  w.key("sst_total_bytes");
  w.value(cf.sst_total_bytes());
  w.key("gsst_file_count");
  w.value(cf.gsst_file_count());
  w.key("gsst_total_bytes");
  w.value(cf.gsst_total_bytes());
  w.key("vlog_file_count");
  w.value(cf.vlog_file_count());
  w.key("vlog_total_bytes");
  w.value(cf.vlog_total_bytes());
  w.key("cf_type");
  w.value(uint64_t{cf.cf_type()});
  w.end_object();
}

void write_shard(JsonWriter& w, const v1::ShardStatsProto& s) {
  w.begin_object();
  w.key("shard_id");
  w.value(s.shard_id());
  w.key("cf_stats");
  w.begin_array();
  for (const auto& cf : s.cf_stats()) write_cf(w, cf);
  w.end_array();
  w.key("approx_bytes");
  w.value(s.approx_bytes());
  w.key("is_leader");
  w.value(s.is_leader());
  w.key("read_quarantined");
  w.value(s.read_quarantined());
  w.key("state_diverged");
  w.value(s.state_diverged());
  w.key("snapshot_receiving");
  w.value(s.snapshot_receiving());
  w.key("applied_index");
  w.value(s.applied_index());
  w.end_object();
}

void write_node(JsonWriter& w, const v1::GetNodeStatsResponse& n) {
  w.begin_object();
  w.key("node_id");
  w.value(n.node_id());
  w.key("cpu_usage_percent");
  w.value(n.cpu_usage_percent());
  w.key("memory_used_bytes");
  w.value(n.memory_used_bytes());
  w.key("memory_total_bytes");
  w.value(n.memory_total_bytes());
  w.key("disk_used_bytes");
  w.value(n.disk_used_bytes());
  w.key("disk_total_bytes");
  w.value(n.disk_total_bytes());
  w.key("wal_file_size_bytes");
  w.value(n.wal_file_size_bytes());
  w.key("wal_file_count");
  w.value(n.wal_file_count());
  w.key("shards");
  w.begin_array();
  for (const auto& s : n.shard_stats()) write_shard(w, s);
  w.end_array();
  w.end_object();
}

}  // namespace

std::string cluster_stats_json(std::span<const v1::GetNodeStatsResponse> answered, uint64_t unreachable) {
  uint64_t total_memory = 0, total_keys = 0;
  uint64_t mem_used = 0, mem_total = 0, disk_used = 0, disk_total = 0;
  uint64_t quarantined = 0, diverged = 0, receiving = 0;
  double cpu_sum = 0;
  for (const auto& n : answered) {
    for (const auto& s : n.shard_stats()) {
      quarantined += s.read_quarantined();
      diverged += s.state_diverged();
      receiving += s.snapshot_receiving();
      for (const auto& cf : s.cf_stats()) {
        total_memory += cf.memtable_memory_bytes() + cf.sst_total_bytes();
        total_keys += cf.memtable_entry_count() + cf.sst_entry_count();
      }
    }
    mem_used += n.memory_used_bytes();
    mem_total += n.memory_total_bytes();
    disk_used += n.disk_used_bytes();
    disk_total += n.disk_total_bytes();
    cpu_sum += n.cpu_usage_percent();
  }
  const double cpu = answered.empty() ? 0.0 : cpu_sum / static_cast<double>(answered.size());

  JsonWriter w;
  w.begin_object();
  w.key("total_memory_bytes");
  w.value(total_memory);
  w.key("total_keys");
  w.value(total_keys);
  w.key("total_cpu_usage_percent");
  w.value(cpu);
  w.key("total_memory_used_bytes");
  w.value(mem_used);
  w.key("total_memory_total_bytes");
  w.value(mem_total);
  w.key("total_disk_used_bytes");
  w.value(disk_used);
  w.key("total_disk_total_bytes");
  w.value(disk_total);
  w.key("nodes");
  w.begin_array();
  for (const auto& n : answered) write_node(w, n);
  w.end_array();
  w.key("vector_indexes");
  w.begin_array();
  for (const auto& n : answered) {
    for (const auto& v : n.vector_index_stats()) {
      w.begin_object();
      w.key("index_name");
      w.value(std::string_view(v.index_name()));
      w.key("index_type");
      w.value(std::string_view(v.index_type()));
      w.key("dim");
      w.value(uint64_t{v.dim()});
      w.key("num_vectors");
      w.value(v.num_vectors());
      w.key("node_id");
      w.value(n.node_id());
      w.end_object();
    }
  }
  w.end_array();
  w.key("shards_quarantined");
  w.value(quarantined);
  w.key("shards_diverged");
  w.value(diverged);
  w.key("shards_snapshot_receiving");
  w.value(receiving);
  w.key("nodes_unreachable");
  w.value(unreachable);
  w.end_object();
  return w.take();
}

std::string login_token_json(std::string_view token) {
  JsonWriter w;
  w.begin_object();
  w.key("token");
  w.value(token);
  w.end_object();
  return w.take();
}

std::string management_status_json(bool any_shard_recovering, std::string_view meta_addr) {
  JsonWriter w;
  w.begin_object();
  w.key("status");
  w.value(any_shard_recovering ? "recovering" : "ok");
  w.key("version");
  w.value(kManagementVersion);
  w.key("meta_addr");
  w.value(meta_addr);
  w.end_object();
  return w.take();
}

std::string management_users_json(std::span<const ManagementUser> users) {
  JsonWriter w;
  w.begin_array();
  for (const auto& u : users) {
    w.begin_object();
    w.key("username");
    w.value(u.username);
    w.key("role");
    w.value(u.role);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace quorvane::network::codec
