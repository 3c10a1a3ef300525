#include "db/cf/vector_passes.h"

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/cf/graph_zone_key.h"
#include "db/cf/scratch_dir.h"
#include "engine/batch/write_condition.h"
#include "engine/shard/vlog_format.h"
#include "util/error.h"

namespace quorvane::db::cf {
namespace {

using engine::batch::BatchEntry;
using engine::batch::WriteBatch;
using engine::batch::WriteBatchOp;
using engine::shard::Vlog;
using engine::shard::VlogRegistry;
using testing::ScratchDir;

constexpr ColumnFamilyId kGraphCf = 300;
constexpr ColumnFamilyId kUserCf = 1;

std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out.push_back(static_cast<char>(v));
  return out;
}

std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

// Selector 1 (zone byte 2) and the node id: a vector key without sub-graph.
std::string vector_key(uint64_t node) { return bytes({2}) + be64(node); }
std::string sub_graph_vector_key(uint32_t sub, uint64_t node) {
  return bytes({0xFE, static_cast<int>(sub >> 24), static_cast<int>((sub >> 16) & 0xFF),
                static_cast<int>((sub >> 8) & 0xFF), static_cast<int>(sub & 0xFF), 2}) +
         be64(node);
}

std::string floats(std::vector<float> v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

struct Fixture {
  ScratchDir dir;
  VlogRegistry registry;
  VectorApplyContext ctx;
  Fixture() {
    ctx.registry = &registry;
    ctx.is_graph_cf = [](ColumnFamilyId cf) { return cf == kGraphCf; };
    ctx.cf_dir = [this](ColumnFamilyId cf) { return dir.path + "/cf-" + std::to_string(cf); };
  }
};

std::vector<BatchEntry> entries_of(const WriteBatch& b) {
  std::vector<BatchEntry> out;
  auto it = b.iter();
  while (auto e = it.next()) out.push_back(*e);
  return out;
}

TEST(GraphZoneKeyTest, ParsesEveryForm) {
  struct Case {
    std::string name;
    std::string key;
    std::optional<uint8_t> selector;
    std::optional<uint32_t> sub;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"zone 1 is selector 0", bytes({1, 'a'}), 0, std::nullopt, "a"},
      {"zone 10 is selector 9", bytes({10}), 9, std::nullopt, ""},
      {"sub-graph 7", bytes({0xFE, 0, 0, 0, 7, 2, 'x'}), 1, 7u, "x"},
      {"sub-graph id is big-endian", bytes({0xFE, 1, 2, 3, 4, 3}), 2, 0x01020304u, ""},
      {"empty key", "", std::nullopt, std::nullopt, ""},
      {"zone 0", bytes({0, 1}), std::nullopt, std::nullopt, ""},
      {"zone 11", bytes({11, 1}), std::nullopt, std::nullopt, ""},
      {"0xFE key of 5 bytes", bytes({0xFE, 0, 0, 0, 7}), std::nullopt, std::nullopt, ""},
      {"0xFE key with zone 0", bytes({0xFE, 0, 0, 0, 7, 0, 1}), std::nullopt, std::nullopt, ""},
      {"0xFE key with zone 11", bytes({0xFE, 0, 0, 0, 7, 11}), std::nullopt, std::nullopt, ""},
      {"0xFF", bytes({0xFF, 1}), std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_graph_zone_key(c.key);
    ASSERT_EQ(parsed.has_value(), c.selector.has_value()) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->selector, *c.selector) << c.name;
    EXPECT_EQ(parsed->sub_graph, c.sub) << c.name;
    EXPECT_EQ(parsed->payload, c.payload) << c.name;
  }
}

TEST(GraphZoneKeyTest, VectorKeysNeedSelectorOneAndEightBytes) {
  EXPECT_EQ(parse_vector_key(vector_key(0x0102030405060708)), (VectorKey{std::nullopt, 0x0102030405060708}));
  EXPECT_EQ(parse_vector_key(sub_graph_vector_key(7, 9)), (VectorKey{7u, 9}));
  EXPECT_FALSE(parse_vector_key(bytes({2}) + std::string(7, 'a'))) << "7-byte payload";
  EXPECT_FALSE(parse_vector_key(bytes({2}) + std::string(9, 'a'))) << "9-byte payload";
  EXPECT_FALSE(parse_vector_key(bytes({1}) + be64(5))) << "selector 0";
  EXPECT_FALSE(parse_vector_key(bytes({3}) + be64(5))) << "selector 2";
}

TEST(VectorVlogSettingTest, OffOnlyForZeroFalseOff) {
  const std::vector<std::pair<std::optional<std::string_view>, bool>> cases = {
      {std::nullopt, true}, {"0", false},  {"false", false}, {"FALSE", false}, {"Off", false},
      {"1", true},          {"no", true},  {"", true},       {"00", true},     {"true", true},
  };
  for (const auto& [value, on] : cases) {
    EXPECT_EQ(parse_vector_vlog_setting(value), on) << (value ? std::string(*value) : "unset");
  }
}

TEST(VectorPointerTest, FifteenByteLayout) {
  // generation 0x0102030405060708, 3 elements, crc 0xAABBCCDD.
  const std::string expected = bytes({0xFD, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x03, 0x00, 0xDD, 0xCC,
                                      0xBB, 0xAA});
  EXPECT_EQ((engine::shard::VlogHandle{0x0102030405060708, 3, 0xAABBCCDD}.encode()), expected);
}

TEST(SeparateVectorValuesTest, RewritesQualifyingPutsInOrder) {
  Fixture f;
  const std::string vec = floats({1.0f, 2.0f, 3.0f});
  WriteBatch b;
  b.put(kUserCf, "plain", "v");
  b.put(kGraphCf, vector_key(42), vec);
  b.del(kGraphCf, "gone");
  b.merge(kGraphCf, "m", "operand", 77);
  b.put(kGraphCf, sub_graph_vector_key(7, 43), floats({4.0f}));

  auto out = separate_vector_values(f.ctx, 9, b);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(out->has_value());
  const auto e = entries_of(**out);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].op, WriteBatchOp::PUT);
  EXPECT_EQ(e[0].value, "v");
  // The pointer: tag, generation 9, 3 elements, CRC-32 of the bytes.
  const uint32_t crc = engine::shard::vlog_payload_crc(vec);
  const std::string pointer = bytes({0xFD, 9, 0, 0, 0, 0, 0, 0, 0, 3, 0, static_cast<int>(crc & 0xFF),
                                     static_cast<int>((crc >> 8) & 0xFF), static_cast<int>((crc >> 16) & 0xFF),
                                     static_cast<int>(crc >> 24)});
  EXPECT_EQ(e[1].cf_id, kGraphCf);
  EXPECT_EQ(e[1].key, vector_key(42));
  EXPECT_EQ(e[1].value, pointer);
  EXPECT_EQ(e[2].op, WriteBatchOp::DELETE);
  EXPECT_EQ(e[2].key, "gone");
  EXPECT_EQ(e[3].op, WriteBatchOp::MERGE);
  EXPECT_EQ(e[3].value, "operand");
  EXPECT_EQ(e[3].expire_at, 77u);
  EXPECT_EQ(e[4].value.size(), 15u);

  auto main_log = Vlog::registry_get(f.registry, kGraphCf, std::nullopt);
  ASSERT_TRUE(main_log);
  auto read = main_log->read(42, 9, crc);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  auto sub_log = Vlog::registry_get(f.registry, kGraphCf, 7u);
  ASSERT_TRUE(sub_log) << "the sub-graph's vector goes to the log of sub-graph 7";
  EXPECT_TRUE(sub_log->is_live(43, 9));
  EXPECT_FALSE(main_log->is_live(43, 9));
}

