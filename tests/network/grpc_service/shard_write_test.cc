// The write entry points on both paths: through a one-member Raft group and
// straight into a shard's database.
#include "network/grpc_service/shard_write.h"

#include <gtest/gtest.h>

#include "network/grpc_service/shard_fixture.h"

namespace quorvane::network::grpc_service {
namespace {

using engine::batch::IfAbsent;
using testing::ShardFixture;

class ShardWriteTest : public ShardFixture {};

TEST_F(ShardWriteTest, OneEntryWritesTravelThroughTheGroup) {
  ASSERT_TRUE(run(write_put(replicated, 1, "k", "v")));
  ASSERT_TRUE(run(write_merge(replicated, 2, "m", "a")));
  ASSERT_TRUE(run(write_merge(replicated, 2, "m", "b")));
  ASSERT_TRUE(run(write_put(replicated, 1, "gone", "x")));
  ASSERT_TRUE(run(write_delete(replicated, 1, "gone")));
  EXPECT_EQ(proposer->count.load(), 5);
  EXPECT_EQ(get(1, "k"), "v");
  EXPECT_EQ(get(2, "m"), "ab");
  EXPECT_EQ(get(1, "gone"), std::nullopt);
  EXPECT_EQ(group->machine->applied_index(), group->runner->cells()->applied_index.load());
}

// Proposal payloads, byte by byte: tag 0x00, entry count, then the entry in
// proposal form (PUT 0, DELETE 1, MERGE 2).
TEST_F(ShardWriteTest, ProposalPayloadFixtures) {
  ASSERT_TRUE(run(write_put(replicated, 1, "key", "value")));
  ASSERT_TRUE(run(write_merge(replicated, 2, "mk", "op")));
  ASSERT_TRUE(run(write_delete(replicated, 1, "key")));
  ASSERT_EQ(proposer->payloads.size(), 3u);
  const std::string put("\x00"                                // write-batch command
                        "\x01\x00\x00\x00"                    // one entry
                        "\x00"                                // PUT
                        "\x01\x00\x00\x00"                    // cf 1
                        "\x00\x00\x00\x00\x00\x00\x00\x00"    // no expiry
                        "\x03\x00\x00\x00key"
                        "\x05\x00\x00\x00value",
                        26 + 3 + 5);
  EXPECT_EQ(proposer->payloads[0], put);
  const std::string merge("\x00\x01\x00\x00\x00"
                          "\x02"
                          "\x02\x00\x00\x00"
                          "\x00\x00\x00\x00\x00\x00\x00\x00"
                          "\x02\x00\x00\x00mk"
                          "\x02\x00\x00\x00op",
                          26 + 2 + 2);
  EXPECT_EQ(proposer->payloads[1], merge);
  const std::string del("\x00\x01\x00\x00\x00"
                        "\x01"
                        "\x01\x00\x00\x00"
                        "\x03\x00\x00\x00key"
                        "\x00\x00\x00\x00",  // a delete carries an empty value length
                        18 + 3);
  EXPECT_EQ(proposer->payloads[2], del);
}

TEST_F(ShardWriteTest, RefusalTextReachesTheCallerAsOther) {
  proposer->refuse_at = 1;
  auto r = run(write_put(replicated, 1, "k", "v"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, db::DbErrorKind::Other);
  EXPECT_EQ(r.error().message, proposer->refusal);
  EXPECT_EQ(get(1, "k"), std::nullopt);
}

// A batch the apply could never write (unknown family, a merge on a family
// without an operator) is refused before it is proposed, so it never sits in
// the log of the group.
TEST_F(ShardWriteTest, PoisonBatchIsRefusedBeforeProposing) {
  WriteBatch unknown;
  unknown.put(1, "ok", "1");
  unknown.put(77, "poison", "2");
  auto r = run(submit_write_batch(replicated, std::move(unknown)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, db::DbErrorKind::InvalidArgument) << r.error().to_string();
  EXPECT_EQ(proposer->count.load(), 0);
  EXPECT_EQ(get(1, "ok"), std::nullopt);
  // The group keeps serving.
  ASSERT_TRUE(run(write_put(replicated, 1, "after", "1")));
  EXPECT_EQ(get(1, "after"), "1");
}

TEST_F(ShardWriteTest, LocalPathRefusesRegistryWideIdsBeforeWriting) {
  WriteBatch batch;
  batch.put(1, "a", "1");
  batch.global_cf_ids = true;
  auto r = run(submit_write_batch(local, std::move(batch)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, db::DbErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message,
            "metadata-global CF ids on a non-replicated write path \xE2\x80\x94 no translator here");
  EXPECT_EQ(get(1, "a"), std::nullopt);
  ASSERT_TRUE(run(write_put(local, 1, "a", "2")));
  EXPECT_EQ(get(1, "a"), "2");
  EXPECT_EQ(proposer->count.load(), 0);
}

TEST_F(ShardWriteTest, ConditionalWriteOnBothPaths) {
  for (const ShardHandle* shard : {&replicated, &local}) {
    SCOPED_TRACE(shard->raft ? "replicated" : "local");
    const std::string key = shard->raft ? "cr" : "cl";
    WriteBatch first;
    first.cond_put(1, key, "v1", 0, IfAbsent{});
    auto applied = run(replicated_conditional_write(*shard, std::move(first)));
    ASSERT_TRUE(applied) << applied.error().to_string();
    EXPECT_FALSE(applied->prev_found);
    EXPECT_GT(applied->seq, 0u);
    WriteBatch second;
    second.cond_put(1, key, "v2", 0, IfAbsent{});
    auto failed = run(replicated_conditional_write(*shard, std::move(second)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, db::DbErrorKind::ConditionFailed);
    EXPECT_TRUE(failed.error().prev_found);
    EXPECT_EQ(failed.error().prev_value, "v1");
    EXPECT_EQ(failed.error().prev_seq, applied->seq);
    EXPECT_EQ(get(1, key), "v1");
  }
  EXPECT_EQ(proposer->count.load(), 2);
}

TEST_F(ShardWriteTest, FailedBlockingJobBecomesOther) {
  util::BlockingPool pool("test-pool", 1);
  pool.shutdown();
  ShardHandle dead{5, db, nullptr, &pool};
  auto r = run(write_put(dead, 1, "k", "v"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, db::DbErrorKind::Other);
  EXPECT_EQ(r.error().message, "test-pool blocking pool is shut down");
  EXPECT_EQ(get(1, "k"), std::nullopt);
}

}  // namespace
}  // namespace quorvane::network::grpc_service
