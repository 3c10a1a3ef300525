#include "engine/batch/write_batch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/batch/key_changes.h"
#include "util/error.h"

namespace quorvane::engine::batch {
namespace {

std::string hex(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

struct Walked {
  WriteBatchOp op;
  ColumnFamilyId cf;
  uint64_t expire_at;
  std::optional<WriteCondition> cond;
  std::string key;
  std::string value;
  bool operator==(const Walked&) const = default;
};

std::vector<Walked> walk(const WriteBatch& b) {
  std::vector<Walked> out;
  auto it = b.iter();
  while (auto e = it.next()) {
    out.push_back({e->op, e->cf_id, e->expire_at, e->condition, std::string(e->key), std::string(e->value)});
  }
  return out;
}

TEST(WriteBatchFormTest, EmptyBatch) {
  WriteBatch b;
  EXPECT_EQ(b.encode(), hex({0, 0, 0, 0}));
  auto d = WriteBatch::decode(hex({0, 0, 0, 0}));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->count, 0u);
  EXPECT_TRUE(d->entries.empty());
  for (size_t n = 0; n < 4; ++n) {
    EXPECT_FALSE(WriteBatch::decode(std::string(n, '\0')).has_value()) << n;
  }
}

TEST(WriteBatchFormTest, DeleteExample) {
  WriteBatch b;
  b.del(7, "k");
  EXPECT_EQ(b.entries, hex({0x02, 0x07, 0, 0, 0, 0x01, 0, 0, 0, 0x6b}));
  const std::string proposal = hex({0x01, 0, 0, 0, 0x01, 0x07, 0, 0, 0, 0x01, 0, 0, 0, 0x6b, 0, 0, 0, 0});
  EXPECT_EQ(b.encode(), proposal);
  b.global_cf_ids = true;
  std::string global = proposal;
  global[4] = static_cast<char>(0x81);
  EXPECT_EQ(b.encode(), global);

  for (const auto& bytes : {proposal, global}) {
    auto d = WriteBatch::decode(bytes);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->entries, b.entries);
    EXPECT_EQ(d->global_cf_ids, bytes == global);
    EXPECT_FALSE(d->put_only);
    EXPECT_EQ(d->cf_ids, std::vector<ColumnFamilyId>{7});
  }
}

TEST(WriteBatchFormTest, PutMergeAndConditionalEntriesHaveTheirBytes) {
  WriteBatch b;
  b.put(2, "ab", "xyz", 0x0102030405060708);
  b.merge(3, "m", "o");
  b.cond_put(2, "c", "v", 0, IfSeqEquals{9});
  b.cond_delete(4, "d", IfAbsent{});
  const std::string entries =
      hex({0x01, 0x02, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x02, 0, 0, 0, 'a', 'b', 0x03, 0,
           0, 0, 'x', 'y', 'z'}) +
      hex({0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 'm', 0x01, 0, 0, 0, 'o'}) +
      hex({0x04, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x08, 0, 0, 0, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0,
           0, 'c', 0x01, 0, 0, 0, 'v'}) +
      hex({0x05, 0x04, 0, 0, 0, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0, 'd'});
  EXPECT_EQ(b.entries, entries);
  EXPECT_EQ(b.cf_ids, (std::vector<ColumnFamilyId>{2, 3, 4}));
  EXPECT_EQ(b.count, 4u);
  EXPECT_TRUE(b.has_conditional);

  // Proposal form: count, then proposal op codes; other bytes unchanged.
  std::string proposal = hex({0x04, 0, 0, 0}) + entries;
  proposal[4] = 0x00;
  proposal[4 + 26] = 0x02;
  proposal[4 + 26 + 23] = 0x03;
  proposal[4 + 26 + 23 + 36] = 0x04;
  EXPECT_EQ(b.encode(), proposal);

  auto d = WriteBatch::decode(proposal);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(walk(*d), walk(b));
  EXPECT_EQ(d->size_estimate, b.size_estimate);
  auto w = WriteBatch::decode_wal_entries(entries);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->entries, entries);
  EXPECT_EQ(w->count, 4u);
  EXPECT_FALSE(w->global_cf_ids);
}

