#include <gtest/gtest.h>

#include "metadata/manager/manager_test_util.h"
#include "util/runtime.h"

namespace quorvane::metadata::manager {
namespace {

using state::MetadataOp;
using state::MetadataState;
using test::CommittingRaft;
using test::ScopedEnv;
using test::VirtualClock;

state::ShardInfo shard(uint64_t id, std::vector<uint64_t> replicas,
                       state::ShardStatus status = state::ShardStatus::Normal, std::string start = "") {
  state::ShardInfo s;
  s.id = id;
  s.cf = "cf_user";
  s.start_key = state::Bytes(start.begin(), start.end());
  s.replicas = std::move(replicas);
  s.status = status;
  return s;
}

struct Fixture {
  Fixture() {
    registry->state = MetadataState::initial();
    raft = std::make_shared<CommittingRaft>(registry);
    manager.emplace(raft, registry, sm::EventSender(sm::kEventChannelCapacity), clock);
  }
  void add_nodes(std::initializer_list<uint64_t> ids) {
    std::unique_lock lock(registry->lock);
    for (uint64_t id : ids) registry->state.apply_op(state::op::RegisterNode{{id, "d", "r"}});
  }
  void add_shards(std::vector<state::ShardInfo> shards) {
    std::unique_lock lock(registry->lock);
    for (auto& s : shards) registry->state.shards[s.id] = s;
  }
  std::vector<uint64_t> replicas_of(uint64_t id) {
    std::shared_lock lock(registry->lock);
    return registry->state.shards.at(id).replicas;
  }
  std::expected<void, std::string> propose(MetadataOp op) {
    return rt.block_on([&]() { return manager->propose_op(op); });
  }
  std::string run_topup() {
    ::testing::internal::CaptureStderr();
    rt.block_on([&]() { return manager->replica_topup_loop(); });
    return ::testing::internal::GetCapturedStderr();
  }

  util::Runtime rt{1, 1};
  state::SharedMetadataState registry = std::make_shared<state::GuardedMetadataState>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<CommittingRaft> raft;
  std::optional<MetadataManager> manager;
};

// ------------------------------------------------------------- proposals

TEST(MetadataManagerPropose, LeadershipGuardRefusesOnlyProvablyDeadTargets) {
  ScopedEnv ttl("QUORVANE_NODE_LIVENESS_TTL_SECS", nullptr);
  Fixture f;
  const MetadataOp to_node_4 = state::op::UpdateShardLeader{7, 4, state::LeaderUpdateOrigin::Observation, 0};
  // Never heard from: not provably dead.
  EXPECT_TRUE(f.propose(to_node_4).has_value());
  EXPECT_EQ(f.raft->proposals.size(), 1u);

  f.manager->record_heartbeat(4);
  f.clock->advance(std::chrono::seconds(179));
  EXPECT_TRUE(f.propose(to_node_4).has_value());
  f.clock->advance(std::chrono::seconds(1));  // exactly the limit: still live
  EXPECT_FALSE(f.manager->is_node_provably_dead(4));
  f.clock->advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(f.manager->is_node_provably_dead(4));
  f.clock->advance(std::chrono::seconds(1));
  auto refused = f.propose(to_node_4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "refusing to point shard 7 leadership at node 4: no heartbeat for over 180s — node is provably dead");
  EXPECT_EQ(f.raft->proposals.size(), 2u) << "nothing proposed";

  // Other operations are never guarded.
  const MetadataOp status = state::op::UpdateShardStatus{7, state::ShardStatus::Splitting};
  const MetadataOp replicas = state::op::UpdateShardReplicas{7, {4}};
  EXPECT_TRUE(f.propose(status).has_value());
  EXPECT_TRUE(f.propose(replicas).has_value());
  EXPECT_EQ(f.raft->ops().back(), replicas);

  // The limit is read at every call; 0 and junk give 180.
  {
    ScopedEnv longer("QUORVANE_NODE_LIVENESS_TTL_SECS", "1000");
    EXPECT_TRUE(f.propose(to_node_4).has_value());
  }
  for (const char* v : {"0", "abc", " 5"}) {
    ScopedEnv odd("QUORVANE_NODE_LIVENESS_TTL_SECS", v);
    auto r = f.propose(to_node_4);
    ASSERT_FALSE(r.has_value()) << v;
    EXPECT_NE(r.error().find("over 180s"), std::string::npos) << r.error();
  }
  {
    ScopedEnv huge("QUORVANE_NODE_LIVENESS_TTL_SECS", "18446744073709551615");
    EXPECT_FALSE(f.manager->is_node_provably_dead(4)) << "a huge limit saturates, it does not wrap";
  }
  // A fresh heartbeat revives the node.
  f.manager->record_heartbeat(4);
  EXPECT_TRUE(f.propose(to_node_4).has_value());
}

TEST(MetadataManagerPropose, RaftErrorTextIsReturnedUnchangedAndJsonIsProposed) {
  Fixture f;
  f.raft->refuse = {1};
  const MetadataOp op = state::op::RegisterNode{{3, "a:1", "b:2"}};
  auto r = f.propose(op);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), f.raft->refusal);
  ASSERT_EQ(f.raft->proposals.size(), 1u);
  EXPECT_EQ(f.raft->proposals[0], json::serialize_op(op));
}

