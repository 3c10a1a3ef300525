// One table of Db behaviour run over the local database and over the
// Raft-backed facade on a one-member group: every case must hold for both.
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "raft/backed_db/shard_harness.h"

namespace quorvane::raft::backed_db {
namespace {

using db::ColumnFamilyType;
using db::DbErrorKind;
using engine::batch::IfAbsent;
using engine::batch::IfValueEquals;

enum class Kind { Local, Raft };

class DbBehaviourTest : public db::testing::DbFixture, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    open();
    if (GetParam() == Kind::Raft) {
      shard = std::make_unique<testing::OneMemberShard>(db, root + "/raft", 3, std::vector<ColumnFamilyId>{1, 2});
      subject = shard->facade;
    } else {
      subject = db;
    }
  }
  void TearDown() override {
    subject.reset();
    shard.reset();
    DbFixture::TearDown();
  }
  db::Db& d() { return *subject; }
  std::optional<std::string> read(ColumnFamilyId cf, std::string_view key) {
    auto r = d().get(cf, key);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::nullopt;
  }

  std::unique_ptr<testing::OneMemberShard> shard;
  std::shared_ptr<db::Db> subject;
};

TEST_P(DbBehaviourTest, SingleKeyWrites) {
  ASSERT_TRUE(d().put(1, "k", "v1"));
  EXPECT_EQ(read(1, "k"), "v1");
  auto with_seq = d().get_with_seq(1, "k");
  ASSERT_TRUE(with_seq);
  EXPECT_EQ(with_seq->first, "v1");
  EXPECT_GT(with_seq->second, 0u);
  EXPECT_GE(d().latest_sequence(), with_seq->second);

  ASSERT_TRUE(d().put(1, "k", "v2"));
  EXPECT_EQ(read(1, "k"), "v2");
  ASSERT_TRUE(d().del(1, "k"));
  EXPECT_EQ(read(1, "k"), std::nullopt);

  ASSERT_TRUE(d().put_with_ttl(1, "ttl-past", "x", 1));
  EXPECT_EQ(read(1, "ttl-past"), std::nullopt) << "expired at once";
  ASSERT_TRUE(d().put_with_ttl(1, "ttl-future", "y", UINT64_MAX / 2));
  EXPECT_EQ(read(1, "ttl-future"), "y");
}

TEST_P(DbBehaviourTest, MergesFoldOnceEach) {
  ASSERT_TRUE(d().put(2, "m", "base-"));
  ASSERT_TRUE(d().merge(2, "m", "a"));
  ASSERT_TRUE(d().merge(2, "m", "b"));
  EXPECT_EQ(read(2, "m"), "base-ab");
  ASSERT_TRUE(d().merge(2, "fresh", "z"));
  EXPECT_EQ(read(2, "fresh"), "z");

  auto no_operator = d().merge(1, "m", "a");
  ASSERT_FALSE(no_operator);
  EXPECT_EQ(no_operator.error().kind, DbErrorKind::NoMergeOperator);
  auto unknown = d().merge(77, "m", "a");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, DbErrorKind::UnknownColumnFamily);
}

TEST_P(DbBehaviourTest, BatchesAreAtomicAcrossFamilies) {
  db::WriteBatch b;
  b.put(1, "x", "1");
  b.merge(2, "y", "2");
  b.del(1, "absent");
  ASSERT_TRUE(d().write(std::move(b)));
  EXPECT_EQ(read(1, "x"), "1");
  EXPECT_EQ(read(2, "y"), "2");
  EXPECT_TRUE(d().write(db::WriteBatch{})) << "an empty batch succeeds";
}

TEST_P(DbBehaviourTest, RefusedWrites) {
  struct Case {
    const char* name;
    std::function<db::DbResult<void>(db::Db&)> call;
    DbErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"conditional entry in a plain write",
       [](db::Db& x) {
         db::WriteBatch b;
         b.cond_put(1, "c", "v", 0, IfAbsent{});
         return x.write(std::move(b));
       },
       DbErrorKind::InvalidArgument},
      {"unknown family in a batch",
       [](db::Db& x) {
         db::WriteBatch b;
         b.put(1, "ok", "v");
         b.put(77, "k", "v");
         return x.write(std::move(b));
       },
       DbErrorKind::InvalidArgument},
      {"unknown family in a put", [](db::Db& x) { return x.put(77, "k", "v"); }, DbErrorKind::InvalidArgument},
      {"range deletion", [](db::Db& x) { return x.delete_range({1, "a", "z"}); }, DbErrorKind::Other},
      {"manual compaction", [](db::Db& x) { return x.compact_range(1, 0, "a", std::nullopt); },
       DbErrorKind::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call(d());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().to_string();
  }
  EXPECT_EQ(read(1, "ok"), std::nullopt) << "a refused batch writes nothing";
  EXPECT_EQ(read(1, "c"), std::nullopt);
  EXPECT_EQ(d().delete_range({1, "a", "z"}).error().message, db::kDeleteRangeUnsupported);
  EXPECT_EQ(d().compact_range(1, 2, "ab", std::nullopt).error().message,
            "manual compact_range is not implemented for cf=1 level=2 begin_len=2 end_len=0");
}