TEST(WriteBatchFormTest, MalformedProposals) {
  WriteBatch one;
  one.put(1, "k", "v");
  const std::string good = one.encode();
  std::string count_too_big = good;
  count_too_big[0] = 2;
  std::string op_five = good;
  op_five[4] = 0x05;
  std::string op_five_global = good;
  op_five_global[4] = static_cast<char>(0x85);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"count larger than entries", count_too_big},
      {"bytes after counted entries", good + "x"},
      {"op 5", op_five},
      {"op 5 with global bit", op_five_global},
      {"cut inside the value", good.substr(0, good.size() - 1)},
      {"cut inside the header", good.substr(0, 7)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(WriteBatch::decode(c.bytes).has_value()) << c.name;
  }
}

TEST(WriteBatchFormTest, DecodedDeleteSkipsItsValueBytes) {
  const std::string bytes =
      hex({0x01, 0, 0, 0, 0x01, 0x07, 0, 0, 0, 0x01, 0, 0, 0, 'k', 0x02, 0, 0, 0, 'z', 'z'});
  auto d = WriteBatch::decode(bytes);
  ASSERT_TRUE(d.has_value());
  WriteBatch expected;
  expected.del(7, "k");
  EXPECT_EQ(d->entries, expected.entries);
}

TEST(WriteBatchFormTest, MalformedWalEntries) {
  WriteBatch b;
  b.put(1, "key", "value");
  const std::string good = b.entries;
  EXPECT_TRUE(WriteBatch::decode_wal_entries("").has_value());
  EXPECT_FALSE(WriteBatch::decode_wal_entries(good.substr(0, good.size() - 1)).has_value());
  EXPECT_FALSE(WriteBatch::decode_wal_entries(good + hex({0x06, 1, 0, 0, 0})).has_value());
  EXPECT_FALSE(WriteBatch::decode_wal_entries(good + hex({0x01, 1, 0})).has_value());
  EXPECT_FALSE(WriteBatch::decode_wal_entries(hex({0x05, 1, 0, 0, 0, 0x09, 0, 0, 0, 0})).has_value());
}

TEST(WriteBatchBuilderTest, FlagsIdsAndSizeEstimate) {
  WriteBatch b;
  b.put(5, "abc", "defg");
  EXPECT_EQ(b.size_estimate, 20u);
  EXPECT_TRUE(b.put_only);
  b.put(3, "k", "v");
  b.put(5, "k", "v");
  EXPECT_EQ(b.cf_ids, (std::vector<ColumnFamilyId>{5, 3}));
  b.del(5, "abc");
  EXPECT_EQ(b.size_estimate, 20u + 15u + 15u + 8u);
  EXPECT_FALSE(b.put_only);
  b.put(5, "x", "y");
  EXPECT_FALSE(b.put_only);
  EXPECT_FALSE(b.has_conditional);

  WriteBatch c;
  c.merge(1, "ab", "cde");
  EXPECT_EQ(c.size_estimate, 18u);
  c.cond_put(1, "ab", "cde", 0, IfValueEquals{"xy"});
  EXPECT_EQ(c.size_estimate, 18u + 2 + 3 + 2 + 18);
  c.cond_delete(1, "ab", IfSeqEquals{1});
  EXPECT_EQ(c.size_estimate, 18u + 25 + 2 + 8 + 10);
  EXPECT_TRUE(c.has_conditional);
  EXPECT_EQ(c.count, 3u);
}

