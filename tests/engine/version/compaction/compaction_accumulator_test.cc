#include "engine/version/compaction/compaction_accumulator.h"

#include <limits>

#include <gtest/gtest.h>

#include "engine/version/compaction/compaction_test_util.h"

namespace quorvane::engine::version::compaction {
namespace {

using testing::ConcatMerge;
using testing::RefusingMerge;
using testing::VectorSink;
using testing::with_expiry;
using testing::Written;

constexpr uint64_t kNow = 1000;  // the injected wall clock, ms
constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

struct In {
  uint64_t seq;
  ValueType type;
  std::string value;
};

enum class Op { Concat, Refuse, None };

struct FlushCase {
  std::string name;
  std::vector<In> input;  // newest first
  std::vector<uint64_t> snapshots;
  bool base_level;
  Op op;
  std::vector<Written> expected;
  bool terminal_droppable = false;  // rest_of_key_droppable after the last push
};

const db::MergeOperator* op_for(Op op) {
  static ConcatMerge concat;
  static RefusingMerge refuse;
  switch (op) {
    case Op::Concat:
      return &concat;
    case Op::Refuse:
      return &refuse;
    case Op::None:
      return nullptr;
  }
  return nullptr;
}

std::vector<Written> run_flush(const FlushCase& c, bool* droppable) {
  const uint64_t stop = c.snapshots.empty() ? kNone : c.snapshots.front();
  CompactionAccumulator acc("k", c.snapshots, stop, [] { return kNow; });
  for (const auto& in : c.input) {
    if (acc.push({"k", in.seq, in.type}, in.value, c.base_level)) break;
  }
  *droppable = acc.rest_of_key_droppable();
  MergeArena arena;
  VectorSink sink;
  const bool zero_ok = c.snapshots.empty() && c.base_level;
  auto written = acc.flush(arena, op_for(c.op), sink, zero_ok, c.base_level);
  EXPECT_TRUE(written.has_value());
  uint64_t expected_bytes = 0;
  for (const auto& w : sink.entries) expected_bytes += w.user_key.size() + 8 + w.value.size();
  EXPECT_EQ(*written, expected_bytes) << c.name;
  EXPECT_EQ(acc.pending_operands(), 0u);
  EXPECT_FALSE(acc.has_base());
  EXPECT_EQ(acc.max_sequence(), 0u);
  return sink.entries;
}

constexpr auto P = ValueType::Put;
constexpr auto D = ValueType::Delete;
constexpr auto M = ValueType::Merge;
constexpr auto T = ValueType::PutWithTTL;

TEST(CompactionAccumulatorTest, FlushWritesTheSurvivors) {
  const std::vector<FlushCase> cases = {
      {"short merge value gets a zero prefix", {{5, M, "ab"}}, {}, false, Op::Concat, {{"k", 5, M, with_expiry(0, "ab")}}},
      {"ttl 0 becomes a put with seq 0 at base", {{7, T, with_expiry(0, "v")}}, {}, true, Op::None, {{"k", 0, P, "v"}}},
      {"short ttl value is a put of all bytes", {{7, T, "abc"}}, {}, true, Op::None, {{"k", 0, P, "abc"}}},
      {"ttl 0 keeps its seq off the base level", {{7, T, with_expiry(0, "v")}}, {}, false, Op::None, {{"k", 7, P, "v"}}},
      {"put at base, no snapshot: seq 0", {{9, P, "v"}}, {}, true, Op::None, {{"k", 0, P, "v"}}},
      {"put at base with a snapshot keeps seq", {{9, P, "v"}}, {3}, true, Op::None, {{"k", 9, P, "v"}}},
      {"live ttl stays a ttl entry", {{9, T, with_expiry(5000, "v")}}, {}, true, Op::None,
       {{"k", 9, T, with_expiry(5000, "v")}}},
      {"lone expired ttl becomes a delete", {{8, T, with_expiry(900, "v")}}, {}, false, Op::None, {{"k", 8, D, ""}}},
      {"lone expired ttl at base vanishes", {{8, T, with_expiry(900, "v")}}, {}, true, Op::None, {}, true},
      {"expired ttl above the oldest snapshot stays", {{8, T, with_expiry(900, "v")}}, {5}, true, Op::None,
       {{"k", 8, D, ""}}},
      {"delete at base, no snapshot: nothing", {{4, D, ""}}, {}, true, Op::None, {}, true},
      {"delete off base stays", {{4, D, ""}}, {}, false, Op::None, {{"k", 4, D, ""}}},
      {"delete at base above oldest snapshot stays", {{4, D, ""}}, {3}, true, Op::None, {{"k", 4, D, ""}}},
      {"two operands fold into one", {{9, M, with_expiry(0, "b")}, {8, M, with_expiry(0, "a")}}, {}, false,
       Op::Concat, {{"k", 9, M, with_expiry(0, "a+b")}}},
      {"refused fold keeps the operands", {{9, M, with_expiry(0, "b")}, {8, M, with_expiry(0, "a")}}, {}, false,
       Op::Refuse, {{"k", 9, M, with_expiry(0, "b")}, {"k", 8, M, with_expiry(0, "a")}}},
      {"no operator keeps the operands", {{9, M, "b"}, {8, M, "a"}}, {}, false, Op::None,
       {{"k", 9, M, with_expiry(0, "b")}, {"k", 8, M, with_expiry(0, "a")}}},
      {"expire 0 and 5000 fold to 0", {{9, M, with_expiry(0, "b")}, {8, M, with_expiry(5000, "a")}}, {}, false,
       Op::Concat, {{"k", 9, M, with_expiry(0, "a+b")}}},
      {"expire 4000 and 5000 fold to 5000", {{9, M, with_expiry(4000, "b")}, {8, M, with_expiry(5000, "a")}}, {},
       false, Op::Concat, {{"k", 9, M, with_expiry(5000, "a+b")}}},
      {"base and operands fold at max seq", {{9, M, with_expiry(0, "b")}, {5, P, "base"}}, {}, false, Op::Concat,
       {{"k", 9, P, "base+b"}}},
      {"folded value at base, no snapshot: seq 0", {{9, M, with_expiry(0, "b")}, {5, P, "base"}}, {}, true,
       Op::Concat, {{"k", 0, P, "base+b"}}},
      {"ttl base keeps its expiry when folded", {{9, M, with_expiry(0, "b")}, {5, T, with_expiry(7000, "base")}}, {},
       true, Op::Concat, {{"k", 9, T, with_expiry(7000, "base+b")}}},
      {"unmerged: operands then the base", {{9, M, with_expiry(0, "b")}, {5, P, "base"}}, {}, false, Op::Refuse,
       {{"k", 9, M, with_expiry(0, "b")}, {"k", 5, P, "base"}}},
      {"expired merge leaves max seq alone",
       {{12, M, with_expiry(500, "x")}, {7, P, "v"}}, {3}, false, Op::Concat, {{"k", 7, P, "v"}}},
      {"stripes: snapshot 10 splits 12,11 | 5",
       {{12, M, with_expiry(0, "c")}, {11, M, with_expiry(0, "b")}, {5, M, with_expiry(0, "a")}}, {10}, false,
       Op::Concat, {{"k", 12, M, with_expiry(0, "b+c")}, {"k", 5, M, with_expiry(0, "a")}}},
      {"stripes: snapshot 11 splits 12 | 11,5",
       {{12, M, with_expiry(0, "c")}, {11, M, with_expiry(0, "b")}, {5, M, with_expiry(0, "a")}}, {11}, false,
       Op::Concat, {{"k", 12, M, with_expiry(0, "c")}, {"k", 11, M, with_expiry(0, "a+b")}}},
      {"stripes without operator: one entry each",
       {{12, M, with_expiry(0, "c")}, {11, M, with_expiry(0, "b")}, {5, M, with_expiry(0, "a")}}, {10}, false,
       Op::None,
       {{"k", 12, M, with_expiry(0, "c")}, {"k", 11, M, with_expiry(0, "b")}, {"k", 5, M, with_expiry(0, "a")}}},
      {"one stripe folds all", {{12, M, with_expiry(0, "c")}, {11, M, with_expiry(0, "b")}}, {5}, false, Op::Concat,
       {{"k", 12, M, with_expiry(0, "b+c")}}},
      {"base not folded across a snapshot", {{9, M, with_expiry(0, "b")}, {5, P, "base"}}, {7}, false, Op::Concat,
       {{"k", 9, M, with_expiry(0, "b")}, {"k", 5, P, "base"}}},
      {"snapshot at the base's seq separates it", {{9, M, with_expiry(0, "b")}, {5, P, "base"}}, {5}, false,
       Op::Concat, {{"k", 9, M, with_expiry(0, "b")}, {"k", 5, P, "base"}}},
      {"snapshot below the base: fold", {{9, M, with_expiry(0, "b")}, {5, P, "base"}}, {3}, false, Op::Concat,
       {{"k", 9, P, "base+b"}}},
      {"base stripe folds its own operands",
       {{12, M, with_expiry(0, "c")}, {8, M, with_expiry(0, "b")}, {5, P, "base"}}, {10}, false, Op::Concat,
       {{"k", 12, M, with_expiry(0, "c")}, {"k", 8, P, "base+b"}}},
      {"delete below operands writes a tombstone", {{9, M, with_expiry(0, "b")}, {7, D, ""}}, {}, false, Op::Concat,
       {{"k", 9, M, with_expiry(0, "b")}, {"k", 7, D, ""}}},
      {"expired ttl below operands writes a tombstone", {{9, M, with_expiry(0, "b")}, {7, T, with_expiry(900, "x")}},
       {}, false, Op::Concat, {{"k", 9, M, with_expiry(0, "b")}, {"k", 7, D, ""}}},
      {"delete below operands at base: key skipped instead", {{9, M, with_expiry(0, "b")}, {7, D, ""}}, {}, true,
       Op::Concat, {{"k", 9, M, with_expiry(0, "b")}}, true},
      {"delete below operands above oldest snapshot stays", {{9, M, with_expiry(0, "b")}, {7, D, ""}}, {6}, true,
       Op::Concat, {{"k", 9, M, with_expiry(0, "b")}, {"k", 7, D, ""}}},
      {"striped operands then the tombstone",
       {{12, M, with_expiry(0, "c")}, {9, M, with_expiry(0, "b")}, {7, D, ""}}, {10}, false, Op::Concat,
       {{"k", 12, M, with_expiry(0, "c")}, {"k", 9, M, with_expiry(0, "b")}, {"k", 7, D, ""}}},
  };
  for (const auto& c : cases) {
    bool droppable = false;
    auto got = run_flush(c, &droppable);
    EXPECT_EQ(got, c.expected) << c.name << ": got " << (got.empty() ? "nothing" : testing::debug_string(got[0]));
    EXPECT_EQ(droppable, c.terminal_droppable) << c.name;
  }
}

TEST(CompactionAccumulatorTest, PushReportsTerminalEntries) {
  CompactionAccumulator acc("k", {}, kNone, [] { return kNow; });
  EXPECT_FALSE(acc.push({"k", 9, M}, "a", false));
  EXPECT_FALSE(acc.push({"k", 8, M}, with_expiry(1, "expired"), false));
  EXPECT_EQ(acc.pending_operands(), 1u);
  EXPECT_TRUE(acc.push({"k", 7, D}, "", false));
  EXPECT_FALSE(acc.seen_delete_flag());  // operands pending: no plain tombstone
  EXPECT_EQ(acc.max_sequence(), 9u);
}

TEST(CompactionAccumulatorTest, ResolveServesPointReads) {
  ConcatMerge concat;
  struct Case {
    std::string name;
    std::vector<In> input;
    const db::MergeOperator* op;
    std::optional<std::string> value;  // Value or Merged payload, else none
  };
  const std::vector<Case> cases = {
      {"put", {{3, P, "v"}}, nullptr, "v"},
      {"delete", {{3, D, ""}}, nullptr, std::nullopt},
      {"operand over delete", {{4, M, with_expiry(0, "x")}, {3, D, ""}}, &concat, "x"},
      {"operands over put", {{5, M, with_expiry(0, "y")}, {4, M, with_expiry(0, "x")}, {3, P, "v"}}, &concat, "v+x+y"},
      {"operands over put without operator", {{4, M, with_expiry(0, "x")}, {3, P, "v"}}, nullptr, std::nullopt},
      {"expired ttl", {{3, T, with_expiry(10, "v")}}, nullptr, std::nullopt},
      {"nothing", {}, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    CompactionAccumulator acc("k", {}, kNone, [] { return kNow; });
    for (const auto& in : c.input) {
      if (acc.push({"k", in.seq, in.type}, in.value, false)) break;
    }
    FoldResult r = acc.resolve(c.op, false);
    std::optional<std::string> got;
    if (auto* v = std::get_if<fold::Value>(&r)) got = v->bytes;
    if (auto* m = std::get_if<fold::Merged>(&r)) got = m->bytes;
    EXPECT_EQ(got, c.value) << c.name;
    // resolve leaves the state alone
    EXPECT_EQ(acc.pending_operands(), std::count_if(c.input.begin(), c.input.end(),
                                                    [](const In& i) { return i.type == M; }))
        << c.name;
  }
}

TEST(CompactionAccumulatorTest, ResolveVariants) {
  ConcatMerge concat;
  RefusingMerge refuse;
  CompactionAccumulator two("k", {}, kNone, [] { return kNow; });
  two.push({"k", 5, M}, with_expiry(0, "b"), false);
  two.push({"k", 4, M}, with_expiry(0, "a"), false);
  EXPECT_TRUE(std::holds_alternative<fold::Merged>(two.resolve(&concat, false)));
  EXPECT_TRUE(std::holds_alternative<fold::Operands>(two.resolve(&refuse, false)));
  EXPECT_TRUE(std::holds_alternative<fold::Operands>(two.resolve(nullptr, false)));
  two.push({"k", 3, P}, "v", false);
  auto unmerged = two.resolve(&refuse, false);
  ASSERT_TRUE(std::holds_alternative<fold::Unmerged>(unmerged));
  EXPECT_EQ(std::get<fold::Unmerged>(unmerged).base_seq, 3u);
  EXPECT_EQ(std::get<fold::Unmerged>(unmerged).operands, (std::vector<std::string>{"b", "a"}));

  CompactionAccumulator del("k", {}, kNone, [] { return kNow; });
  del.push({"k", 5, D}, "", true);
  EXPECT_TRUE(std::holds_alternative<fold::Noop>(del.resolve(nullptr, true)));
  EXPECT_TRUE(std::holds_alternative<fold::Delete>(del.resolve(nullptr, false)));
}

// The bytes of a flushed Merge entry: key "k" ++ trailer ((~12 << 8) | 2,
// big-endian), value expire_at 0 (LE) ++ payload.
TEST(CompactionAccumulatorTest, FlushedEntryBytes) {
  CompactionAccumulator acc("k", {}, kNone, [] { return kNow; });
  acc.push({"k", 12, M}, "ab", false);
  MergeArena arena;
  VectorSink sink;
  ASSERT_EQ(*acc.flush(arena, nullptr, sink, false, false), 1u + 8 + 10);
  ASSERT_EQ(sink.raw.size(), 1u);
  const std::string key("k\xff\xff\xff\xff\xff\xff\xf3\x02", 9);
  const std::string value("\x00\x00\x00\x00\x00\x00\x00\x00" "ab", 10);
  EXPECT_EQ(sink.raw[0].first, key);
  EXPECT_EQ(sink.raw[0].second, value);

  CompactionAccumulator ttl("k", {}, kNone, [] { return kNow; });
  ttl.push({"k", 1, T}, with_expiry(0x0102030405, "v"), false);
  VectorSink sink2;
  ASSERT_TRUE(ttl.flush(arena, nullptr, sink2, false, false));
  EXPECT_EQ(sink2.raw[0].first, std::string("k\xff\xff\xff\xff\xff\xff\xfe\x03", 9));
  EXPECT_EQ(sink2.raw[0].second, std::string("\x05\x04\x03\x02\x01\x00\x00\x00v", 9));
}

TEST(CompactionAccumulatorTest, SinkErrorKeepsTheState) {
  CompactionAccumulator acc("k", {}, kNone, [] { return kNow; });
  acc.push({"k", 9, M}, with_expiry(0, "b"), false);
  acc.push({"k", 8, M}, with_expiry(0, "a"), false);
  MergeArena arena;
  VectorSink sink;
  sink.fail = true;
  auto r = acc.flush(arena, nullptr, sink, false, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbErrorKind::InvalidKeyOrder);
  EXPECT_EQ(acc.pending_operands(), 2u);
  EXPECT_EQ(acc.max_sequence(), 9u);
}

TEST(CompactionAccumulatorTest, LossyUtf8ReplacesBadBytes) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8(std::string("a\xff" "b", 3)), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace quorvane::engine::version::compaction