TEST(SeparateVectorValuesTest, LeavesNonQualifyingBatchesAlone) {
  Fixture f;
  struct Case {
    std::string name;
    WriteBatch batch;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto fill) {
    WriteBatch b;
    fill(b);
    cases.push_back({std::move(name), std::move(b)});
  };
  add("not a graph family", [](WriteBatch& b) { b.put(kUserCf, vector_key(1), floats({1.0f})); });
  add("length not a multiple of 4", [](WriteBatch& b) { b.put(kGraphCf, vector_key(1), "abcdef"); });
  add("15-byte value", [](WriteBatch& b) { b.put(kGraphCf, vector_key(1), std::string(15, 'x')); });
  add("empty value", [](WriteBatch& b) { b.put(kGraphCf, vector_key(1), ""); });
  add("expiring", [](WriteBatch& b) { b.put(kGraphCf, vector_key(1), floats({1.0f}), 5); });
  add("selector 0", [](WriteBatch& b) { b.put(kGraphCf, bytes({1}) + be64(1), floats({1.0f})); });
  add("selector 2", [](WriteBatch& b) { b.put(kGraphCf, bytes({3}) + be64(1), floats({1.0f})); });
  add("7-byte payload", [](WriteBatch& b) { b.put(kGraphCf, bytes({2}) + std::string(7, 'a'), floats({1.0f})); });
  add("above one record", [](WriteBatch& b) {
    b.put(kGraphCf, vector_key(1), std::string(engine::shard::kVlogMaxPayloadBytes + 4, 'a'));
  });
  add("a conditional entry beside vectors", [](WriteBatch& b) {
    b.put(kGraphCf, vector_key(1), floats({1.0f}));
    b.cond_put(kGraphCf, "k", "v", 0, engine::batch::WriteCondition{engine::batch::IfAbsent{}});
  });
  for (const auto& c : cases) {
    auto out = separate_vector_values(f.ctx, 1, c.batch);
    ASSERT_TRUE(out) << c.name;
    EXPECT_FALSE(out->has_value()) << c.name;
  }
  EXPECT_TRUE(Vlog::registry_for_cf(f.registry, kGraphCf).empty()) << "nothing was appended";
}

