// What only the facade does: the proposal it sends, Raft refusals passed on
// unchanged, the awaitable writes, the refusal on the node's own thread, and
// the operations it answers itself.
#include <future>

#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "raft/backed_db/shard_harness.h"
#include "util/runtime.h"

namespace quorvane::raft::backed_db {
namespace {

using db::DbErrorKind;
using engine::batch::IfAbsent;

// Answers every proposal with a fixed result and keeps the payloads.
class ScriptedProposer final : public Proposer {
 public:
  explicit ScriptedProposer(node::ProposalResult answer) : answer(std::move(answer)) {}
  void propose(std::string payload, node::ProposalReply reply) override {
    payloads.push_back(std::move(payload));
    reply(answer);
  }
  node::ProposalResult answer;
  std::vector<std::string> payloads;
};

class RaftBackedDbTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    open();
  }
  std::shared_ptr<RaftBackedDb> scripted(node::ProposalResult answer) {
    proposer = std::make_shared<ScriptedProposer>(std::move(answer));
    return std::make_shared<RaftBackedDb>(db, proposer);
  }
  std::shared_ptr<ScriptedProposer> proposer;
};

TEST_F(RaftBackedDbTest, ProposalIsZeroByteThenTheBatch) {
  auto f = scripted(std::string());
  ASSERT_TRUE(f->put(1, "k", "v"));
  ASSERT_EQ(proposer->payloads.size(), 1u);
  db::WriteBatch expected;
  expected.put(1, "k", "v", 0);
  EXPECT_EQ(proposer->payloads[0], std::string(1, '\0') + expected.encode());
  const std::string bytes("\x00"              // facade prefix
                          "\x01\x00\x00\x00"  // one entry
                          "\x00"              // PUT
                          "\x01\x00\x00\x00"  // cf 1
                          "\x00\x00\x00\x00\x00\x00\x00\x00"  // expire_at
                          "\x01\x00\x00\x00k"  // key
                          "\x01\x00\x00\x00v",  // value
                          28);
  EXPECT_EQ(proposer->payloads[0], bytes);
  ASSERT_TRUE(f->write(db::WriteBatch{}));
  EXPECT_EQ(proposer->payloads.size(), 1u) << "an empty batch is not proposed";
  auto empty = f->conditional_write(db::WriteBatch{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "conditional_write: empty batch");
  EXPECT_EQ(proposer->payloads.size(), 1u);
}

TEST_F(RaftBackedDbTest, RaftRefusalsReachTheCallerUnchanged) {
  const std::string refusal = "not leader, hint: Some(2) (shard=3 term=4 role=Follower leader_id=Some(2))";
  auto f = scripted(std::unexpected(refusal));
  db::WriteBatch batch;
  batch.put(1, "a", "b");
  db::WriteBatch cond;
  cond.cond_put(1, "c", "d", 0, IfAbsent{});
  const std::vector<std::pair<const char*, std::function<db::DbResult<void>()>>> calls = {
      {"put", [&] { return f->put(1, "k", "v"); }},
      {"put_with_ttl", [&] { return f->put_with_ttl(1, "k", "v", 9); }},
      {"del", [&] { return f->del(1, "k"); }},
      {"merge", [&] { return f->merge(2, "k", "v"); }},
      {"write", [&] { return f->write(batch); }},
      {"conditional_write",
       [&]() -> db::DbResult<void> {
         auto r = f->conditional_write(cond);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DbErrorKind::Other);
    EXPECT_EQ(r.error().message, refusal);
  }
  EXPECT_EQ(proposer->payloads.size(), calls.size());
}

// Drops every reply unanswered, as a node that goes away with the proposal.
class DroppingProposer final : public Proposer {
 public:
  void propose(std::string, node::ProposalReply) override {}
};

TEST_F(RaftBackedDbTest, AReplyDroppedUnansweredEndsTheWaitAsClosed) {
  auto f = std::make_shared<RaftBackedDb>(db, std::make_shared<DroppingProposer>());
  auto blocking = f->put(1, "k", "v");
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().message, "raft node closed");
  util::Runtime rt(1, 1);
  db::WriteBatch batch;
  batch.put(1, "k", "v");
  auto awaited = rt.block_on([&] { return f->write_async(std::move(batch)); });
  ASSERT_FALSE(awaited);
  EXPECT_EQ(awaited.error().message, "raft node closed");
}

TEST_F(RaftBackedDbTest, ConditionalWriteAnsweredWithAPlainAck) {
  auto f = scripted(std::string());
  db::WriteBatch cond;
  cond.cond_put(1, "c", "d", 0, IfAbsent{});
  auto r = f->conditional_write(std::move(cond));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbErrorKind::Other);
  EXPECT_EQ(r.error().message, "raft conditional_write: apply returned a plain (non-conditional) ack");
}

