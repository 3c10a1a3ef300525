// DbSM::apply over a real database: the payload forms, conditional
// outcomes, translation of metadata-global ids with the one heal, and the
// state left behind by failures.
#include <cstdlib>

#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include <fmt/format.h>

#include "raft/sm/db_sm.h"
#include "util/runtime.h"

namespace quorvane::raft::sm {
namespace {

using engine::batch::IfAbsent;
using engine::batch::IfValueEquals;
using engine::batch::WriteBatch;

constexpr uint64_t kShard = 7;
constexpr std::string_view kAnchor = "zquorvane:op-digest-anchor:v1";

class DbSmApplyTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    ::unsetenv("QUORVANE_OPSTREAM_DIGEST");
    open();
    sm = make_sm();
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_OPSTREAM_DIGEST");
    sm.reset();
    DbFixture::TearDown();
  }
  std::shared_ptr<DbSM> make_sm() {
    auto range = std::make_shared<ShardRangeCell>();
    range->range.shard_id = kShard;
    auto m = std::make_shared<DbSM>(db);
    m->with_range(range).with_cf_ids({1});
    return m;
  }
  static std::string prefixed(const WriteBatch& b) { return std::string(1, '\0') + b.encode(); }

  std::shared_ptr<DbSM> sm;
};

// Payload forms: what each does to the applied index and the data.
TEST_F(DbSmApplyTest, PayloadFormsTable) {
  WriteBatch one;
  one.put(1, "k-plain", "v1");
  WriteBatch wrapped;
  wrapped.put(1, "k-wrapped", "v2");
  WriteBatch wide;  // 256 entries: the count's low byte is 0x00
  for (int i = 0; i < 256; ++i) wide.put(1, "w" + std::to_string(i), "x");
  ASSERT_EQ(wide.encode()[0], '\0');

  struct Case {
    const char* name;
    std::string payload;
    uint64_t applied_after;  // 0: unchanged
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"empty payload is a no-op", "", 0, {}},
      {"garbage is a no-op", "\x07\x01", 0, {}},
      {"lone 0x00 is a no-op", std::string(1, '\0'), 0, {}},
      {"bare batch", one.encode(), 1, {"k-plain"}},
      {"0x00 then batch", prefixed(wrapped), 1, {"k-wrapped"}},
      {"256-entry batch decodes as is", wide.encode(), 1, {"w0", "w255"}},
      {"anchor", std::string(kAnchor), 1, {}},
  };
  uint64_t index = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = sm->applied_index();
    auto r = sm->apply_entry(c.payload, ++index);
    EXPECT_EQ(r.kind, ApplyResult::Kind::Applied) << r.error;
    EXPECT_EQ(sm->applied_index(), c.applied_after ? index : before);
    for (const auto& k : c.keys) EXPECT_TRUE(get(1, k).has_value()) << k;
  }
  EXPECT_EQ(get(1, "w128"), "x");
}

// A batch whose first bytes are 0x00 0x00 could be read either way; the
// bare decode wins, and the digest hashes the payload exactly as carried.
TEST_F(DbSmApplyTest, DigestHashesThePayloadAsCarried) {
  ASSERT_EQ(sm->apply_entry(kAnchor, 20).kind, ApplyResult::Kind::Applied);
  WriteBatch b;
  b.put(1, "k", "v");
  const std::string payload = prefixed(b);
  ASSERT_EQ(sm->apply_entry(payload, 21).kind, ApplyResult::Kind::Applied);
  auto chain = sm->op_digest_chain();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->anchor, 20u);
  EXPECT_EQ(chain->covers, 21u);
  EXPECT_EQ(chain->digest, entry_hash(21, payload));
  EXPECT_NE(chain->digest, entry_hash(21, b.encode())) << "the 0x00 is part of what is hashed";
  // A no-op entry only moves covers.
  ASSERT_EQ(sm->apply_entry("", 22).kind, ApplyResult::Kind::Applied);
  EXPECT_EQ(sm->op_digest_chain()->covers, 22u);
  EXPECT_EQ(sm->op_digest_chain()->digest, entry_hash(21, payload));
  EXPECT_EQ(sm->applied_index(), 21u);
}