TEST(MetadataManagerPropose, DroppedReplyMeansTheNodeIsGone) {
  struct Dropping final : MetadataRaftHandle {
    void propose(std::string, raft::node::ProposalReply) override {}  // the reply is dropped
  };
  util::Runtime rt(1, 1);
  state::SharedMetadataState registry = std::make_shared<state::GuardedMetadataState>();
  MetadataManager m(std::make_shared<Dropping>(), registry, sm::EventSender(sm::kEventChannelCapacity));
  auto r = rt.block_on([&]() { return m.propose_op(MetadataOp(state::op::DeleteShard{1})); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "raft node closed");
}

// ------------------------------------------------------------------ reads

TEST(MetadataManagerReads, CreationOpsInGroupOrder) {
  MetadataState empty;
  EXPECT_TRUE(creation_ops(empty).empty());

  MetadataState s;
  s.nodes[1] = state::NodeInfo{1, "d", "r"};
  s.column_families["c"] = state::CfMetadata{"c", 300, {}, 55, state::kCfTypeGraph, "ns", "db"};
  s.shards[2] = shard(2, {1});
  auto ops = creation_ops(s);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0], MetadataOp(state::op::RegisterNode{s.nodes[1]}));
  EXPECT_EQ(ops[1], MetadataOp(state::op::CreateColumnFamily{"c", 300, {}, state::kCfTypeGraph}));
  EXPECT_EQ(ops[2], MetadataOp(state::op::CreateShard{s.shards[2]}));

  state::AgentTeamGrant g1, g2;
  g1.agent_id = "a";
  g1.team_id = "t1";
  g2.agent_id = "a";
  g2.team_id = "t2";
  s.agent_team_grants[{state::Uuid{}, "a"}] = {g1, g2};
  s.branches[5].id = 5;
  s.watches[6].watch_id = 6;
  s.vector_indexes["v"].index_name = "v";
  s.graph_indexes["g"].index_name = "g";
  ops = creation_ops(s);
  std::vector<std::string> names;
  for (const auto& op : ops) names.emplace_back(op.name());
  EXPECT_EQ(names, (std::vector<std::string>{"RegisterNode", "CreateColumnFamily", "CreateShard", "CreateVectorIndex",
                                             "CreateGraphIndex", "GrantAgentTeam", "GrantAgentTeam", "CreateBranch",
                                             "RegisterWatch"}));
}

TEST(MetadataManagerReads, CopiesAndEpochUnderOneLock) {
  Fixture f;
  f.add_nodes({1});
  f.add_shards({shard(4, {1})});
  EXPECT_EQ(f.manager->list_shards().size(), 1u);
  EXPECT_EQ(f.manager->list_column_families().size(), 2u);  // the initial families
  auto [ops, epoch] = f.manager->snapshot_ops();
  EXPECT_EQ(epoch, f.manager->registry_epoch());
  EXPECT_EQ(epoch, 1u);
  EXPECT_EQ(ops.size(), 4u);
  // A copy of the manager shares everything.
  MetadataManager copy = *f.manager;
  f.manager->record_heartbeat(1);
  f.clock->advance(std::chrono::seconds(500));
  EXPECT_TRUE(copy.is_node_provably_dead(1));
}

