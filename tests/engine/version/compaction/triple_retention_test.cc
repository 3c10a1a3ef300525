#include "engine/version/compaction/triple_retention.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "util/coding.h"

namespace quorvane::engine::version::compaction {
namespace {

// A triple index key: tag, three words in the index's order, ~version.
std::string triple_key(uint8_t tag, uint64_t w1, uint64_t w2, uint64_t w3, uint64_t version) {
  std::string k(1, static_cast<char>(tag));
  util::put_fixed64_be(&k, w1);
  util::put_fixed64_be(&k, w2);
  util::put_fixed64_be(&k, w3);
  util::put_fixed64_be(&k, ~version);
  return k;
}
std::string spo(uint64_t s, uint64_t p, uint64_t o, uint64_t v) { return triple_key(1, s, p, o, v); }
std::string pos(uint64_t s, uint64_t p, uint64_t o, uint64_t v) { return triple_key(2, p, o, s, v); }
std::string osp(uint64_t s, uint64_t p, uint64_t o, uint64_t v) { return triple_key(3, o, s, p, v); }

std::string spo_value(bool tombstone) {
  std::string v;
  util::put_fixed64_be(&v, UINT64_MAX);
  v.push_back(tombstone ? 1 : 0);
  return v;
}

TEST(TripleKeyTest, DecodersReadEachIndexOrder) {
  // SPO, subject 1, predicate 2, object word kind-bit | 3, version 5.
  const std::string key(
      "\x01"
      "\x00\x00\x00\x00\x00\x00\x00\x01"
      "\x00\x00\x00\x00\x00\x00\x00\x02"
      "\x80\x00\x00\x00\x00\x00\x00\x03"
      "\xff\xff\xff\xff\xff\xff\xff\xfa",
      33);
  auto k = decode_spo_key(key);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->subject, 1u);
  EXPECT_EQ(k->predicate, 2u);
  EXPECT_EQ(k->object_word, (uint64_t{1} << 63) | 3);
  EXPECT_EQ(k->version, 5u);
  EXPECT_FALSE(decode_pos_key(key).has_value());
  EXPECT_FALSE(decode_spo_key(key.substr(0, 32)).has_value());

  auto p = decode_pos_key(pos(7, 8, 9, 4));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(std::tie(p->subject, p->predicate, p->object_word, p->version), std::make_tuple(7u, 8u, 9u, 4u));
  auto o = decode_osp_key(osp(7, 8, 9, 4));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(std::tie(o->subject, o->predicate, o->object_word, o->version), std::make_tuple(7u, 8u, 9u, 4u));
  EXPECT_FALSE(decode_triple_key(triple_key(4, 1, 2, 3, 4)).has_value());

  EXPECT_FALSE(decode_spo_value(std::string(8, '\0')).has_value());
  auto v = decode_spo_value(spo_value(true) + "pay");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_tombstone());
  EXPECT_EQ(v->payload, "pay");
}

struct Step {
  std::string key;
  std::string value;
  bool dropped;
};

void run_steps(TripleRetention& r, const std::vector<Step>& steps, const std::string& name) {
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(r.should_drop(steps[i].key, steps[i].value), steps[i].dropped) << name << " step " << i;
  }
}

TEST(TripleRetentionTest, VersionsOnlyKeepsTheNewestN) {
  TripleRetention r({.versions = 2, .ttl_s = std::nullopt}, 1000);
  // Merge order: newest version first within each group.
  run_steps(r,
            {{spo(1, 2, 3, 9), spo_value(false), false},
             {spo(1, 2, 3, 8), spo_value(false), false},
             {spo(1, 2, 3, 7), spo_value(false), true},
             {spo(1, 2, 3, 6), spo_value(true), true},
             {spo(1, 2, 4, 6), spo_value(false), false},  // another triple: its own group
             {pos(1, 2, 3, 9), "", false},
             {pos(1, 2, 3, 8), "", false},
             {pos(1, 2, 3, 7), "", true},
             {"not-a-triple-key", "", false}},
            "versions=2");
}

TEST(TripleRetentionTest, TtlOnlyKeepsNewestRecentAndOneOld) {
  // now 1000 s, ttl 100 s: cutoff 900.
  TripleRetention r({.versions = std::nullopt, .ttl_s = 100}, 1000);
  run_steps(r,
            {{pos(1, 2, 3, 800), "", false},  // newest of its group: always kept
             {pos(1, 2, 3, 700), "", false},  // first below the cutoff: kept
             {pos(1, 2, 3, 600), "", true},
             {osp(1, 2, 3, 990), "", false},
             {osp(1, 2, 3, 950), "", false},  // at or above the cutoff
             {osp(1, 2, 3, 900), "", false},
             {osp(1, 2, 3, 899), "", false},
             {osp(1, 2, 3, 850), "", true}},
            "ttl=100");
}

TEST(TripleRetentionTest, OldSpoTombstonePurgesEveryRowOfTheTriple) {
  TripleRetention r({.versions = std::nullopt, .ttl_s = 100}, 1000);
  const uint64_t obj = (uint64_t{1} << 63) | 3;
  run_steps(r,
            {{spo(1, 2, obj, 500), spo_value(true), true},  // old tombstone, newest: purge
             {spo(1, 2, obj, 400), spo_value(false), true},
             {spo(5, 2, 3, 950), spo_value(true), false},  // recent tombstone stays
             {spo(6, 2, 3, 500), spo_value(false), false},  // old live row stays
             {pos(1, 2, obj, 500), "", true},
             {pos(1, 2, 3, 500), "", false},  // object kind differs: another triple
             {osp(1, 2, obj, 400), "", true}},
            "purge");
}

TEST(TripleRetentionTest, FromEnvReadsPositiveDecimals) {
  struct Case {
    const char* versions;
    const char* ttl;
    std::optional<uint64_t> want_versions;
    std::optional<uint64_t> want_ttl;
    bool active;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, std::nullopt, std::nullopt, false},
      {"2", nullptr, 2, std::nullopt, true},
      {"+7", "60", 7, 60, true},
      {"0", "0", std::nullopt, std::nullopt, false},
      {" 5", "x", std::nullopt, std::nullopt, false},
      {"-1", "30", std::nullopt, 30, true},
      {"99999999999999999999", nullptr, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("QUORVANE_TRIPLE_RETENTION_VERSIONS", c.versions);
    set("QUORVANE_TRIPLE_RETENTION_TTL_S", c.ttl);
    auto r = TripleRetention::from_env();
    ASSERT_EQ(r.has_value(), c.active) << (c.versions ? c.versions : "-") << "/" << (c.ttl ? c.ttl : "-");
    if (r) {
      EXPECT_EQ(r->settings().versions, c.want_versions);
      EXPECT_EQ(r->settings().ttl_s, c.want_ttl);
    }
  }
  unsetenv("QUORVANE_TRIPLE_RETENTION_VERSIONS");
  unsetenv("QUORVANE_TRIPLE_RETENTION_TTL_S");
}

}  // namespace
}  // namespace quorvane::engine::version::compaction