TEST_F(DbSmApplyTest, AnchorWithDigestSwitchedOffStillSetsTheAppliedIndex) {
  ::setenv("QUORVANE_OPSTREAM_DIGEST", "off", 1);
  ASSERT_EQ(sm->apply_entry(kAnchor, 9).kind, ApplyResult::Kind::Applied);
  EXPECT_EQ(sm->applied_index(), 9u);
  EXPECT_FALSE(sm->op_digest_chain());
  ::unsetenv("QUORVANE_OPSTREAM_DIGEST");
  EXPECT_FALSE(sm->op_digest_chain()) << "the anchor was not applied to the digest";
}

TEST_F(DbSmApplyTest, ConditionalOutcomes) {
  ASSERT_TRUE(db->put(1, "guard", "old"));
  const uint64_t found_seq = db->get_with_seq(1, "guard")->second;

  WriteBatch fails;
  fails.cond_put(1, "guard", "new", 0, IfAbsent{});
  auto r = sm->apply_entry(prefixed(fails), 30);
  ASSERT_EQ(r.kind, ApplyResult::Kind::Conditional);
  EXPECT_FALSE(r.outcome.applied);
  EXPECT_TRUE(r.outcome.found);
  EXPECT_EQ(r.outcome.value, "old");
  EXPECT_EQ(r.outcome.seq, found_seq);
  EXPECT_EQ(sm->applied_index(), 30u) << "a failed condition consumes the index";
  EXPECT_EQ(get(1, "guard"), "old");

  WriteBatch holds;
  holds.cond_put(1, "guard", "new", 0, IfValueEquals{"old"});
  holds.put(1, "side", "effect");
  r = sm->apply_entry(prefixed(holds), 31);
  ASSERT_EQ(r.kind, ApplyResult::Kind::Conditional);
  EXPECT_TRUE(r.outcome.applied);
  EXPECT_TRUE(r.outcome.found);
  EXPECT_EQ(r.outcome.value, "old");
  EXPECT_GT(r.outcome.seq, found_seq);
  EXPECT_EQ(get(1, "guard"), "new");
  EXPECT_EQ(get(1, "side"), "effect");

  // The proposer's form of the result round-trips.
  auto encoded = encode_apply_result(r);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(decode_apply_output(*encoded), r);
}

TEST_F(DbSmApplyTest, ConditionalOutcomeProposerFormFixture) {
  ApplyResult r = ApplyResult::conditional({false, true, "ab", 0x0102030405060708ULL});
  auto encoded = encode_apply_result(r);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, std::string("\x01\x00\x01\x08\x07\x06\x05\x04\x03\x02\x01"
                                  "ab",
                                  13));
  EXPECT_EQ(*encode_apply_result(ApplyResult::applied()), "");
  EXPECT_EQ(encode_apply_result(ApplyResult::failed("boom")).error(), "boom");
  EXPECT_EQ(decode_apply_output("applied 43").kind, ApplyResult::Kind::Applied)
      << "another machine's output is a plain acknowledgement";
}

WriteBatch flagged(ColumnFamilyId cf, std::string key) {
  WriteBatch b;
  b.put(cf, key, "g");
  b.global_cf_ids = true;
  return b;
}

TEST_F(DbSmApplyTest, FlaggedBatchWithoutTranslatorFailsWithoutHeal) {
  int heals = 0;
  sm->set_apply_heal_hook([&](const std::vector<ColumnFamilyId>&) { return ++heals, true; });
  auto r = sm->apply_entry(flagged(100, "a").encode(), 40);
  ASSERT_EQ(r.kind, ApplyResult::Kind::Failed);
  EXPECT_EQ(r.error, "batch carries metadata-global CF ids [100] but no translator is installed");
  EXPECT_EQ(heals, 0);
  EXPECT_EQ(sm->applied_index(), 0u);
}

