// Reads on the blocking pool and the paged prefix deletion.
#include "network/grpc_service/shard_tasks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network/grpc_service/shard_fixture.h"

namespace quorvane::network::grpc_service {
namespace {

using testing::ShardFixture;

class ShardTasksTest : public ShardFixture {
 protected:
  void fill(std::string_view prefix, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(db->put(1, fmt::format("{}{:05}", prefix, i), "v"));
  }
  size_t count_under(std::string_view prefix) {
    auto page = db->scan(1, prefix, "", 10000, db->latest_sequence());
    EXPECT_TRUE(page.has_value());
    return page ? page->rows.size() : 0;
  }
};

TEST_F(ShardTasksTest, ReplicatedPrefixDeleteProposesOnePagePerThousandKeys) {
  fill("doc/", 2500);
  fill("keep/", 3);
  auto deleted = run(shard_delete_prefix_task(replicated, 1, "doc/", "", ""));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(*deleted, 2500u);
  EXPECT_EQ(proposer->count.load(), 3);
  EXPECT_EQ(count_under("doc/"), 0u);
  EXPECT_EQ(count_under("keep/"), 3u);
  auto again = run(shard_delete_prefix_task(replicated, 1, "doc/", "", ""));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(proposer->count.load(), 3) << "an empty first page proposes nothing";
}

TEST_F(ShardTasksTest, FailingPageStopsTheDeletionAndReportsIt) {
  fill("doc/", 2500);
  proposer->refuse_at = 2;
  auto deleted = run(shard_delete_prefix_task(replicated, 1, "doc/", "", ""));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind, db::DbErrorKind::Other);
  EXPECT_EQ(deleted.error().message, proposer->refusal);
  EXPECT_EQ(proposer->count.load(), 2) << "no page after the failing one";
  EXPECT_EQ(count_under("doc/"), 1500u) << "the first page stays deleted";
}

TEST_F(ShardTasksTest, BoundsLimitTheDeletion) {
  fill("doc/", 20);
  for (const ShardHandle* shard : {&replicated, &local}) {
    SCOPED_TRACE(shard->raft ? "replicated" : "local");
    const int before = proposer->count.load();
    auto deleted = run(shard_delete_prefix_task(*shard, 1, "doc/", shard->raft ? "doc/00005" : "doc/00010",
                                                shard->raft ? "doc/00010" : "doc/00015"));
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    EXPECT_EQ(*deleted, 5u);
    EXPECT_EQ(proposer->count.load() - before, shard->raft ? 1 : 0);
  }
  EXPECT_EQ(count_under("doc/"), 10u);
  EXPECT_EQ(get(1, "doc/00004"), "v");
  EXPECT_EQ(get(1, "doc/00005"), std::nullopt);
  EXPECT_EQ(get(1, "doc/00015"), "v");
}

TEST_F(ShardTasksTest, LocalUnboundedDeleteIsOneEngineCall) {
  fill("doc/", 1500);
  auto deleted = run(shard_delete_prefix_task(local, 1, "doc/", "", ""));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1500u);
  EXPECT_EQ(proposer->count.load(), 0);
  auto empty = run(shard_delete_prefix_task(local, 1, "", "", ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "delete_by_prefix: prefix must be non-empty");
}

TEST_F(ShardTasksTest, PointReads) {
  ASSERT_TRUE(db->put(1, "k", "v1"));
  const uint64_t first = db->latest_sequence();
  ASSERT_TRUE(db->put(1, "k", "v2"));
  const uint64_t newest = db->latest_sequence();
  ASSERT_TRUE(db->put(1, "ttl", "t"));
  // Graph families keep the expiry of their rows.
  ASSERT_TRUE(db->put_with_ttl(3, "edge", "e", 4102444800000ULL));

  auto plain = run(shard_get_task(local, 1, "k"));
  auto at_zero = run(shard_get_at_task(local, 1, "k", 0));
  ASSERT_TRUE(plain && at_zero);
  EXPECT_EQ(*plain, ValueAndSeq("v2", newest));
  EXPECT_EQ(*at_zero, *plain) << "snapshot 0 reads as shard_get_task";
  auto at_first = run(shard_get_at_task(local, 1, "k", first));
  ASSERT_TRUE(at_first);
  EXPECT_EQ(*at_first, ValueAndSeq("v1", newest)) << "old value, newest sequence";
  auto missing = run(shard_get_task(local, 1, "nope"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, ValueAndSeq(std::nullopt, 0));

  auto value = run(shard_get_value_task(local, 1, "k"));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "v2");
  auto expiry = run(shard_get_expiry_task(local, 3, "edge"));
  ASSERT_TRUE(expiry && *expiry);
  EXPECT_EQ(**expiry, std::make_pair(std::string("e"), uint64_t{4102444800000ULL}));
  auto unknown_cf = run(shard_get_expiry_task(local, 99, "edge"));
  ASSERT_FALSE(unknown_cf);
  EXPECT_EQ(unknown_cf.error().kind, db::DbErrorKind::UnknownColumnFamily);

  auto seqs = run(shard_batch_get_seq_task(local, 1, {"k", "nope", "ttl"}));
  ASSERT_TRUE(seqs);
  ASSERT_EQ(seqs->size(), 3u);
  EXPECT_EQ((*seqs)[0], ValueAndSeq("v2", newest));
  EXPECT_EQ((*seqs)[1].first, std::nullopt);
  EXPECT_EQ((*seqs)[2].first, "t");
  auto many = run(shard_multi_get_task(local, 1, {"nope", "k"}));
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, (std::vector<std::optional<std::string>>{std::nullopt, "v2"}));
}

TEST_F(ShardTasksTest, ScansPageAndResume) {
  fill("s/", 5);
  auto first = run(shard_scan_task(local, 1, "s/", "", 2));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->rows.size(), 2u);
  EXPECT_EQ(first->rows[0].key, "s/00000");
  EXPECT_GT(first->rows[0].seq, 0u);
  EXPECT_EQ(first->resume_key, "s/00001");
  auto pairs = run(shard_scan_pairs_task(local, 1, "s/", first->resume_key, 10));
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->rows.size(), 3u);
  EXPECT_EQ(pairs->rows[0], std::make_pair(std::string("s/00002"), std::string("v")));
  EXPECT_EQ(pairs->resume_key, "") << "a short page ends the scan";
  auto bounded = run(shard_scan_bounded_task(local, 1, "s/", "", 10, "s/00001", "s/00003"));
  ASSERT_TRUE(bounded);
  ASSERT_EQ(bounded->rows.size(), 2u);
  EXPECT_EQ(bounded->rows[1].first, "s/00002");
}

TEST_F(ShardTasksTest, BatchGetFailsAsAWhole) {
  util::BlockingPool pool("gone", 1);
  pool.shutdown();
  ShardHandle dead{5, db, nullptr, &pool};
  auto r = run(shard_batch_get_seq_task(dead, 1, {"a", "b"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, db::DbErrorKind::Other);
}

}  // namespace
}  // namespace quorvane::network::grpc_service