TEST_F(RaftBackedDbTest, OperationsTheFacadeAnswersItself) {
  auto f = scripted(std::string());
  EXPECT_EQ(f->inner_handle(), db);
  auto vlog = f->vlog_get(3, std::nullopt, std::string(15, '\xfd'));
  ASSERT_TRUE(vlog);
  EXPECT_EQ(*vlog, std::nullopt);
  auto id = f->create_column_family_with_id(250, "pinned?", nullptr, db::ColumnFamilyType::User);
  ASSERT_TRUE(id);
  EXPECT_EQ(f->column_family_id("pinned?"), *id) << "the id is the one the database chose";
  ASSERT_TRUE(f->close());
  ASSERT_TRUE(db->put(1, "still", "open")) << "close leaves the node's database open";
  EXPECT_TRUE(proposer->payloads.empty());
}

class RaftBackedDbShardTest : public RaftBackedDbTest {
 protected:
  void SetUp() override {
    RaftBackedDbTest::SetUp();
    shard = std::make_unique<testing::OneMemberShard>(db, root + "/raft", 5, std::vector<ColumnFamilyId>{1, 2},
                                                      /*fsync=*/false);
  }
  void TearDown() override {
    shard.reset();
    RaftBackedDbTest::TearDown();
  }
  std::unique_ptr<testing::OneMemberShard> shard;
};

TEST_F(RaftBackedDbShardTest, AwaitableWritesOnARuntimeWorker) {
  util::Runtime rt(2, 1);
  auto facade = shard->facade;
  auto written = rt.block_on([facade]() -> asio::awaitable<db::DbResult<void>> {
    db::WriteBatch b;
    b.put(1, "async", "1");
    b.merge(2, "async-m", "x");
    co_return co_await facade->write_async(std::move(b));
  });
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*db->get(1, "async"), "1");
  auto outcome = rt.block_on([facade]() -> asio::awaitable<db::DbResult<db::ConditionalWriteOutcome>> {
    db::WriteBatch b;
    b.cond_put(1, "async", "2", 0, IfAbsent{});
    co_return co_await facade->conditional_write_async(std::move(b));
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, DbErrorKind::ConditionFailed);
  EXPECT_EQ(outcome.error().prev_value, "1");
  EXPECT_EQ(shard->machine->applied_index(), shard->runner->cells()->applied_index.load());
}

TEST_F(RaftBackedDbShardTest, SynchronousWriteOnTheNodesThreadIsRefused) {
  std::promise<db::DbResult<void>> done;
  asio::post(shard->io, [&] { done.set_value(shard->facade->put(1, "k", "v")); });
  auto r = done.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbErrorKind::Other);
  EXPECT_NE(r.error().message.find("would block the node"), std::string::npos) << r.error().message;
  EXPECT_EQ(*db->get(1, "k"), std::nullopt);
}

TEST_F(RaftBackedDbShardTest, SynchronousWriteOnARuntimeWorkerIsRefused) {
  util::Runtime rt(1, 1);
  auto facade = shard->facade;
  auto r = rt.block_on([facade]() -> asio::awaitable<db::DbResult<void>> { co_return facade->put(1, "k", "v"); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("would block a worker"), std::string::npos) << r.error().message;
  // The same call from the runtime's pool for blocking work waits and succeeds.
  auto pooled = rt.block_on([facade, &rt]() -> asio::awaitable<db::DbResult<void>> {
    co_return co_await rt.blocking().run([facade] { return facade->put(1, "k", "v"); });
  });
  EXPECT_TRUE(pooled) << pooled.error().to_string();
  EXPECT_EQ(*db->get(1, "k"), "v");
}

// An entry whose apply fails is applied again by the node after a back-off;
// the proposer keeps waiting and never sees the apply's failure text.
TEST_F(RaftBackedDbShardTest, FailedApplyIsRetriedUntilItSucceeds) {
  std::atomic<int> heals{0};
  shard->machine->set_apply_heal_hook([&](const std::vector<ColumnFamilyId>&) {
    if (heals.fetch_add(1) == 0) return false;  // the first attempt fails
    return db->create_column_family_with_id(9, "late", nullptr, db::ColumnFamilyType::User).has_value();
  });
  db::WriteBatch b;
  b.put(9, "k", "late-value");
  auto answer = shard->runner->propose(proposal_payload(b)).get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(sm::decode_apply_output(*answer).kind, sm::ApplyResult::Kind::Applied);
  EXPECT_EQ(heals.load(), 2);
  EXPECT_EQ(*db->get(9, "k"), "late-value");
}

TEST_F(RaftBackedDbShardTest, StoppedNodeAnswersClosed) {
  auto facade = shard->facade;
  ASSERT_TRUE(facade->put(1, "before", "stop"));
  shard->stop();
  auto r = facade->put(1, "after", "stop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "raft node closed");
  EXPECT_EQ(*db->get(1, "before"), "stop");
}

TEST_F(RaftBackedDbShardTest, ManyWritersEachSeeTheirOwnWrite) {
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string key = "w" + std::to_string(t) + "-" + std::to_string(i);
        if (!shard->facade->put(1, key, key) || shard->facade->get(1, key) != key) ++failures;
        if (!shard->facade->merge(2, "count", "+")) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db->get(2, "count")->value_or("").size(), 200u) << "every merge applied exactly once";
}

}  // namespace
}  // namespace quorvane::raft::backed_db