// -------------------------------------------------------- replica top-up

TEST(ReplicaTopup, ReplicationFactorSetting) {
  struct Case {
    const char* value;
    uint64_t limit, expected;
  } cases[] = {
      {nullptr, 4, 4}, {"1", 4, 1}, {"3", 4, 3}, {"+2", 4, 2}, {"4", 4, 4}, {"5", 4, 4}, {"0", 4, 4},
      {"abc", 4, 4},   {" 2", 4, 4}, {"2 ", 4, 4}, {"", 4, 4},  {"99999999999999999999", 4, 4}, {"1", 0, 0},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QUORVANE_REPLICATION_FACTOR", c.value);
    EXPECT_EQ(replication_factor(c.limit), c.expected) << (c.value ? c.value : "unset");
  }
}

TEST(ReplicaTopup, AdditionsAreTheLowestLiveNonReplicas) {
  EXPECT_EQ(topup_additions(shard(1, {3}), {1, 2, 3, 4}, 3), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(topup_additions(shard(1, {}), {2, 5}, 3), (std::vector<uint64_t>{2, 5}));
  EXPECT_EQ(topup_additions(shard(1, {2, 5}), {2, 5}, 3), std::nullopt);
  EXPECT_EQ(topup_additions(shard(1, {1, 2, 3}), {1, 2, 3, 4}, 3), std::nullopt);
}

TEST(ReplicaTopup, WidensFewestReplicasFirstAndPausesBetween) {
  ScopedEnv rf("QUORVANE_REPLICATION_FACTOR", nullptr);
  ScopedEnv pause("QUORVANE_REPLICA_TOPUP_INTERVAL_MS", "250");
  Fixture f;
  f.add_nodes({1, 2, 3, 4});
  // Shard 10 has two replicas, shard 11 one; shard 12 is Splitting.
  f.add_shards({shard(10, {1, 2}, state::ShardStatus::Normal, ""), shard(11, {3}, state::ShardStatus::Normal, "m"),
                shard(12, {}, state::ShardStatus::Splitting, "t")});
  const std::string log = f.run_topup();
  auto ops = f.raft->ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0], MetadataOp(state::op::UpdateShardReplicas{11, {3, 1, 2, 4}}));
  EXPECT_EQ(ops[1], MetadataOp(state::op::UpdateShardReplicas{10, {1, 2, 3, 4}}));
  EXPECT_TRUE(f.replicas_of(12).empty()) << "a Splitting shard is never widened";
  EXPECT_EQ(f.clock->pauses_taken(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250),
                                                                             std::chrono::milliseconds(250)}));
  EXPECT_NE(log.find("[MetadataManager] shard 11 (cf=cf_user) is under-replicated: [3] -> [3, 1, 2, 4] (target 4). "
                     "Each added replica counts toward quorum while it catches up via snapshot."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[MetadataManager] replica top-up complete: 2 under-replicated shard(s) widened to the target "
                     "of 4 replica(s)"),
            std::string::npos)
      << log;
  EXPECT_FALSE(f.manager->replica_topup_running());
}