TEST(SeparateVectorValuesTest, RepeatedApplyYieldsTheSamePointer) {
  Fixture f;
  WriteBatch b;
  b.put(kGraphCf, vector_key(5), floats({1.5f, 2.5f}));
  auto first = separate_vector_values(f.ctx, 11, b);
  auto second = separate_vector_values(f.ctx, 11, b);
  ASSERT_TRUE(first && first->has_value() && second && second->has_value());
  EXPECT_EQ((*first)->entries, (*second)->entries);
  auto log = Vlog::registry_get(f.registry, kGraphCf, std::nullopt);
  EXPECT_EQ(log->segment_stats().begin()->second.records, 1u) << "the record is written once";
}

TEST(SeparateVectorValuesTest, OpenFailureIsIo) {
  Fixture f;
  // A plain file where the family's directory should be.
  f.ctx.cf_dir = [&](ColumnFamilyId) { return f.dir.path + "/file"; };
  { std::FILE* fp = std::fopen((f.dir.path + "/file").c_str(), "w"); std::fclose(fp); }
  WriteBatch b;
  b.put(kGraphCf, vector_key(5), floats({1.0f}));
  auto out = separate_vector_values(f.ctx, 1, b);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, DbErrorKind::Io);
}

TEST(ApplyBatchNoWalAtTest, TombstonesOnlyAfterASuccessfulApply) {
  Fixture f;
  // Node 8's vector written at index 3.
  WriteBatch put;
  put.put(kGraphCf, vector_key(8), floats({1.0f}));
  auto ok = [](WriteBatch) -> DbResult<ApplyAck> { return ApplyAck{}; };
  std::vector<std::pair<ColumnFamilyId, uint64_t>> noted;
  auto note = [&](ColumnFamilyId cf, uint64_t i) { noted.emplace_back(cf, i); };
  ASSERT_TRUE(apply_batch_no_wal_at(f.ctx, 3, put, true, ok, note));
  auto log = Vlog::registry_get(f.registry, kGraphCf, std::nullopt);
  ASSERT_TRUE(log && log->is_live(8, 3));

  WriteBatch del;
  del.del(kGraphCf, vector_key(8));
  auto failing = [](WriteBatch) -> DbResult<ApplyAck> { return std::unexpected(DbError::memtable_busy("busy")); };
  auto failed = apply_batch_no_wal_at(f.ctx, 4, del, true, failing, note);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(log->is_live(8, 3)) << "a failed apply leaves the vector live";

  auto cond_failed = [](WriteBatch) -> DbResult<ApplyAck> {
    ApplyAck a;
    a.kind = ApplyAck::Kind::ConditionFailed;
    return a;
  };
  ASSERT_TRUE(apply_batch_no_wal_at(f.ctx, 4, del, true, cond_failed, note));
  EXPECT_TRUE(log->is_live(8, 3)) << "a failed condition wrote nothing";

  ASSERT_TRUE(apply_batch_no_wal_at(f.ctx, 5, del, true, ok, note));
  EXPECT_FALSE(log->is_live(8, 3));
  EXPECT_EQ(noted, (std::vector<std::pair<ColumnFamilyId, uint64_t>>{{kGraphCf, 3}, {kGraphCf, 4}, {kGraphCf, 5}}));
}