TEST(WriteConditionTest, EncodedForms) {
  struct Case {
    const char* name;
    WriteCondition cond;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"IfAbsent", IfAbsent{}, hex({1, 0, 0, 0, 0})},
      {"IfExists", IfExists{}, hex({2, 0, 0, 0, 0})},
      {"IfValueEquals", IfValueEquals{"ab"}, hex({3, 2, 0, 0, 0, 'a', 'b'})},
      {"IfValueEquals empty", IfValueEquals{""}, hex({3, 0, 0, 0, 0})},
      {"IfSeqEquals", IfSeqEquals{0x0102}, hex({4, 8, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0})},
      {"IfReadSetUnchanged",
       IfReadSetUnchanged{{{7, 5, "k"}}},
       hex({5, 21, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'k'})},
      {"IfReadSetUnchanged empty", IfReadSetUnchanged{}, hex({5, 4, 0, 0, 0, 0, 0, 0, 0})},
      {"IfAbsentAndGuardBelow",
       IfAbsentAndGuardBelow{3, 100, "g"},
       hex({6, 17, 0, 0, 0, 3, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'g'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    c.cond.encode(&out);
    EXPECT_EQ(out, c.bytes);
    auto d = WriteCondition::decode(c.bytes + "trailing");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->first, c.cond);
    EXPECT_EQ(d->second, c.bytes.size());
  }
}

TEST(WriteConditionTest, DecodeRejectsAndAccepts) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"too short", hex({1, 0, 0, 0}), false},
      {"payload missing", hex({3, 2, 0, 0, 0, 'a'}), false},
      {"IfAbsent with payload is skipped", hex({1, 2, 0, 0, 0, 'x', 'y'}), true},
      {"IfExists with payload is skipped", hex({2, 1, 0, 0, 0, 'x'}), true},
      {"IfSeqEquals length 7", hex({4, 7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}), false},
      {"IfSeqEquals length 9", hex({4, 9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), false},
      {"IfReadSetUnchanged below 4", hex({5, 3, 0, 0, 0, 0, 0, 0}), false},
      {"IfReadSetUnchanged leftover", hex({5, 5, 0, 0, 0, 0, 0, 0, 0, 9}), false},
      {"IfReadSetUnchanged fewer items than count", hex({5, 4, 0, 0, 0, 1, 0, 0, 0}), false},
      {"IfReadSetUnchanged key past payload",
       hex({5, 20, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}), false},
      {"IfAbsentAndGuardBelow length not 16 + key",
       hex({6, 18, 0, 0, 0, 3, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'g', 'h'}), false},
      {"IfAbsentAndGuardBelow below 16", hex({6, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       false},
      {"tag 0", hex({0, 0, 0, 0, 0}), false},
      {"tag 7", hex({7, 0, 0, 0, 0}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteCondition::decode(c.bytes).has_value(), c.ok) << c.name;
  }
  auto skipped = WriteCondition::decode(hex({1, 2, 0, 0, 0, 'x', 'y'}));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->second, 7u);
}

std::string validate_text(const WriteBatch& b) {
  auto r = b.validate_for_apply();
  if (r) return "ok";
  EXPECT_EQ(r.error().kind, DbErrorKind::Corruption);
  return r.error().message;
}

WriteBatch raw(std::string entries, uint32_t count) {
  WriteBatch b;
  b.entries = std::move(entries);
  b.count = count;
  return b;
}

TEST(WriteBatchValidateTest, LimitsAtTheirEdges) {
  WriteBatch ok;
  ok.put(1, std::string(MAX_KEY_LEN, 'k'), std::string(MAX_VALUE_LEN, 'v'));
  ok.del(1, std::string(MAX_KEY_LEN, 'k'));
  EXPECT_EQ(validate_text(ok), "ok");

  WriteBatch long_key;
  long_key.put(1, std::string(MAX_KEY_LEN + 1, 'k'), "v");
  EXPECT_EQ(validate_text(long_key),
            "WriteBatch::validate_for_apply: cf=1 op=1: key_len 65537 exceeds MAX_KEY_LEN 65536 (corrupt record)");
  WriteBatch long_value;
  long_value.merge(2, "k", std::string(MAX_VALUE_LEN + 1, 'v'));
  EXPECT_EQ(validate_text(long_value),
            "WriteBatch::validate_for_apply: cf=2 op=3: val_len 67108865 exceeds MAX_VALUE_LEN 67108864 (corrupt "
            "record)");
  WriteBatch long_cond_value;
  long_cond_value.cond_put(2, "k", std::string(MAX_VALUE_LEN + 1, 'v'), 0, IfAbsent{});
  EXPECT_EQ(validate_text(long_cond_value),
            "WriteBatch::validate_for_apply: cf=2 op=COND_PUT: val_len 67108865 exceeds MAX_VALUE_LEN 67108864 "
            "(corrupt record)");
  WriteBatch long_delete;
  long_delete.del(4, std::string(MAX_KEY_LEN + 1, 'k'));
  EXPECT_EQ(validate_text(long_delete),
            "WriteBatch::validate_for_apply: cf=4 op=DELETE: key_len 65537 exceeds MAX_KEY_LEN 65536 (corrupt "
            "record)");
}

TEST(WriteBatchValidateTest, FaultTexts) {
  const std::string P = "WriteBatch::validate_for_apply: ";
  // PUT cf 1 "k" -> "v": 1 | 01000000 | 8 x 0 | 01000000 | k | 01000000 | v  (23 bytes)
  WriteBatch put;
  put.put(1, "k", "v");
  const std::string p = put.entries;
  WriteBatch del;
  del.del(9, "dk");
  const std::string d = del.entries;
  WriteBatch cput;
  cput.cond_put(3, "k", "vv", 0, IfAbsent{});
  const std::string cp = cput.entries;  // 1+4+8+5+4+1+4+2 = 29 bytes
  WriteBatch cdel;
  cdel.cond_delete(6, "k", IfExists{});
  const std::string cd = cdel.entries;  // 1+4+5+4+1 = 15 bytes

  std::string huge_key_len = p;
  huge_key_len[13] = static_cast<char>(0xff);
  std::string bad_cond = cd;
  bad_cond[5] = 9;

  struct Case {
    const char* name;
    WriteBatch batch;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"truncated header", raw(p + "\x01\x02", 2),
       P + "truncated entry header at offset 23 (need op+cf=5 bytes, have 2)"},
      {"truncated expire_at", raw(p.substr(0, 10), 1), P + "cf=1 op=1: truncated expire_at at offset 5"},
      {"truncated key_len", raw(p.substr(0, 15), 1), P + "cf=1 op=1: truncated key_len at offset 13"},
      {"key past end", raw(huge_key_len.substr(0, 20), 1),
       P + "cf=1 op=1: key_len 255 overruns buffer (offset 17, remaining 3)"},
      {"truncated val_len", raw(p.substr(0, 20), 1), P + "cf=1 op=1: truncated val_len at offset 18"},
      {"value past end", raw(p.substr(0, 22), 1),
       P + "cf=1 op=1: val_len 1 overruns buffer (offset 22, remaining 0)"},
      {"delete truncated key_len", raw(d.substr(0, 7), 1), P + "cf=9 op=DELETE: truncated key_len at offset 5"},
      {"delete key past end", raw(d.substr(0, 10), 1),
       P + "cf=9 op=DELETE: key_len 2 overruns buffer (offset 9, remaining 1)"},
      {"cond put truncated expire_at", raw(cp.substr(0, 8), 1),
       P + "cf=3 op=COND_PUT: truncated expire_at at offset 5"},
      {"cond put truncated key_len", raw(cp.substr(0, 20), 1), P + "cf=3 op=4: truncated key_len at offset 18"},
      {"cond put truncated val_len", raw(cp.substr(0, 24), 1),
       P + "cf=3 op=COND_PUT: truncated val_len at offset 23"},
      {"cond put value past end", raw(cp.substr(0, 28), 1),
       P + "cf=3 op=COND_PUT: val_len 2 overruns buffer (offset 27, remaining 1)"},
      {"cond delete bad condition", raw(bad_cond, 1), P + "cf=6 op=5: malformed write condition at offset 5"},
      {"cond delete key past end", raw(cd.substr(0, 14), 1),
       P + "cf=6 op=5: key_len 1 overruns buffer (offset 14, remaining 0)"},
      {"invalid op", raw(p + hex({0x07, 0x2a, 0, 0, 0, 0}), 2),
       P + "cf=42: invalid op tag 7 at offset 23 (corrupt record)"},
      {"count mismatch", raw("", 1), P + "count mismatch — header says 1 entries, buffer holds 0 (corrupt record)"},
      {"count mismatch after entries", raw(p + d, 3),
       P + "count mismatch — header says 3 entries, buffer holds 2 (corrupt record)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_text(c.batch), c.text) << c.name;
  }
}

TEST(WriteBatchWalkTest, StripTranslateAndKeyChanges) {
  WriteBatch b;
  b.put(1, "a", "1", 77);
  b.cond_put(2, "b", "2", 88, IfAbsent{});
  b.del(1, "c");
  b.cond_delete(3, "d", IfExists{});
  b.merge(2, "e", "5");

  WriteBatch plain = WriteBatch::strip_conditions(b.entries);
  WriteBatch expected;
  expected.put(1, "a", "1", 77);
  expected.put(2, "b", "2", 88);
  expected.del(1, "c");
  expected.del(3, "d");
  expected.merge(2, "e", "5");
  EXPECT_EQ(plain.entries, expected.entries);
  EXPECT_FALSE(plain.has_conditional);
  EXPECT_EQ(plain.size_estimate, expected.size_estimate);

  auto total = b.translate_cf_ids([](ColumnFamilyId id) -> std::optional<ColumnFamilyId> { return id + 100; });
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(total->cf_ids, (std::vector<ColumnFamilyId>{101, 102, 103}));
  auto before = walk(b);
  auto after = walk(*total);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    before[i].cf += 100;
    EXPECT_EQ(before[i], after[i]);
  }
  EXPECT_FALSE(total->global_cf_ids);
  auto partial = b.translate_cf_ids([](ColumnFamilyId id) -> std::optional<ColumnFamilyId> {
    if (id == 3) return std::nullopt;
    return id;
  });
  EXPECT_FALSE(partial.has_value());

  EXPECT_EQ(b.key_changes(), (std::vector<KeyChange>{{"a", 1, false},
                                                     {"b", 2, false},
                                                     {"c", 1, true},
                                                     {"d", 3, true},
                                                     {"e", 2, false}}));
}

