// Random operation sequences against the registry: the properties that
// apply_op promises hold after every step, and two replicas that apply the
// same sequence end byte-identical.
#include <random>

#include <gtest/gtest.h>

#include "metadata/invariants/invariants.h"
#include "metadata/router/metadata_router.h"
#include "metadata/state/metadata_state.h"
#include "util/log.h"

namespace quorvane::metadata::state {
namespace {

class OpGen {
 public:
  explicit OpGen(uint64_t seed) : rng(seed) {}

  uint64_t pick(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); }
  bool coin() { return pick(0, 1) == 1; }

  Bytes key() {
    Bytes k(pick(0, 2));
    for (auto& b : k) b = static_cast<uint8_t>(pick(0, 3) * 0x55);  // 00, 55, aa, ff
    return k;
  }
  std::string cf() {
    static const char* kNames[] = {"a", "ab", "b", "g:ns\x1f" "db\x1f" "x", "ns\x1f" "db\x1f" "y"};
    return kNames[pick(0, 4)];
  }
  std::vector<uint64_t> nodes(size_t min) {
    std::vector<uint64_t> v(pick(min, 4));
    for (auto& n : v) n = pick(1, 5);
    return v;
  }
  ShardInfo shard() {
    ShardInfo s;
    s.id = pick(1, 12);
    s.cf = cf();
    Bytes a = key(), b = key();
    if (b < a) std::swap(a, b);
    s.start_key = a;
    s.end_key = (a == b && !a.empty()) ? Bytes{} : b;
    s.replicas = nodes(1);
    if (s.replicas.size() > 1 && coin()) s.learners = {s.replicas.back()};
    if (std::find(s.replicas.begin(), s.replicas.end(), s.replicas.back()) != s.replicas.end() &&
        std::all_of(s.replicas.begin(), s.replicas.end(), [&](uint64_t r) { return r == s.replicas.back(); })) {
      s.learners.clear();
    }
    s.leader_node = s.replicas[0];
    s.status = coin() ? ShardStatus::Normal : static_cast<ShardStatus>(pick(0, 4));
    s.epoch = pick(0, 3);
    return s;
  }
  GraphIndexMeta graph_index() {
    GraphIndexMeta g;
    g.index_name = coin() ? "gi" : "ns\x1f" "db\x1f" "gi";
    g.partitions = static_cast<uint32_t>(pick(0, 40));
    g.distributed = coin();
    if (coin()) g.shared_sub = static_cast<uint32_t>(pick(0, 2));
    if (coin()) g.cf_ids = {static_cast<uint32_t>(pick(1, 3))};
    g.quantizer = coin() ? "pq" : "sq8";
    return g;
  }
  Uuid uuid() { return Uuid{{static_cast<uint8_t>(pick(0, 2))}}; }