TEST_F(DbSmApplyTest, TranslationAndOneHeal) {
  std::map<ColumnFamilyId, ColumnFamilyId> known = {{100, 1}};
  sm->set_cf_id_translator([&](ColumnFamilyId g) -> std::optional<ColumnFamilyId> {
    auto it = known.find(g);
    return it == known.end() ? std::nullopt : std::optional(it->second);
  });
  std::vector<std::vector<ColumnFamilyId>> heal_calls;
  bool heal_creates = true;
  sm->set_apply_heal_hook([&](const std::vector<ColumnFamilyId>& ids) {
    heal_calls.push_back(ids);
    if (heal_creates) known[101] = 2;
    return true;
  });

  // Translated directly.
  ASSERT_EQ(sm->apply_entry(flagged(100, "t1").encode(), 50).kind, ApplyResult::Kind::Applied);
  EXPECT_EQ(get(1, "t1"), "g");
  EXPECT_TRUE(heal_calls.empty());

  // Untranslatable: one heal with the global ids, then the retry succeeds.
  auto b = flagged(100, "t2");
  b.put(101, "t3", "h");
  b.global_cf_ids = true;
  ASSERT_EQ(sm->apply_entry(b.encode(), 51).kind, ApplyResult::Kind::Applied);
  ASSERT_EQ(heal_calls.size(), 1u);
  EXPECT_EQ(heal_calls[0], (std::vector<ColumnFamilyId>{100, 101}));
  EXPECT_EQ(get(2, "t3"), "h");
  EXPECT_EQ(sm->applied_index(), 51u);
  EXPECT_TRUE(sm->shard_cf_ids().contains(2)) << "translated ids join the shard's set";

  // A heal that answers true without helping: each entry gets one heal.
  heal_calls.clear();
  heal_creates = false;
  auto r = sm->apply_entry(flagged(102, "t4").encode(), 52);
  ASSERT_EQ(r.kind, ApplyResult::Kind::Failed);
  EXPECT_EQ(r.error, "unknown CF [102] — metadata-global id(s) with no column family on this node");
  EXPECT_EQ(heal_calls.size(), 1u);
  EXPECT_EQ(sm->applied_index(), 51u);
}

TEST_F(DbSmApplyTest, FailedWriteKeepsItsFamiliesInTheSetAndNothingElse) {
  ASSERT_EQ(sm->apply_entry(kAnchor, 60).kind, ApplyResult::Kind::Applied);
  WriteBatch b;
  b.put(42, "k", "v");  // no such family
  auto r = sm->apply_entry(b.encode(), 61);
  ASSERT_EQ(r.kind, ApplyResult::Kind::Failed);
  EXPECT_TRUE(r.error.starts_with("apply_batch_no_wal_at(index=61) failed: ")) << r.error;
  EXPECT_TRUE(sm->shard_cf_ids().contains(42));
  EXPECT_EQ(sm->applied_index(), 60u);
  EXPECT_EQ(sm->op_digest_chain()->covers, 60u) << "a failed entry leaves the digest alone";
}

TEST_F(DbSmApplyTest, NodeInterfaceCarriesTheResult) {
  WriteBatch b;
  b.cond_put(1, "n", "v", 0, IfAbsent{});
  node::StateMachine& machine = *sm;
  auto out = machine.apply(70, 1, prefixed(b));
  ASSERT_TRUE(out);
  auto r = decode_apply_output(*out);
  ASSERT_EQ(r.kind, ApplyResult::Kind::Conditional);
  EXPECT_TRUE(r.outcome.applied);
  EXPECT_FALSE(r.outcome.found);
  WriteBatch bad;
  bad.put(43, "k", "v");
  EXPECT_FALSE(machine.apply(71, 1, bad.encode()));
  EXPECT_TRUE(machine.digest_support());
}