TEST(ApplyBatchNoWalAtTest, ResolveReceivesTheRewrittenBatchOnlyWhenEnabled) {
  for (bool enabled : {true, false}) {
    Fixture f;
    WriteBatch b;
    b.put(kGraphCf, vector_key(1), floats({1.0f, 2.0f, 3.0f}));
    std::string stored;
    auto capture = [&](WriteBatch applied) -> DbResult<ApplyAck> {
      stored = std::string(applied.iter().next()->value);
      return ApplyAck{};
    };
    ASSERT_TRUE(apply_batch_no_wal_at(f.ctx, 12, b, enabled, capture, [](ColumnFamilyId, uint64_t) {}));
    if (enabled) {
      ASSERT_EQ(stored.size(), 15u);
      EXPECT_EQ(static_cast<uint8_t>(stored[0]), 0xFD);
      EXPECT_EQ(stored.substr(1, 10), bytes({12, 0, 0, 0, 0, 0, 0, 0, 3, 0}));
    } else {
      EXPECT_EQ(stored, floats({1.0f, 2.0f, 3.0f}));
    }
  }
}

TEST(PlanVectorTombstonesTest, DeleteNeverOpensALogAndSkipsThisBatchsRecord) {
  Fixture f;
  WriteBatch del;
  del.del(kGraphCf, vector_key(1));
  del.del(kUserCf, vector_key(2));
  del.del(kGraphCf, "not a vector key");
  EXPECT_TRUE(plan_vector_tombstones(f.ctx, del, 10).empty());
  EXPECT_TRUE(Vlog::registry_for_cf(f.registry, kGraphCf).empty()) << "no log opened for a delete";

  // Delete then put of node 1 at index 10, applied twice (a repeated Raft
  // apply): the second plan must not kill the record the first one wrote.
  WriteBatch replace;
  replace.del(kGraphCf, vector_key(1));
  replace.put(kGraphCf, vector_key(1), floats({1.0f}));
  auto ok = [](WriteBatch) -> DbResult<ApplyAck> { return ApplyAck{}; };
  ASSERT_TRUE(apply_batch_no_wal_at(f.ctx, 10, replace, true, ok, [](ColumnFamilyId, uint64_t) {}));
  ASSERT_TRUE(apply_batch_no_wal_at(f.ctx, 10, replace, true, ok, [](ColumnFamilyId, uint64_t) {}));
  auto log = Vlog::registry_get(f.registry, kGraphCf, std::nullopt);
  EXPECT_TRUE(log->is_live(1, 10));

  // Put then delete in one batch: the row ends deleted, so does its vector.
  WriteBatch put_then_delete;
  put_then_delete.put(kGraphCf, vector_key(1), floats({2.0f}));
  put_then_delete.del(kGraphCf, vector_key(1));
  EXPECT_THAT(plan_vector_tombstones(f.ctx, put_then_delete, 11),
              ::testing::UnorderedElementsAre(VectorTombstone{kGraphCf, std::nullopt, 1, 11},
                                              VectorTombstone{kGraphCf, std::nullopt, 1, 10}));
  ASSERT_TRUE(apply_batch_no_wal_at(f.ctx, 11, put_then_delete, true, ok, [](ColumnFamilyId, uint64_t) {}));
  EXPECT_FALSE(log->is_live(1, 10));
  EXPECT_FALSE(log->is_live(1, 11));
}

}  // namespace
}  // namespace quorvane::db::cf

namespace quorvane::db::cf {
namespace {

// The compaction hook moves an inline vector into the family's value log
// and hands back the pointer; what the log refuses stays inline.
TEST(VlogVectorHookTest, MovesInlineVectorsIntoTheValueLog) {
  Fixture fx;
  VlogVectorHook hook(fx.ctx, kGraphCf);
  const std::string vec = floats({1.5f, -2.0f, 3.25f});
  for (std::optional<uint32_t> sub : {std::optional<uint32_t>(), std::optional<uint32_t>(7)}) {
    SCOPED_TRACE(sub ? "sub-graph 7" : "no sub-graph");
    auto pointer = hook.relocate(sub, 9, 42, vec);
    ASSERT_TRUE(pointer.has_value());
    ASSERT_EQ(pointer->size(), 15u);
    auto handle = engine::shard::VlogHandle::decode(*pointer);
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->generation, 42u);
    EXPECT_EQ(handle->count, 3u);
    auto log = Vlog::registry_get(fx.registry, kGraphCf, sub);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->read(9, 42, handle->crc), (std::vector<float>{1.5f, -2.0f, 3.25f}));
    // The same (node, sequence) again reuses the record.
    EXPECT_EQ(hook.relocate(sub, 9, 42, vec), pointer);
  }
  EXPECT_EQ(hook.relocate(std::nullopt, 10, 43, std::string(262144, '\0')), std::nullopt)
      << "a vector too large for one record stays inline";
}

}  // namespace
}  // namespace quorvane::db::cf