  MetadataOp next() {
    switch (pick(0, 32)) {
      case 0: return op::CreateShard{shard()};
      case 1: return op::DeleteShard{pick(1, 12)};
      case 2: return op::UpdateShardLeader{pick(1, 12), pick(0, 5), {}, 0};
      case 3: return op::UpdateShardReplicas{pick(1, 12), nodes(0)};
      case 4: return op::DemoteShardReplicaToLearner{pick(1, 12), pick(1, 5)};
      case 5: return op::PromoteShardLearner{pick(1, 12), pick(1, 5)};
      case 6: return op::UpdateShardStatus{pick(1, 12), static_cast<ShardStatus>(pick(0, 4))};
      case 7: return op::BatchUpdateShardStatus{{{pick(1, 12), ShardStatus::Normal}, {pick(1, 12), ShardStatus::Merging}}};
      case 8: return op::SplitShard{pick(1, 12), key(), pick(1, 12)};
      case 9: return op::MergeShard{pick(1, 12), pick(1, 12), pick(1, 12)};
      case 10: return op::RegisterNode{NodeInfo{pick(1, 5), "d", "r"}};
      case 11: return op::UnregisterNode{pick(1, 5)};
      case 12: return op::CreateNamespace{coin() ? "ns" : "other", uuid(), {}};
      case 13: return op::DropNamespace{coin() ? "ns" : "other"};
      case 14: return op::CreateDatabase{coin() ? "ns" : "default", "db", {}};
      case 15: return op::DropDatabase{coin() ? "ns" : "default", "db"};
      case 16: return op::CreateColumnFamily{cf(), static_cast<uint32_t>(pick(1, 8)), {}, static_cast<uint8_t>(pick(0, 2))};
      case 17: return op::ReserveCfId{cf(), static_cast<uint32_t>(pick(1, 8))};
      case 18: return op::DropColumnFamily{cf()};
      case 19: return op::CreateVectorIndex{VectorIndexMeta{"ns\x1f" "db\x1f" "v", {1}}};
      case 20: return op::UpdateVectorIndex{VectorIndexMeta{"v", {2}}};
      case 21: return op::DropVectorIndex{"v"};
      case 22: return op::CreateGraphIndex{graph_index()};
      case 23: {
        std::optional<GraphIndexMeta> g;
        if (coin()) g = graph_index();
        return op::CreateGraph{cf(), static_cast<uint32_t>(pick(1, 8)), 2, shard(), g};
      }
      case 24: return op::UpdateGraphIndex{graph_index()};
      case 25: return op::DropGraphIndex{"gi"};
      case 26: return op::GrantAgentTeam{AgentTeamGrant{"a", coin() ? "t" : "u", uuid(), 1, Uuid{}, std::nullopt}};
      case 27: return op::RevokeAgentTeam{"a", "t", uuid(), pick(1, 9)};
      case 28: return op::CreateBranch{BranchMeta{pick(0, 6), 0, 0, 0, BranchStatus::Active, "l", ""}};
      case 29: return op::UpdateBranchStatus{pick(0, 6), BranchStatus::Merged};
      case 30: return op::DeleteBranch{pick(0, 6)};
      case 31: return op::RegisterWatch{WatchMeta{pick(0, 6), "a", "k", 1, {}, {}}};
      default: return op::UnregisterWatch{pick(0, 6)};
    }
  }

  std::mt19937_64 rng;
};

bool overlaps(const ShardInfo& a, const ShardInfo& b) {
  auto end_before = [](const Bytes& end, const Bytes& start) { return !end.empty() && !start.empty() && end <= start; };
  return !(end_before(a.end_key, b.start_key) || end_before(b.end_key, a.start_key));
}

void check_properties(const MetadataState& s, const std::string& where) {
  SCOPED_TRACE(where);
  for (auto a = s.shards.begin(); a != s.shards.end(); ++a) {
    for (auto b = std::next(a); b != s.shards.end(); ++b) {
      if (a->second.cf == b->second.cf) {
        ASSERT_FALSE(overlaps(a->second, b->second)) << a->first << " " << b->first;
      }
    }
    const ShardInfo& sh = a->second;
    for (uint64_t l : sh.learners) {
      ASSERT_NE(std::find(sh.replicas.begin(), sh.replicas.end(), l), sh.replicas.end()) << "learner not a replica";
    }
    if (!sh.replicas.empty()) {
      const bool has_voter = std::any_of(sh.replicas.begin(), sh.replicas.end(), [&](uint64_t r) {
        return std::find(sh.learners.begin(), sh.learners.end(), r) == sh.learners.end();
      });
      ASSERT_TRUE(has_voter) << "shard " << sh.id << " has no voter";
    }
    ASSERT_GT(s.next_shard_id, a->first);
  }
  MetadataState rebuilt = s;
  rebuilt.rebuild_shard_range_index();
  ASSERT_EQ(s.shard_range_index, rebuilt.shard_range_index);
  ASSERT_EQ(s.shard_range_index.size(), s.shards.size());

  for (const auto& v : invariants::collect_invariant_violations(s)) {
    ASSERT_NE(v.invariant, invariants::InvariantId::Inv2) << v.detail;
  }
  for (const auto& [name, cf] : s.column_families) ASSERT_GT(s.next_cf_id, cf.cf_id);
  for (const auto& [name, id] : s.reserved_cf_ids) {
    ASSERT_GT(s.next_cf_id, id);
    auto used = s.cf_id_to_name.find(id);
    ASSERT_TRUE(used == s.cf_id_to_name.end() || used->second == name) << "reserved id " << id << " used by another";
    for (const auto& [other, oid] : s.reserved_cf_ids) {
      if (other != name) {
        ASSERT_NE(oid, id) << "id reserved twice";
      }
    }
  }
  for (const auto& [id, b] : s.branches) ASSERT_GT(s.next_branch_id, id);
  for (const auto& [id, w] : s.watches) ASSERT_GT(s.next_watch_id, id);
}

Bytes normalised_bytes(MetadataState s) {
  for (auto& [n, cf] : s.column_families) cf.created_at = 0;
  for (auto& [n, ns] : s.namespaces) ns.created_at = 0;
  for (auto& [n, db] : s.databases) db.created_at = 0;
  return s.serialize();
}

TEST(RegistryProperty, RandomSequencesKeepInvariantsAndReplicasAgree) {
  util::set_log_filter("off");  // thousands of refusal lines otherwise
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    OpGen gen(seed);
    std::vector<MetadataOp> ops;
    for (int i = 0; i < 300; ++i) ops.push_back(gen.next());

    MetadataState a = MetadataState::initial();
    MetadataState b = MetadataState::initial();
    for (size_t i = 0; i < ops.size(); ++i) {
      const uint64_t before = a.registry_epoch;
      a.apply_op(ops[i].clone());
      ASSERT_GT(a.registry_epoch, before);
      check_properties(a, "seed " + std::to_string(seed) + " op " + std::to_string(i) + " " +
                              std::string(ops[i].name()));
      if (HasFatalFailure()) return;
    }
    for (const auto& op : ops) b.apply_op(op.clone());
    ASSERT_EQ(normalised_bytes(a), normalised_bytes(b)) << "seed " << seed;
    ASSERT_EQ(a.shard_range_index, b.shard_range_index);

    // A replica that installs the encoded state routes the same way.
    auto decoded = MetadataState::deserialize(a.serialize());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    decoded->rebuild_shard_range_index();
    ASSERT_TRUE(decoded->encoded_equal(a));
    ASSERT_EQ(decoded->shard_range_index, a.shard_range_index);
  }
}

