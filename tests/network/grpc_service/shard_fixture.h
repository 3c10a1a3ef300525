// A database with a one-member Raft group over it, and shard handles for
// both write paths: through the group (proposals counted, the n-th one
// optionally refused) and straight into the database.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/db_test_util.h"
#include "network/grpc_service/shard_write.h"
#include "raft/backed_db/shard_harness.h"
#include "util/runtime.h"

namespace quorvane::network::grpc_service::testing {

class CountingProposer final : public raft::backed_db::Proposer {
 public:
  explicit CountingProposer(std::shared_ptr<raft::backed_db::Proposer> inner) : inner(std::move(inner)) {}
  void propose(std::string payload, raft::node::ProposalReply reply) override {
    const int n = ++count;
    {
      std::lock_guard lock(mutex);
      payloads.push_back(payload);
    }
    if (refuse_at && n == *refuse_at) {
      reply(std::unexpected(refusal));
      return;
    }
    inner->propose(std::move(payload), std::move(reply));
  }
  std::shared_ptr<raft::backed_db::Proposer> inner;
  std::atomic<int> count{0};
  std::optional<int> refuse_at;
  std::string refusal = "not leader, hint: Some(2) (shard=5 term=1 role=Follower leader_id=Some(2))";
  std::mutex mutex;
  std::vector<std::string> payloads;
};

class ShardFixture : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    configure();
    open();
    group = std::make_unique<raft::testing::OneMemberShard>(db, root + "/raft", 5, group_cfs, /*fsync=*/false);
    proposer = std::make_shared<CountingProposer>(
        std::make_shared<raft::backed_db::RunnerProposer>(group->runner, group->io));
    replicated = ShardHandle{5, db, std::make_shared<raft::backed_db::RaftBackedDb>(db, proposer), &rt.blocking()};
    local = ShardHandle{5, db, nullptr, &rt.blocking()};
  }
  void TearDown() override {
    // The runner's proposer must go before the group's context does.
    replicated = {};
    proposer.reset();
    group.reset();
    DbFixture::TearDown();
  }
  // Changes the options before the database opens.
  virtual void configure() {}
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  util::Runtime rt{2, 2};
  std::vector<ColumnFamilyId> group_cfs{1, 2};
  std::unique_ptr<raft::testing::OneMemberShard> group;
  std::shared_ptr<CountingProposer> proposer;
  ShardHandle replicated;
  ShardHandle local;
};

}  // namespace quorvane::network::grpc_service::testing
