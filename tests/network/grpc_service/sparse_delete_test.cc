// Removing documents from a sparse index whose rows live on two shards: the
// statistics row on a shard without Raft, everything else on a replicated one.
#include "network/grpc_service/sparse_delete.h"

#include <cmath>

#include <gtest/gtest.h>

#include "network/grpc_service/shard_fixture.h"
#include "network/grpc_service/sparse_merge.h"
#include "network/grpc_service/sparse_rows.h"

namespace quorvane::network::grpc_service {
namespace {

constexpr ColumnFamilyId kCf = 4;

class FakeEngine final : public SparseShardAccess {
 public:
  FakeEngine(std::shared_ptr<db::DbImpl> db, ShardHandle rows, ShardHandle stats)
      : db(std::move(db)), rows(std::move(rows)), stats(std::move(stats)) {}
  asio::awaitable<DbResult<std::optional<std::string>>> gated_read(ColumnFamilyId cf, std::string key) override {
    reads.push_back(key);
    if (key == fail_read_key) co_return std::unexpected(fail_read_error);
    co_return db->get(cf, key);
  }
  DbResult<ShardHandle> shard_for_cf_id(ColumnFamilyId, std::string_view key) override {
    if (route_error) return std::unexpected(DbError::unavailable("no route"));
    return key.starts_with("sx:st:") ? stats : rows;
  }
  std::shared_ptr<db::DbImpl> db;
  ShardHandle rows, stats;
  std::vector<std::string> reads;
  std::string fail_read_key;
  DbError fail_read_error = DbError::io("disk gone");
  bool route_error = false;
};

class SparseDeleteTest : public testing::ShardFixture {
 protected:
  void configure() override {
    options.column_families.push_back(
        {kCf, "sparse", db::ColumnFamilyType::User, std::make_shared<SparseIndexMergeOperator>()});
    group_cfs.push_back(kCf);
  }
  void SetUp() override {
    ShardFixture::SetUp();
    engine = std::make_unique<FakeEngine>(db, replicated, ShardHandle{6, db, nullptr, &rt.blocking()});
    // doc 1: cat, dog (length 5); doc 2: cat (length 3).
    ingest(1, {{"cat", 1.0f}, {"dog", 1.0f}}, 5);
    ingest(2, {{"cat", 2.0f}}, 3);
  }
  void TearDown() override {
    engine.reset();
    ShardFixture::TearDown();
  }
  void ingest(uint64_t doc, std::vector<std::pair<std::string, float>> terms, uint32_t len) {
    std::vector<std::string> names;
    for (const auto& [term, w] : terms) {
      ASSERT_TRUE(db->merge(kCf, sparse_postings_key("idx", term), encode_postings({{doc, w}})));
      names.push_back(term);
    }
    ASSERT_TRUE(db->put(kCf, sparse_doc_terms_key("idx", doc), encode_doc_terms(names)));
    ASSERT_TRUE(db->put(kCf, sparse_doc_len_key("idx", doc), encode_doc_len(len)));
    ASSERT_TRUE(db->merge(kCf, sparse_stats_key("idx"), encode_bm25_meta({1, len})));
  }
  std::optional<Bm25Meta> stats() {
    auto v = get(kCf, sparse_stats_key("idx"));
    return v ? decode_bm25_meta(*v) : std::nullopt;
  }
  std::vector<uint64_t> docs_of(std::string_view term) {
    std::vector<uint64_t> out;
    auto v = get(kCf, sparse_postings_key("idx", term));
    if (!v) return out;
    for (const auto& p : decode_postings(*v).value_or(std::vector<Posting>{})) {
      if (!std::isnan(p.weight)) out.push_back(p.doc);
    }
    return out;
  }
  std::unique_ptr<FakeEngine> engine;
};

TEST_F(SparseDeleteTest, RemovesPostingsRowsAndStatistics) {
  ASSERT_EQ(stats(), (Bm25Meta{2, 8}));
  auto r = run(sparse_delete_docs(*engine, kCf, "idx", {1}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(docs_of("cat"), (std::vector<uint64_t>{2}));
  EXPECT_EQ(get(kCf, sparse_postings_key("idx", "dog")), std::nullopt) << "an emptied list is deleted";
  EXPECT_EQ(get(kCf, sparse_doc_terms_key("idx", 1)), std::nullopt);
  EXPECT_EQ(get(kCf, sparse_doc_len_key("idx", 1)), std::nullopt);
  EXPECT_EQ(stats(), (Bm25Meta{1, 3}));
  EXPECT_EQ(proposer->count.load(), 1) << "one batch for the replicated shard; the statistics go to the other";
  ASSERT_EQ(proposer->payloads.size(), 1u);
  EXPECT_EQ(proposer->payloads[0].find("sx:st:"), std::string::npos);
}

TEST_F(SparseDeleteTest, UnknownDocumentsWriteNothing) {
  auto r = run(sparse_delete_docs(*engine, kCf, "idx", {7, 8}));
  ASSERT_TRUE(r);
  EXPECT_EQ(proposer->count.load(), 0);
  EXPECT_EQ(stats(), (Bm25Meta{2, 8}));
}

TEST_F(SparseDeleteTest, ShortLengthRowCountsAsZero) {
  ASSERT_TRUE(db->put(kCf, sparse_doc_len_key("idx", 2), std::string("\x03\x00\x00", 3)));
  auto r = run(sparse_delete_docs(*engine, kCf, "idx", {2}));
  ASSERT_TRUE(r);
  EXPECT_EQ(stats(), (Bm25Meta{1, 8})) << "the count drops, the length sum does not";
  EXPECT_EQ(docs_of("cat"), (std::vector<uint64_t>{1}));
}

TEST_F(SparseDeleteTest, ReadFailureStopsBeforeAnyWrite) {
  engine->fail_read_key = sparse_postings_key("idx", "dog");
  auto r = run(sparse_delete_docs(*engine, kCf, "idx", {2, 1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, db::DbErrorKind::Io);
  EXPECT_EQ(proposer->count.load(), 0);
  EXPECT_EQ(stats(), (Bm25Meta{2, 8}));
  // A refused read (InvalidArgument) reads as an absent row.
  engine->fail_read_error = DbError::invalid_argument("gate closed");
  auto r2 = run(sparse_delete_docs(*engine, kCf, "idx", {1}));
  ASSERT_TRUE(r2) << r2.error().to_string();
  EXPECT_EQ(stats(), (Bm25Meta{1, 3}));
  EXPECT_EQ(docs_of("dog"), (std::vector<uint64_t>{})) << "the absent list is deleted";
}

TEST_F(SparseDeleteTest, RoutingAndWriteFailuresAreReported) {
  engine->route_error = true;
  auto r = run(sparse_delete_docs(*engine, kCf, "idx", {1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, db::DbErrorKind::Unavailable);
  EXPECT_EQ(proposer->count.load(), 0);
  engine->route_error = false;
  proposer->refuse_at = 1;
  auto r2 = run(sparse_delete_docs(*engine, kCf, "idx", {1}));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, proposer->refusal);
  EXPECT_EQ(stats(), (Bm25Meta{2, 8})) << "the batch after the failing one is not written";
}

}  // namespace
}  // namespace quorvane::network::grpc_service
