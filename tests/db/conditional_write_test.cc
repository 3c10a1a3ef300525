#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/wal/log_writer.h"
#include "util/coding.h"

namespace quorvane::db {
namespace {

using engine::batch::IfAbsent;
using engine::batch::IfAbsentAndGuardBelow;
using engine::batch::IfExists;
using engine::batch::IfReadSetUnchanged;
using engine::batch::IfSeqEquals;
using engine::batch::IfValueEquals;
using engine::batch::WriteCondition;
using testing::DbFixture;

std::string le64(uint64_t v) {
  std::string s;
  util::put_fixed64(&s, v);
  return s;
}

class ConditionalWriteTest : public DbFixture {
 protected:
  // State used by every row: "live" = "v" at sequence 1, "gone" deleted at 3
  // (after a put at 2), "expired" a TTL value in the past at 4,
  // "guard-small" = 5 (u64 LE) at 5, "guard-big" = 100 at 6, "guard-short"
  // = "abc" at 7, "other" = "o" at 8.
  void seed() {
    ASSERT_TRUE(db->put(1, "live", "v").has_value());
    ASSERT_TRUE(db->put(1, "gone", "x").has_value());
    ASSERT_TRUE(db->del(1, "gone").has_value());
    ASSERT_TRUE(db->put_with_ttl(1, "expired", "e", 1).has_value());
    ASSERT_TRUE(db->put(1, "guard-small", le64(5)).has_value());
    ASSERT_TRUE(db->put(1, "guard-big", le64(100)).has_value());
    ASSERT_TRUE(db->put(1, "guard-short", "abc").has_value());
    ASSERT_TRUE(db->put(1, "other", "o").has_value());
    ASSERT_EQ(db->latest_sequence(), 8u);
  }
};

TEST_F(ConditionalWriteTest, EveryConditionPassesAndFails) {
  struct Case {
    const char* name;
    std::string key;
    WriteCondition cond;
    bool passes;
    // On failure:
    bool prev_found = false;
    std::optional<std::string> prev_value;
    uint64_t prev_seq = 0;
  };
  const std::vector<Case> cases = {
      {"IfAbsent on a missing key", "new", IfAbsent{}, true},
      {"IfAbsent on a deleted key", "gone", IfAbsent{}, true},
      {"IfAbsent on an expired key", "expired", IfAbsent{}, true},
      {"IfAbsent on a live key", "live", IfAbsent{}, false, true, "v", 1},
      {"IfExists on a live key", "live", IfExists{}, true},
      {"IfExists on a deleted key", "gone", IfExists{}, false, false, std::nullopt, 3},
      {"IfValueEquals match", "live", IfValueEquals{"v"}, true},
      {"IfValueEquals mismatch", "live", IfValueEquals{"w"}, false, true, "v", 1},
      {"IfValueEquals on a missing key", "new", IfValueEquals{""}, false, false, std::nullopt, 0},
      {"IfSeqEquals current", "live", IfSeqEquals{1}, true},
      {"IfSeqEquals other", "live", IfSeqEquals{2}, false, true, "v", 1},
      {"IfSeqEquals on a missing key", "new", IfSeqEquals{0}, false, false, std::nullopt, 0},
      {"IfReadSetUnchanged empty", "live", IfReadSetUnchanged{}, true},
      {"IfReadSetUnchanged same or older", "live",
       IfReadSetUnchanged{{{1, 8, "other"}, {1, 9, "live"}, {1, 0, "never-written"}}}, true},
      {"IfReadSetUnchanged rewritten", "live", IfReadSetUnchanged{{{1, 7, "other"}}}, false, true, "v", 1},
      {"IfReadSetUnchanged deleted after", "new", IfReadSetUnchanged{{{1, 2, "gone"}}}, false, false, std::nullopt,
       0},
      {"guard missing", "new", IfAbsentAndGuardBelow{1, 10, "no-guard"}, true},
      {"guard shorter than 8 bytes", "new", IfAbsentAndGuardBelow{1, 10, "guard-short"}, true},
      {"guard below bound", "new", IfAbsentAndGuardBelow{1, 10, "guard-small"}, true},
      {"guard equal to bound", "new", IfAbsentAndGuardBelow{1, 5, "guard-small"}, false, false, std::nullopt, 0},
      {"guard above bound", "new", IfAbsentAndGuardBelow{1, 10, "guard-big"}, false, false, std::nullopt, 0},
      {"guard with a live target", "live", IfAbsentAndGuardBelow{1, 10, "no-guard"}, false, true, "v", 1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    options.path = root + "/case" + std::to_string(i);
    open();
    seed();
    WriteBatch b;
    b.cond_put(1, c.key, "written", 0, c.cond);
    b.put(1, "side", "effect");
    auto r = db->conditional_write(std::move(b));
    if (c.passes) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->seq, 9u);
      EXPECT_EQ(get(1, c.key), "written");
      EXPECT_EQ(get(1, "side"), "effect");
      EXPECT_EQ(db->latest_sequence(), 10u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, DbErrorKind::ConditionFailed);
      EXPECT_EQ(r.error().prev_found, c.prev_found);
      EXPECT_EQ(r.error().prev_value, c.prev_value);
      EXPECT_EQ(r.error().prev_seq, c.prev_seq);
      EXPECT_EQ(get(1, "side"), std::nullopt);  // nothing of the batch was written
      EXPECT_EQ(db->latest_sequence(), 8u);
      EXPECT_EQ(db->version_set().allocated_sequence.load(), 8u);
    }
  }
}

TEST_F(ConditionalWriteTest, OutcomeAndBatchShapes) {
  open();
  ASSERT_TRUE(db->put(1, "k", "old").has_value());
  WriteBatch b;
  b.put(2, "first", "x");  // a second column family before the conditional entry
  b.cond_put(1, "k", "new", 0, IfExists{});
  auto r = db->conditional_write(std::move(b));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (ConditionalWriteOutcome{"old", 2, true}));
  EXPECT_EQ(db->memtable_latest_seq(2, "first"), 2u);
  EXPECT_EQ(db->memtable_latest_seq(1, "k"), 3u);