// After a restart the node applies its log again; a family whose writes up
// to an index are already in table files (its flush evidence) skips those
// entries, so a merge operand is never folded twice.
TEST_F(DbSmApplyTest, ReplayedEntriesSkipFamiliesFlushedPastThem) {
  ASSERT_TRUE(persist_flush_evidence(*db, {2}, kShard, 10));
  auto m = make_sm();  // the evidence predates the machine, as after a reopen
  WriteBatch both;
  both.put(1, "row9", "r");
  both.merge(2, "m", "9;");
  ASSERT_EQ(m->apply_entry(both.encode(), 9).kind, ApplyResult::Kind::Applied);
  EXPECT_EQ(get(1, "row9"), "r");
  EXPECT_EQ(get(2, "m"), std::nullopt) << "family 2 already holds index 9";
  EXPECT_EQ(m->applied_index(), 9u);

  // Guarded family flushed past the entry: the condition is not decided again.
  WriteBatch guarded_flushed;
  guarded_flushed.cond_put(2, "g", "v", 0, IfAbsent{});
  guarded_flushed.put(1, "side8", "s");
  EXPECT_EQ(m->apply_entry(guarded_flushed.encode(), 10).kind, ApplyResult::Kind::Applied);
  EXPECT_EQ(get(2, "g"), std::nullopt);
  EXPECT_EQ(get(1, "side8"), std::nullopt);

  // Guarded family not flushed: decided on the replayed state; the flushed
  // family's part is skipped.
  WriteBatch guarded_live;
  guarded_live.cond_put(1, "g1", "v", 0, IfAbsent{});
  guarded_live.merge(2, "m", "x;");
  auto r = m->apply_entry(guarded_live.encode(), 10);
  ASSERT_EQ(r.kind, ApplyResult::Kind::Conditional);
  EXPECT_TRUE(r.outcome.applied);
  EXPECT_EQ(get(1, "g1"), "v");
  EXPECT_EQ(get(2, "m"), std::nullopt);

  // Above the evidence everything is written.
  both.merge(2, "m", "11;");
  ASSERT_EQ(m->apply_entry(both.encode(), 11).kind, ApplyResult::Kind::Applied);
  EXPECT_EQ(get(2, "m"), "9;11;");
}

TEST_F(DbSmApplyTest, BackpressureRefusesAtTheStopTrigger) {
  EXPECT_FALSE(sm->lsm_backpressure());
  auto rec = db->cf_by_id(1);
  ASSERT_TRUE(rec);
  rec->level0_files.store(db->options().level0_stop_writes_trigger);
  sm->with_cf_ids({99});  // unknown to the database: skipped
  auto refusal = sm->lsm_backpressure();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, fmt::format("LSM_BACKPRESSURE: cf=1 L0={0} ≥ stop_trigger={0} (compaction behind; retry with "
                                  "backoff)",
                                  db->options().level0_stop_writes_trigger));
  EXPECT_EQ(sm->admit(), refusal) << "the node's admission check is the same";
  EXPECT_EQ(sm->flush_handle()->lsm_backpressure(), refusal);
  rec->level0_files.store(0);
}

TEST_F(DbSmApplyTest, ZeroStopTriggerAlwaysAdmits) {
  options.level0_stop_writes_trigger = 0;
  open();
  sm = make_sm();
  db->cf_by_id(1)->level0_files.store(1000);
  EXPECT_FALSE(sm->lsm_backpressure());
}

TEST_F(DbSmApplyTest, AwaitableApplyRunsOnThePool) {
  auto pool = std::make_shared<util::BlockingPool>("sm-test", 1);
  auto m = std::make_shared<DbSM>(db, pool);
  util::Runtime rt(1, 1);
  WriteBatch b;
  b.put(1, "async", "yes");
  auto r = rt.block_on(m->apply(prefixed(b), 5));
  EXPECT_EQ(r.kind, ApplyResult::Kind::Applied);
  EXPECT_EQ(get(1, "async"), "yes");
  pool->shutdown();
  r = rt.block_on(m->apply(prefixed(b), 6));
  ASSERT_EQ(r.kind, ApplyResult::Kind::Failed) << "a job that cannot run is a failed apply, retried by the node";
  EXPECT_TRUE(r.error.starts_with("apply task for index=6 panicked/cancelled: ")) << r.error;
}

}  // namespace
}  // namespace quorvane::raft::sm