TEST_P(DbBehaviourTest, ConditionalWrites) {
  db::WriteBatch first;
  first.cond_put(1, "lock", "owner-a", 0, IfAbsent{});
  first.put(1, "side", "a");
  auto won = d().conditional_write(std::move(first));
  ASSERT_TRUE(won) << won.error().to_string();
  EXPECT_FALSE(won->prev_found);
  EXPECT_EQ(won->prev_value, std::nullopt);
  EXPECT_GT(won->seq, 0u);
  EXPECT_EQ(read(1, "lock"), "owner-a");
  EXPECT_EQ(read(1, "side"), "a");
  const uint64_t lock_seq = d().get_with_seq(1, "lock")->second;

  db::WriteBatch second;
  second.cond_put(1, "lock", "owner-b", 0, IfAbsent{});
  second.put(1, "side", "b");
  auto lost = d().conditional_write(std::move(second));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, DbErrorKind::ConditionFailed);
  EXPECT_TRUE(lost.error().prev_found);
  EXPECT_EQ(lost.error().prev_value, "owner-a");
  EXPECT_EQ(lost.error().prev_seq, lock_seq);
  EXPECT_EQ(read(1, "side"), "a") << "nothing of a failed batch is written";

  db::WriteBatch swap;
  swap.cond_put(1, "lock", "owner-c", 0, IfValueEquals{"owner-a"});
  auto swapped = d().conditional_write(std::move(swap));
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(swapped->prev_found);
  EXPECT_EQ(swapped->prev_value, "owner-a");

  db::WriteBatch plain;
  plain.put(1, "p", "v");
  auto refused = d().conditional_write(std::move(plain));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DbErrorKind::InvalidArgument);
  auto empty = d().conditional_write(db::WriteBatch{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, DbErrorKind::InvalidArgument);
}

TEST_P(DbBehaviourTest, ReadsSnapshotsAndIterators) {
  for (std::string k : {"c", "a", "b"}) ASSERT_TRUE(d().put(1, k, "v-" + k));
  const uint64_t snap = d().snapshot();
  ASSERT_TRUE(d().put(1, "a", "newer"));
  EXPECT_EQ(*d().get_at_seq(1, "a", snap), "v-a");
  EXPECT_EQ(read(1, "a"), "newer");
  d().release_snapshot(snap);

  std::vector<std::string> keys = {"a", "zz", "c"};
  auto many = d().multi_get(1, keys);
  ASSERT_TRUE(many);
  EXPECT_EQ(*many, (std::vector<std::optional<std::string>>{"newer", std::nullopt, "v-c"}));

  auto it = d().new_iterator(1, std::nullopt);
  ASSERT_TRUE(it);
  std::vector<std::string> seen;
  for ((*it)->seek_to_first(); (*it)->valid(); (*it)->next()) seen.emplace_back((*it)->key());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(d().memtable_prefix_keys(1, "").size(), 3u);
  EXPECT_EQ(d().get_from_memtables(1, "b").kind, db::MemtableLookup::Kind::Found);

  ASSERT_TRUE(d().flush(1));
  EXPECT_EQ(read(1, "b"), "v-b") << "reads after a flush";
  EXPECT_EQ(d().get_from_memtables(1, "b").kind, db::MemtableLookup::Kind::NotInMemtables);
}

TEST_P(DbBehaviourTest, ColumnFamilies) {
  auto cf = d().create_column_family("extra", nullptr, ColumnFamilyType::User);
  ASSERT_TRUE(cf) << cf.error().to_string();
  EXPECT_EQ(d().column_family_id("extra"), (*cf)->id);
  EXPECT_TRUE(d().cf_table_snapshot()->contains((*cf)->id));
  ASSERT_TRUE(d().put((*cf)->id, "k", "in-extra"));
  EXPECT_EQ(read((*cf)->id, "k"), "in-extra");
  ASSERT_TRUE(d().drop_column_family((*cf)->id));
  EXPECT_EQ(d().column_family_id("extra"), std::nullopt);
  auto gone = d().put((*cf)->id, "k", "v");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, DbErrorKind::InvalidArgument);
}

INSTANTIATE_TEST_SUITE_P(LocalAndRaft, DbBehaviourTest, ::testing::Values(Kind::Local, Kind::Raft),
                         [](const auto& info) { return info.param == Kind::Local ? "Local" : "Raft"; });

}  // namespace
}  // namespace quorvane::raft::backed_db
