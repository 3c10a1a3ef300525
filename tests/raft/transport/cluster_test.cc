// Three Raft nodes in one process over loopback gRPC: elections,
// replication, a follower restarted from its log, snapshot catch-up in both
// forms (with the unary fallback), leadership transfer, and the internal
// token on every node-to-node call.
#include <gtest/gtest.h>

#include "loopback_cluster.h"
#include "proto/raft.pb.h"
#include "auth/jwt.h"

namespace quorvane::raft::transport::testing {
namespace {

using namespace std::chrono_literals;

class ClusterTest : public ::testing::Test {
 protected:
  std::filesystem::path root;
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           fmt::format("qv-raft-cluster-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  ClusterOptions options() {
    ClusterOptions o;
    o.root = root;
    // Every call must carry a valid token: the cluster only works when the
    // transport attaches one to each of them.
    o.keys = network::grpc::InternalTokenKeys{"cluster-test-secret", std::chrono::seconds(120)};
    return o;
  }

  static void write(LoopbackCluster& c, int from, int to, const std::string& prefix = "k") {
    for (int i = from; i < to; ++i) {
      auto r = c.propose(fmt::format("{}{}=v{}", prefix, i, i));
      ASSERT_TRUE(r.has_value()) << r.error();
    }
  }
};

TEST_F(ClusterTest, ElectsOneLeaderAndReplicatesEveryProposalToEveryNode) {
  LoopbackCluster c(options());
  c.start_all();
  auto leader = c.wait_for_leader();
  ASSERT_TRUE(leader.has_value());
  write(c, 0, 40);
  ASSERT_TRUE(c.wait_for([&] { return c.converged(); }, 10s));
  auto state = c.at(*leader).sm->state();
  EXPECT_EQ(state.size(), 40u);
  EXPECT_EQ(state.at("k39"), "v39");
  for (uint64_t id = 1; id <= 3; ++id) {
    if (id == *leader) continue;
    // Followers learned the leader through the appends they accepted.
    EXPECT_EQ(c.at(id).group->cells()->leader_hint(), leader);
    EXPECT_EQ(c.at(id).messenger->traffic(*leader).failed_calls, 0u);
  }
}

TEST_F(ClusterTest, KilledFollowerRestartsFromItsLogAndCatchesUp) {
  LoopbackCluster c(options());
  c.start_all();
  auto leader = c.wait_for_leader();
  ASSERT_TRUE(leader.has_value());
  write(c, 0, 10);
  ASSERT_TRUE(c.wait_for([&] { return c.converged(); }, 10s));
  uint64_t follower = *leader == 1 ? 2 : 1;
  c.kill(follower);
  write(c, 10, 30);  // committed by the two remaining nodes
  EXPECT_EQ(c.at(follower).sm->state().size(), 10u);
  c.restart(follower, /*wipe=*/false);
  ASSERT_TRUE(c.wait_for([&] { return c.converged(); }, 10s));
  EXPECT_EQ(c.at(follower).sm->state().size(), 30u);
  EXPECT_EQ(c.at(follower).group->installs(), 0u) << "caught up from the log, not by a snapshot";
}

TEST_F(ClusterTest, LeaderKilledANewOneIsElectedAndKeepsTheCommittedWrites) {
  LoopbackCluster c(options());
  c.start_all();
  auto first = c.wait_for_leader();
  ASSERT_TRUE(first.has_value());
  write(c, 0, 10);
  c.kill(*first);
  auto second = c.wait_for_leader();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  write(c, 10, 15);
  EXPECT_EQ(c.at(*second).sm->state().size(), 15u);
}

struct SnapshotCase {
  const char* name;
  bool frames;
  bool peer_without_stream;
  std::optional<uint64_t> chunk_bytes;
};

class SnapshotCatchUp : public ClusterTest, public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(SnapshotCatchUp, FollowerThatLostItsDiskCatchesUpBySnapshot) {
  const SnapshotCase& sc = GetParam();
  auto o = options();
  o.chunk_bytes = sc.chunk_bytes;
  LoopbackCluster c(o);
  c.start_all();
  auto leader = c.wait_for_leader();
  ASSERT_TRUE(leader.has_value());
  uint64_t follower = *leader == 3 ? 2 : 3;
  write(c, 0, 20);
  c.kill(follower);
  write(c, 20, 60);
  // The leader counts everything it applied as compacted: the follower can
  // only come back through a snapshot.
  for (uint64_t id = 1; id <= 3; ++id) {
    if (c.at(id).up) {
      c.at(id).snapshots->frames = sc.frames;
      c.at(id).snapshots->floor_index = c.at(id).sm->applied_index();
    }
  }
  c.at(follower).without_stream = sc.peer_without_stream;
  c.restart(follower, /*wipe=*/true);
  // The state arrives with the install; the group counts it once the node
  // has been rebuilt at the snapshot point.
  ASSERT_TRUE(c.wait_for([&] { return c.converged() && c.at(follower).group->installs() >= 1; }, 15s));
  EXPECT_EQ(c.at(follower).group->installs(), 1u);
  EXPECT_EQ(c.at(follower).sm->spool_installs.load(), sc.frames ? 1 : 0);
  // The leader counts the transfer once the follower's answer is back.
  EXPECT_TRUE(c.wait_for([&] { return c.at(*leader).messenger->traffic(follower).snapshots_succeeded == 1; }, 5s));
  // Writes after the snapshot reach the follower through the log again.
  write(c, 60, 65);
  ASSERT_TRUE(c.wait_for([&] { return c.converged(); }, 10s));
  EXPECT_EQ(c.at(follower).sm->state().size(), 65u);
  // Spool files are gone once installed.
  auto spool = root / fmt::format("node{}", follower) / "snapshot-spool";
  if (std::filesystem::exists(spool)) {
    EXPECT_TRUE(std::filesystem::is_empty(spool));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SnapshotCatchUp,
    ::testing::Values(SnapshotCase{"UnaryImage", false, false, std::nullopt},
                      SnapshotCase{"ImageStream", false, false, uint64_t{64}},
                      SnapshotCase{"ImageStreamFallsBackToUnary", false, true, uint64_t{64}},
                      SnapshotCase{"FramedStream", true, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClusterTest, LeadershipTransferWithTimeoutNow) {
  LoopbackCluster c(options());
  c.start_all();
  auto leader = c.wait_for_leader();
  ASSERT_TRUE(leader.has_value());
  write(c, 0, 5);
  uint64_t target = *leader == 1 ? 2 : 1;
  // The target must be caught up before the leader hands over.
  ASSERT_TRUE(c.wait_for([&] { return c.converged(); }, 10s));
  std::expected<void, std::string> asked = std::unexpected(std::string("not asked"));
  ASSERT_TRUE(c.wait_for(
      [&] {
        asked = c.at(*leader).group->runner()->transfer_leadership(target).get();
        return asked.has_value();
      },
      5s))
      << asked.error();
  auto now = c.wait_for([&]() -> std::optional<uint64_t> {
    auto l = c.leader();
    return l == target ? l : std::nullopt;
  }, 5s);
  EXPECT_EQ(now, target);
  write(c, 5, 8);
  EXPECT_EQ(c.at(target).sm->state().size(), 8u);
}

TEST_F(ClusterTest, ReceiverRefusesWrongGroupWrongTermNonMembersAndMissingTokens) {
  LoopbackCluster c(options());
  c.start_all();
  auto leader = c.wait_for_leader();
  ASSERT_TRUE(leader.has_value());
  write(c, 0, 3);
  uint64_t follower = *leader == 1 ? 2 : 1;
  uint64_t term = c.at(follower).group->cells()->current_term.load();
  ASSERT_GT(term, 0u);
  network::grpc::GrpcClient client(c.at(follower).address, network::grpc::cluster_message_limits());
  auto token = auth::mint_system_internal_token(*options().keys, auth::Permission::Put,
                                   static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                             std::chrono::system_clock::now().time_since_epoch())
                                                             .count()));
  ASSERT_TRUE(token.has_value());
  auto append = [&](uint64_t shard, uint64_t from, uint64_t t, bool with_token) {
    v1::AppendEntriesRequest req;
    req.set_shard_id(shard);
    req.set_leader_id(from);
    req.set_term(t);
    return c.rt().block_on([&]() -> asio::awaitable<network::grpc::CallResult<v1::AppendEntriesResponse>> {
      ::grpc::ClientContext ctx;
      if (with_token) ctx.AddMetadata(network::grpc::kInternalTokenHeader, *token);
      co_return co_await client.unary<v1::AppendEntriesRequest, v1::AppendEntriesResponse>(
          "/quorvane.v1.RaftService/AppendEntries", req, ctx);
    });
  };
  auto wrong_group = append(99, *leader, term, true);
  ASSERT_FALSE(wrong_group.has_value());
  EXPECT_EQ(wrong_group.error().error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(wrong_group.error().error_message(), "shard 99 not hosted on this node");
  auto stranger = append(7, 42, term + 5, true);
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(stranger.error().error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  auto no_token = append(7, *leader, term + 5, false);
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().error_code(), ::grpc::StatusCode::UNAUTHENTICATED);
  // A stale term is the node's own refusal: a successful answer that carries
  // the newer term and accepts nothing.
  auto stale = append(7, *leader, term - 1, true);
  ASSERT_TRUE(stale.has_value()) << stale.error().error_message();
  EXPECT_FALSE(stale->success());
  EXPECT_EQ(stale->term(), term);
  v1::InstallSnapshotRequest install;
  install.set_shard_id(7);
  install.set_leader_id(*leader);
  install.set_term(term - 1);
  install.set_last_included_index(1000);
  install.set_last_included_term(term - 1);
  auto old = c.rt().block_on([&]() -> asio::awaitable<network::grpc::CallResult<v1::InstallSnapshotResponse>> {
    ::grpc::ClientContext ctx;
    ctx.AddMetadata(network::grpc::kInternalTokenHeader, *token);
    co_return co_await client.unary<v1::InstallSnapshotRequest, v1::InstallSnapshotResponse>(
        "/quorvane.v1.RaftService/InstallSnapshot", install, ctx);
  });
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(old->installed());
  EXPECT_EQ(old->term(), term);
  EXPECT_EQ(c.at(follower).group->installs(), 0u);
  // The group was not disturbed by any of these.
  write(c, 3, 5);
  EXPECT_EQ(c.leader(), leader);
}

TEST_F(ClusterTest, PartitionedLeaderIsReplacedAndHealsAfterwards) {
  LoopbackCluster c(options());
  c.start_all();
  auto old = c.wait_for_leader();
  ASSERT_TRUE(old.has_value());
  write(c, 0, 5);
  std::atomic<uint64_t> isolated{*old};
  c.set_link_filter([&](uint64_t from, uint64_t to) { return from != isolated && to != isolated; });
  auto fresh = c.wait_for([&]() -> std::optional<uint64_t> {
    for (uint64_t id = 1; id <= 3; ++id) {
      if (id != *old && c.at(id).group->cells()->is_leader.load()) return id;
    }
    return std::nullopt;
  }, 10s);
  ASSERT_TRUE(fresh.has_value());
  auto r = c.at(*fresh).group->runner()->propose("p=1").get();
  ASSERT_TRUE(r.has_value()) << r.error();
  isolated = 0;
  ASSERT_TRUE(c.wait_for([&] { return c.converged(); }, 10s));
  EXPECT_EQ(c.at(*old).sm->state().at("p"), "1");
}

}  // namespace
}  // namespace quorvane::raft::transport::testing
