// The op-stream digest: entry hashes against reference XXH3-128 values, the
// fold rules, checkpoints and flush evidence as the MANIFEST stores them, and
// the resume after a reopen.
#include <cstdlib>

#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/wal/log_reader.h"
#include "raft/sm/db_sm.h"

namespace quorvane::raft::sm {
namespace {

U128 u128(uint64_t hi, uint64_t lo) { return (static_cast<U128>(hi) << 64) | lo; }

// Reference values from the xxHash command-line tool (xxhsum -H2) over the
// bytes index u64 LE | length u64 LE | payload.
TEST(OpDigest, EntryHashFixtures) {
  struct Case {
    uint64_t index;
    std::string payload;
    U128 expected;
  };
  const std::vector<Case> cases = {
      {7, "abc", u128(0xe6337ee60d11ad24ULL, 0xee8c5f495f1f40c7ULL)},
      {8, "", u128(0x9155e54da251a80bULL, 0x9b81cee7a12a7e23ULL)},
      {UINT64_MAX, std::string("\x00\x01\x00\x00\x00", 5), u128(0x89287490e993fcc6ULL, 0xb2d0c25fe65780deULL)},
  };
  for (const auto& c : cases) EXPECT_TRUE(entry_hash(c.index, c.payload) == c.expected) << c.index;
}

TEST(OpDigest, DigestBytesAreLowHalfFirstLittleEndian) {
  const U128 v = u128(0x1112131415161718ULL, 0x0102030405060708ULL);
  const std::array<uint8_t, 16> expected = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                            0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11};
  EXPECT_EQ(digest_bytes(v), expected);
  EXPECT_TRUE(digest_from_bytes(expected) == v);
}

TEST(OpDigest, FoldRules) {
  OpDigestChain chain{0, 5, 5};
  fold_entry(chain, 7, std::string_view("abc"));
  fold_entry(chain, UINT64_MAX, std::string_view("\x00\x01\x00\x00\x00", 5));
  // The sum wraps modulo 2^128 (the two reference hashes overflow it).
  const U128 sum = u128(0xe6337ee60d11ad24ULL, 0xee8c5f495f1f40c7ULL) + u128(0x89287490e993fcc6ULL, 0xb2d0c25fe65780deULL);
  EXPECT_TRUE(chain.digest == sum);
  EXPECT_EQ(chain.covers, UINT64_MAX);

  OpDigestChain again{0, 5, 5};
  fold_entry(again, 7, std::string_view("abc"));
  const auto once = again;
  fold_entry(again, 7, std::string_view("abc"));  // applied twice: counted once
  fold_entry(again, 6, std::string_view("zzz"));  // below covers
  EXPECT_EQ(again, once);
  fold_entry(again, 9, std::nullopt);  // no payload: covers only
  EXPECT_TRUE(again.digest == once.digest);
  EXPECT_EQ(again.covers, 9u);
}

// The MANIFEST records, in order.
std::vector<std::string> manifest_records(db::DbImpl& db) {
  auto file = util::default_file_system()->new_sequential_file(db.durable_versions()->manifest_path());
  EXPECT_TRUE(file);
  engine::wal::LogReader reader(std::move(*file));
  std::vector<std::string> out;
  while (true) {
    auto r = reader.read_record();
    if (!r || !*r) break;
    out.push_back(std::move(**r));
  }
  return out;
}

std::string le64(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

class OpDigestDbTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    ::unsetenv("QUORVANE_OPSTREAM_DIGEST");
    open();
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_OPSTREAM_DIGEST");
    DbFixture::TearDown();
  }
  std::shared_ptr<DbSM> make_sm(uint64_t shard, std::vector<ColumnFamilyId> cfs) {
    auto range = std::make_shared<ShardRangeCell>();
    range->range.shard_id = shard;
    auto m = std::make_shared<DbSM>(db);
    m->with_range(range).with_cf_ids(cfs);
    return m;
  }
};