TEST(ReplicaTopup, TargetAndLiveness) {
  ScopedEnv ttl("QUORVANE_NODE_LIVENESS_TTL_SECS", nullptr);
  {
    // Factor 3 over four nodes: [3] becomes [3, 1, 2].
    ScopedEnv rf("QUORVANE_REPLICATION_FACTOR", "3");
    Fixture f;
    f.add_nodes({1, 2, 3, 4});
    f.add_shards({shard(1, {3})});
    f.run_topup();
    EXPECT_EQ(f.replicas_of(1), (std::vector<uint64_t>{3, 1, 2}));
  }
  {
    // Factor 1: only shards without any replica are widened.
    ScopedEnv rf("QUORVANE_REPLICATION_FACTOR", "1");
    Fixture f;
    f.add_nodes({1, 2});
    f.add_shards({shard(1, {2}), shard(2, {}, state::ShardStatus::Normal, "m")});
    f.run_topup();
    EXPECT_EQ(f.replicas_of(1), (std::vector<uint64_t>{2}));
    EXPECT_EQ(f.replicas_of(2), (std::vector<uint64_t>{1}));
  }
  {
    // A dead node raises the target but is never added; a live one whose
    // heartbeat is recent is; with no heartbeats at all every node is live.
    ScopedEnv rf("QUORVANE_REPLICATION_FACTOR", nullptr);
    Fixture f;
    f.add_nodes({1, 2, 3});
    f.add_shards({shard(1, {3})});
    f.manager->record_heartbeat(1);
    f.manager->record_heartbeat(3);
    f.clock->advance(std::chrono::seconds(100));
    f.manager->record_heartbeat(2);
    f.manager->record_heartbeat(3);
    f.clock->advance(std::chrono::seconds(100));  // node 1: 200 s old
    EXPECT_EQ(f.manager->live_node_ids(), (std::vector<uint64_t>{2, 3}));
    const std::string log = f.run_topup();
    EXPECT_EQ(f.replicas_of(1), (std::vector<uint64_t>{3, 2}));
    EXPECT_NE(log.find("to the target of 3 replica(s)"), std::string::npos) << log;
  }
}

TEST(ReplicaTopup, NothingToDoEndsWithoutALogLine) {
  Fixture f;
  f.add_nodes({1});
  f.add_shards({shard(1, {1})});
  const std::string log = f.run_topup();
  EXPECT_EQ(log.find("[MetadataManager]"), std::string::npos) << log;
  EXPECT_TRUE(f.raft->proposals.empty());
  EXPECT_TRUE(f.clock->pauses_taken().empty()) << "no pause before the first pass";
}

TEST(ReplicaTopup, ProposalErrorStopsAndKeepsEarlierWidenings) {
  ScopedEnv rf("QUORVANE_REPLICATION_FACTOR", "2");
  Fixture f;
  f.add_nodes({1, 2});
  f.add_shards({shard(1, {1}), shard(2, {1}, state::ShardStatus::Normal, "h"),
                shard(3, {1}, state::ShardStatus::Normal, "p")});
  f.raft->refuse = {3};
  f.raft->refusal = "raft node closed";
  const std::string log = f.run_topup();
  EXPECT_EQ(f.replicas_of(1), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(f.replicas_of(2), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(f.replicas_of(3), (std::vector<uint64_t>{1}));
  EXPECT_NE(log.find("[MetadataManager] replica top-up stopped early: proposing top-up for shard 3: raft node closed"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("top-up complete"), std::string::npos) << log;
  EXPECT_FALSE(f.manager->replica_topup_running());
}

TEST(ReplicaTopup, EnsureStartsOneTaskAndHonoursTheSwitch) {
  Fixture f;
  f.add_nodes({1, 2});
  f.add_shards({shard(1, {1})});
  {
    ScopedEnv off("QUORVANE_REPLICA_TOPUP", "off");
    EXPECT_FALSE(f.manager->ensure_replica_topup(f.rt.executor()));
  }
  // A proposal that is never answered keeps the task running.
  struct Holding final : MetadataRaftHandle {
    void propose(std::string, raft::node::ProposalReply reply) override {
      std::lock_guard lock(mu);
      held.push_back(std::move(reply));
    }
    void release() {
      std::vector<raft::node::ProposalReply> r;
      {
        std::lock_guard lock(mu);
        r.swap(held);
      }
      for (auto& reply : r) reply(std::unexpected(std::string("stop")));
    }
    std::mutex mu;
    std::vector<raft::node::ProposalReply> held;
  };
  auto holding = std::make_shared<Holding>();
  MetadataManager m(holding, f.registry, sm::EventSender(sm::kEventChannelCapacity), f.clock);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(m.ensure_replica_topup(f.rt.executor()));
  EXPECT_TRUE(m.replica_topup_running());
  EXPECT_FALSE(m.ensure_replica_topup(f.rt.executor())) << "one task at a time";
  for (int i = 0; i < 2000 && [&] { std::lock_guard l(holding->mu); return holding->held.empty(); }(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  holding->release();
  for (int i = 0; i < 2000 && m.replica_topup_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(m.replica_topup_running()) << "the ended task clears the flag";
}

}  // namespace
}  // namespace quorvane::metadata::manager