// ------------------------------------------------------------ router vs brute force

std::optional<ShardInfo> brute_shard_for_key(const MetadataState& s, const std::string& cf, const Bytes& key) {
  for (const auto& [id, sh] : s.shards) {
    if (sh.cf == cf && sh.status == ShardStatus::Normal && key_in_range(key, sh.start_key, sh.end_key)) return sh;
  }
  return std::nullopt;
}

TEST(RegistryProperty, RouterAgreesWithBruteForce) {
  util::set_log_filter("off");
  for (uint64_t seed = 100; seed < 160; ++seed) {
    OpGen gen(seed);
    auto guarded = std::make_shared<GuardedMetadataState>();
    MetadataState& s = guarded->state;
    for (int i = 0; i < 200; ++i) {
      switch (gen.pick(0, 5)) {
        case 0:
        case 1: s.apply_op(op::CreateShard{gen.shard()}); break;
        case 2: s.apply_op(op::SplitShard{gen.pick(1, 12), gen.key(), gen.pick(1, 12)}); break;
        case 3: s.apply_op(op::MergeShard{gen.pick(1, 12), gen.pick(1, 12), gen.pick(1, 12)}); break;
        case 4: s.apply_op(op::UpdateShardStatus{gen.pick(1, 12), static_cast<ShardStatus>(gen.pick(0, 1))}); break;
        default: s.apply_op(op::DeleteShard{gen.pick(1, 12)}); break;
      }
    }
    router::MetadataRouter router(guarded);
    for (int q = 0; q < 200; ++q) {
      const std::string cf = gen.cf();
      const Bytes key = gen.key();
      auto want = brute_shard_for_key(s, cf, key);
      auto got = router.shard_for_key(cf, key);
      ASSERT_EQ(got.has_value(), want.has_value()) << "seed " << seed;
      if (want) {
        ASSERT_EQ(*got, *want);
      }
    }
    for (const std::string cf : {"a", "ab", "b", "zz"}) {
      std::vector<ShardInfo> want;
      for (const auto& [id, sh] : s.shards) {
        if (sh.cf == cf && sh.status == ShardStatus::Normal) want.push_back(sh);
      }
      std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) { return x.start_key < y.start_key; });
      EXPECT_EQ(router.shards_for_cf(cf), want);
      auto first = router.first_shard_for_cf(cf);
      if (want.empty()) {
        EXPECT_FALSE(first.has_value());
      } else {
        auto min = std::min_element(want.begin(), want.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->id, min->id);
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::metadata::state