TEST(WriteBatchWalkTest, WalkOverTruncatedBuilderBytesIsAnInvariantViolation) {
  WriteBatch b;
  b.put(1, "key", "value");
  WriteBatchIterator it(std::string_view(b.entries).substr(0, b.entries.size() - 2));
  EXPECT_THROW(it.next(), util::InvariantViolation);
  // An op byte outside 1..5 ends the walk quietly.
  std::string odd = b.entries + hex({0x09, 0, 0, 0, 0});
  WriteBatchIterator it2(odd);
  EXPECT_TRUE(it2.next().has_value());
  EXPECT_FALSE(it2.next().has_value());
}

TEST(KeyChangeChannelTest, PublishesToEverySubscriber) {
  KeyChangeChannel channel(2);
  WriteBatch empty;
  publish_key_changes(channel, empty.entries);  // no receiver, nothing to send
  auto r1 = channel.subscribe();
  auto r2 = channel.subscribe();
  publish_key_changes(channel, empty.entries);
  EXPECT_FALSE(r1->try_recv().has_value());

  WriteBatch b;
  b.put(1, "k", "v");
  b.del(2, "d");
  publish_key_changes(channel, b.entries);
  for (auto& r : {r1, r2}) {
    auto got = r->try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, (std::vector<KeyChange>{{"k", 1, false}, {"d", 2, true}}));
  }
  // A slow receiver loses the oldest lists beyond its capacity.
  for (int i = 0; i < 3; ++i) publish_key_changes(channel, b.entries);
  EXPECT_EQ(r1->lagged(), 1u);
  r2.reset();
  EXPECT_EQ(channel.receiver_count(), 1u);
}

}  // namespace
}  // namespace quorvane::engine::batch
