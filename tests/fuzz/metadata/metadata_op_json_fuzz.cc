// Fuzz target: the MetadataOp JSON reader. Whatever the input, it returns an
// operation or an error; an operation it returns must be written and read
// back to an equal operation (unless a float narrowed to infinity, which the
// writer puts down as null).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "metadata/json/json_codec.h"

using namespace quorvane::metadata;

namespace {

bool all_finite(const std::vector<float>& v) {
  for (float f : v) {
    if (!std::isfinite(f)) return false;
  }
  return true;
}

bool floats_finite(const state::MetadataOp& op) {
  return std::visit(
      [](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (requires { o.index.coarse_centroids; }) return all_finite(o.index.coarse_centroids);
        if constexpr (std::is_same_v<T, state::op::CreateGraph>) {
          return !o.graph_index || all_finite(o.graph_index->coarse_centroids);
        }
        return true;
      },
      op.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto op = json::deserialize_op(text);
  if (!op) {
    if (op.error().message.empty()) std::abort();
    return 0;
  }
  const std::string written = json::serialize_op(*op);
  auto again = json::deserialize_op(written);
  if (floats_finite(*op) && (!again || !(*again == *op))) {
    std::fprintf(stderr, "operation does not survive a round trip: %s\n", written.c_str());
    std::abort();
  }
  (void)json::from_json<state::ShardInfo>(text);
  (void)json::from_json<json::RedriveState>(text);
  (void)json::from_json<json::TransitionAction>(text);
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  const char* texts[] = {
      R"({"DeleteShard":7})",
      R"({"UpdateShardLeader":{"shard_id":3,"leader":2,"origin":"Observation","proposed_at_ms":1000}})",
      R"({"UpdateShardLeader":[3,2]})",
      R"({"SplitShard":{"shard_id":1,"split_key":[97,98],"new_shard_id":2}})",
      R"({"BatchUpdateShardStatus":{"updates":[[5,"Splitting"],[6,{"Normal":null}]]}})",
      R"({"CreateColumnFamily":{"name":"c","cf_id":7,"options":{},"cf_type":1}})",
      R"({"CreateNamespace":{"name":"n","tenant_id":"urn:uuid:00112233-4455-6677-8899-aabbccddeeff"}})",
      R"({"CreateShard":{"id":7,"cf":"cf_user","start_key":[0,255],"end_key":[109],"leader_node":1,)"
      R"("replicas":[1,2],"learners":[2],"status":"Splitting","epoch":3}})",
      R"({"CreateGraph":{"cf_name":"g:x","cf_id":4,"cf_type":2,"shard":[1,"g:x",[],[],0,[],[],"Normal",0],)"
      R"("graph_index":{"index_name":"g","node_ids":[1],"coarse_centroids":[0.5,1.0,1e-7],"metric":"L2",)"
      R"("shared_sub":0}}})",
      R"({"CreateVectorIndex":["v",[1],"Hnsw",2,[0.5,2],[1],1,true,"m","g"]})",
      R"({"GrantAgentTeam":{"grant":{"agent_id":"a","team_id":"t","tenant_id":"00112233445566778899aabbccddeeff",)"
      R"("granted_at":1,"granted_by":"{00112233-4455-6677-8899-AABBCCDDEEFF}","revoked_at":null}}})",
      R"({"RegisterWatch":{"watch_id":0,"agent_id":"a\u00e9\ud83d\ude00","kind":"k","cf":1,"target":[0,255],)"
      R"("target_shards":[1]}})",
      R"({"attempts":1,"next_due_ms":2,"timer_due_ms":3,"dead_lettered":false,"dead_lettered_at_ms":0})",
      R"({"RouteState":{"state":"s"}})",
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (const char* t : texts) seeds.emplace_back(t, t + std::char_traits<char>::length(t));
  return seeds;
}
