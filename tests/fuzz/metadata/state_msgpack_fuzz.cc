// Fuzz target: the registry readers (MessagePack and the older fixed-width
// form). Whatever the input, a reader returns a state or an error; a state it
// returns must encode and read back to an equal state.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "metadata/state/metadata_state.h"

using quorvane::metadata::state::MetadataState;

namespace {

void check_round_trip(const MetadataState& s) {
  auto again = MetadataState::deserialize(s.serialize());
  if (!again || !again->encoded_equal(s)) {
    std::fprintf(stderr, "decoded state does not survive a round trip\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto s = MetadataState::deserialize(in)) check_round_trip(*s);
  if (auto s = MetadataState::decode_v1(in)) check_round_trip(*s);
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  using namespace quorvane::metadata::state;
  std::vector<std::vector<uint8_t>> seeds;
  seeds.push_back(MetadataState{}.serialize());
  MetadataState s = MetadataState::initial();
  seeds.push_back(s.serialize());
  s.apply_op(op::CreateShard{ShardInfo{1, "cf_user", {}, {0x6d}, 1, {1, 2}, {2}, ShardStatus::Normal, 0}});
  s.apply_op(op::RegisterNode{NodeInfo{1, "127.0.0.1:1", "127.0.0.1:2"}});
  s.apply_op(op::CreateNamespace{"ns", Uuid{{1, 2, 3}}, {4}});
  s.apply_op(op::CreateDatabase{"ns", "db", {5}});
  GraphIndexMeta g;
  g.index_name = "g";
  g.node_ids = {1};
  g.coarse_centroids = {0.5f, 1.0f};
  g.metric = DistanceMetric::Cosine;
  g.shared_sub = 0;
  s.apply_op(op::CreateGraphIndex{g});
  VectorIndexMeta v;
  v.index_name = "v";
  v.node_ids = {1, 2};
  s.apply_op(op::CreateVectorIndex{v});
  s.apply_op(op::GrantAgentTeam{AgentTeamGrant{"a", "t", Uuid{{9}}, 1, Uuid{}, std::nullopt}});
  s.apply_op(op::CreateBranch{BranchMeta{0, 0, 1, 2, BranchStatus::Active, "l", "o"}});
  s.apply_op(op::RegisterWatch{WatchMeta{0, "a", "k", 1, {0xff}, {1}}});
  s.apply_op(op::ReserveCfId{"r", 300});
  seeds.push_back(s.serialize());
  seeds.push_back(std::vector<uint8_t>(140, 0));
  return seeds;
}