// Checkpoint and flush evidence, byte for byte as the MANIFEST holds them.
TEST_F(OpDigestDbTest, CheckpointAndFlushEvidenceRecordFixtures) {
  auto sm = make_sm(0x0102, {1, 2});
  ASSERT_EQ(sm->apply_entry("zquorvane:op-digest-anchor:v1", 3).kind, ApplyResult::Kind::Applied);
  ASSERT_EQ(sm->apply_entry("", 4).kind, ApplyResult::Kind::Applied);  // covers 4, digest 0
  const size_t before = manifest_records(*db).size();
  sm->checkpoint_op_digest(4);
  auto records = manifest_records(*db);
  ASSERT_EQ(records.size(), before + 3);
  // Header tag 1 (cf 0, System) then the 41-byte tag-15 field.
  const std::string checkpoint = std::string("\x01\x00\x00\x00\x00\x00", 6) + "\x0f" + le64(0x0102) + le64(3) +
                                 le64(4) + std::string(16, '\0');
  EXPECT_EQ(records[before], checkpoint);
  // Per family: its header (tag 1, id, type User) and tag 14 (shard, index).
  const std::string ev1 =
      std::string("\x01\x01\x00\x00\x00\x01", 6) + "\x0e" + le64(0x0102) + le64(4);
  const std::string ev2 =
      std::string("\x01\x02\x00\x00\x00\x01", 6) + "\x0e" + le64(0x0102) + le64(4);
  EXPECT_EQ(records[before + 1], ev1);
  EXPECT_EQ(records[before + 2], ev2);
  EXPECT_EQ(db->durable_versions()->flush_evidence(1, 0x0102), 4u);

  // Unchanged chain: no second checkpoint, the evidence is written again.
  sm->checkpoint_op_digest(4);
  EXPECT_EQ(manifest_records(*db).size(), before + 5);
  // Index 0 writes no evidence (and the chain is unchanged).
  sm->checkpoint_op_digest(0);
  EXPECT_EQ(manifest_records(*db).size(), before + 5);
}

TEST_F(OpDigestDbTest, ChainResumesFromTheCheckpointAfterReopen) {
  auto sm = make_sm(9, {1});
  ASSERT_EQ(sm->apply_entry("zquorvane:op-digest-anchor:v1", 10).kind, ApplyResult::Kind::Applied);
  db::WriteBatch b;
  b.put(1, "a", "1");
  ASSERT_EQ(sm->apply_entry(b.encode(), 11).kind, ApplyResult::Kind::Applied);
  const auto chain = *sm->op_digest_chain();
  sm->checkpoint_op_digest(11);
  sm.reset();
  open();
  auto again = make_sm(9, {1});
  auto resumed = again->op_digest_chain();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed, chain);
  // Replayed entries at or below covers are not counted again.
  ASSERT_EQ(again->apply_entry(b.encode(), 11).kind, ApplyResult::Kind::Applied);
  EXPECT_EQ(*again->op_digest_chain(), chain);
  // A shard without a checkpoint has no chain.
  EXPECT_FALSE(make_sm(10, {1})->op_digest_chain());
}

TEST_F(OpDigestDbTest, SwitchedOffFromStartNothingIsCheckpointed) {
  ::setenv("QUORVANE_OPSTREAM_DIGEST", "0", 1);
  auto sm = make_sm(5, {});
  ASSERT_EQ(sm->apply_entry("zquorvane:op-digest-anchor:v1", 2).kind, ApplyResult::Kind::Applied);
  EXPECT_FALSE(sm->op_digest_chain());
  const size_t before = manifest_records(*db).size();
  sm->checkpoint_op_digest(2);  // empty family set: no evidence either
  EXPECT_EQ(manifest_records(*db).size(), before);
  EXPECT_FALSE(sm->op_stream_digest());
}

TEST_F(OpDigestDbTest, ReplicasWithTheSameEntriesAgree) {
  auto a = make_sm(1, {1});
  auto b = make_sm(2, {1});
  db::WriteBatch w;
  w.put(1, "x", "y");
  for (auto* m : {a.get(), b.get()}) {
    ASSERT_EQ(m->apply_entry("zquorvane:op-digest-anchor:v1", 100).kind, ApplyResult::Kind::Applied);
    ASSERT_EQ(m->apply_entry(w.encode(), 101).kind, ApplyResult::Kind::Applied);
  }
  ASSERT_EQ(a->apply_entry(w.encode(), 101).kind, ApplyResult::Kind::Applied);  // folded once
  EXPECT_EQ(a->op_stream_digest(), b->op_stream_digest());
  ASSERT_EQ(b->apply_entry(w.encode(), 102).kind, ApplyResult::Kind::Applied);
  EXPECT_NE(a->op_stream_digest(), b->op_stream_digest());
}

}  // namespace
}  // namespace quorvane::raft::sm