  WriteBatch del;
  del.cond_delete(1, "k", IfValueEquals{"new"});
  auto d = db->conditional_write(std::move(del));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (ConditionalWriteOutcome{"new", 4, true}));
  EXPECT_EQ(get(1, "k"), std::nullopt);

  WriteBatch plain;
  plain.put(1, "p", "v");
  auto none = db->conditional_write(std::move(plain));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "conditional_write requires a conditional entry");
  WriteBatch two;
  two.cond_put(1, "a", "v", 0, IfAbsent{});
  two.cond_put(1, "a", "v", 0, IfAbsent{});
  auto twice = db->conditional_write(std::move(two));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "conditional_write requires exactly one conditional entry");
}

TEST_F(ConditionalWriteTest, ReplicatedApply) {
  open();
  ASSERT_TRUE(db->put(1, "k", "v").has_value());
  const uint64_t allocated = db->version_set().allocated_sequence.load();

  // A failed condition is an acknowledgement, not an error, and takes no number.
  WriteBatch failing;
  failing.cond_put(1, "k", "x", 0, IfAbsent{});
  auto ack = db->resolve_conditional_entry(std::move(failing), engine::mem::LogStamp{7, 40});
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->kind, ApplyAck::Kind::ConditionFailed);
  EXPECT_TRUE(ack->prev_found);
  EXPECT_EQ(ack->prev_value, "v");
  EXPECT_EQ(ack->prev_seq, 1u);
  EXPECT_EQ(db->version_set().allocated_sequence.load(), allocated);

  WriteBatch passing;
  passing.cond_put(1, "k", "x", 0, IfExists{});
  passing.put(2, "also", "y");
  ack = db->resolve_conditional_entry(std::move(passing), engine::mem::LogStamp{7, 41});
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->kind, ApplyAck::Kind::Conditional);
  EXPECT_EQ(ack->seq, 2u);
  EXPECT_EQ(get(1, "k"), "x");
  EXPECT_EQ(get(2, "also"), "y");
  EXPECT_EQ(db->memtables().cf_memtables(1)->active->lowest_position(7), (std::pair<bool, uint64_t>{true, 41}));

  WriteBatch empty;
  const uint64_t last = db->latest_sequence();
  ack = db->resolve_conditional_entry(std::move(empty), std::nullopt);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->kind, ApplyAck::Kind::Plain);
  EXPECT_EQ(db->latest_sequence(), last);
  EXPECT_EQ(db->version_set().allocated_sequence.load(), last);

  WriteBatch unknown;
  unknown.put(9, "k", "v");
  auto err = db->resolve_conditional_entry(std::move(unknown), std::nullopt);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message, "unknown CF 9");

  WriteBatch corrupt;
  corrupt.put(1, "k", "v");
  corrupt.count = 2;
  err = db->resolve_conditional_entry(std::move(corrupt), std::nullopt);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, DbErrorKind::Corruption);

  // No local log record for replicated applies.
  const uint64_t log = db->wal()->current_log();
  ASSERT_TRUE(db->close().has_value());
  open();
  EXPECT_EQ(get(1, "k"), "v");  // only the local put was logged
  EXPECT_GT(db->wal()->current_log(), log);
}

TEST_F(ConditionalWriteTest, ReplayReinsertsALoggedConditionalWriteEvenIfItNoLongerHolds) {
  // A segment of an earlier run: a put of k, then a logged IfAbsent write of
  // k, whose condition would fail if it were evaluated again.
  ASSERT_TRUE(fault->create_dirs(options.path + "/wal").has_value());
  {
    auto file = fault->new_writable_file(options.path + "/wal/000001.wal");
    ASSERT_TRUE(file.has_value());
    engine::wal::LogWriter writer(std::move(*file));
    WriteBatch put;
    put.put(1, "k", "zero");
    WriteBatch cond;
    cond.cond_put(1, "k", "first", 0, IfAbsent{});
    ASSERT_TRUE(writer.add_record(put.entries).has_value());
    ASSERT_TRUE(writer.add_record(cond.entries).has_value());
    ASSERT_TRUE(writer.file().close().has_value());
  }
  open();
  EXPECT_EQ(get(1, "k"), "first");
  EXPECT_EQ(db->latest_sequence(), 2u);
  EXPECT_EQ(db->wal()->current_log(), 2u);
}

}  // namespace
}  // namespace quorvane::db
