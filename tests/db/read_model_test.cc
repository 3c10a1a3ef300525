// Randomized model test of the read side: random puts, deletes, merges and
// expiring puts, snapshots, flushes into tables and merges of tables, checked
// against a plain in-memory model. At every check, every point read, the
// full iteration and a paged scan at the latest sequence and at every pinned
// snapshot must equal the model.
//
// Seeds: a fixed set runs every time; QV_READ_MODEL_SEED=<n> runs one more.
// Each seed is printed so a failure can be replayed.
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_test_util.h"
#include "table_test_util.h"

namespace quorvane::db {
namespace {

using testing::TableHarness;

enum class Kind { Put, Delete, Merge, Ttl };

struct Version {
  uint64_t seq;
  Kind kind;
  std::string value;
  bool expired;  // Ttl and Merge: written with an expiry in the past
};

// The model: every version of every key, and how a read at a sequence sees it.
// With the concatenating merge operator the visible value is the base (the
// newest Put or live expiring put, nothing after a Delete or expired put)
// followed by the later live operands in write order.
class Model {
 public:
  void add(ColumnFamilyId cf, const std::string& key, Version v) { rows[cf][key].push_back(std::move(v)); }

  std::optional<std::string> get(ColumnFamilyId cf, const std::string& key, uint64_t seq) const {
    auto c = rows.find(cf);
    if (c == rows.end()) return std::nullopt;
    auto k = c->second.find(key);
    if (k == c->second.end()) return std::nullopt;
    std::vector<std::string> operands;  // newest first
    std::optional<std::string> base;
    for (auto it = k->second.rbegin(); it != k->second.rend(); ++it) {
      if (it->seq > seq) continue;
      if (it->kind == Kind::Merge) {
        if (!it->expired) operands.push_back(it->value);
        continue;
      }
      if (it->kind == Kind::Put || (it->kind == Kind::Ttl && !it->expired)) base = it->value;
      break;
    }
    if (!base && operands.empty()) return std::nullopt;
    std::string out = base.value_or("");
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) out += *it;
    return out;
  }

  std::map<std::string, std::string> all(ColumnFamilyId cf, uint64_t seq) const {
    std::map<std::string, std::string> out;
    auto c = rows.find(cf);
    if (c == rows.end()) return out;
    for (const auto& [key, versions] : c->second) {
      if (auto v = get(cf, key, seq)) out.emplace(key, *v);
    }
    return out;
  }

 private:
  std::map<ColumnFamilyId, std::map<std::string, std::vector<Version>>> rows;
};

class ReadModelTest : public testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    open();
    tables = std::make_unique<TableHarness>(util::default_file_system(), root + "/tables", 256);
    db->set_table_source(tables->source);
  }
  void TearDown() override {
    tables.reset();
    DbFixture::TearDown();
  }

  void run(uint64_t seed) {
    std::cout << "read model seed " << seed << std::endl;
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    Model model;
    std::vector<uint64_t> snapshots;
    for (int step = 0; step < 600; ++step) {
      // cf 1 has no merge operator (the direct read road); cf 2 concatenates.
      const ColumnFamilyId cf = pick(3) == 0 ? 1 : 2;
      const std::string key = fmt::format("k{:02}", pick(24));
      const std::string value = fmt::format("{}.", step);
      const uint64_t r = pick(100);
      Kind kind;
      bool expired = false;
      if (r < 35) {
        kind = Kind::Put;
        ASSERT_TRUE(db->put(cf, key, value));
      } else if (r < 50) {
        kind = Kind::Delete;
        ASSERT_TRUE(db->del(cf, key));
      } else if (r < 62) {
        kind = Kind::Ttl;
        expired = pick(2) == 0;
        ASSERT_TRUE(db->put_with_ttl(cf, key, value, expired ? 1 : UINT64_MAX / 2));
      } else if (cf == 2 && r < 90) {
        kind = Kind::Merge;
        expired = pick(6) == 0;
        WriteBatch b;
        b.merge(cf, key, value, expired ? 1 : 0);
        ASSERT_TRUE(db->write(std::move(b)));
      } else {
        if (r < 93 && snapshots.size() < 6) snapshots.push_back(db->snapshot());
        if (r >= 93 && r < 96 && !snapshots.empty()) {
          const size_t i = pick(snapshots.size());
          db->release_snapshot(snapshots[i]);
          snapshots.erase(snapshots.begin() + static_cast<long>(i));
        }
        if (r >= 96) tables->flush(*db, pick(2) == 0 ? 1 : 2);
        continue;
      }
      model.add(cf, key, {db->latest_sequence(), kind, value, expired});
      if (pick(30) == 0) tables->flush(*db, cf);
      if (pick(150) == 0) tables->compact_all(cf);
      if (step % 100 == 99) check(model, snapshots);
    }
    tables->flush(*db, 1);
    tables->flush(*db, 2);
    check(model, snapshots);
    tables->compact_all(1);
    tables->compact_all(2);
    check(model, snapshots);
  }

  void check(const Model& model, const std::vector<uint64_t>& snapshots) {
    const uint64_t latest = db->latest_sequence();
    std::vector<uint64_t> seqs = snapshots;
    seqs.push_back(latest);
    for (ColumnFamilyId cf : {1u, 2u}) {
      std::vector<std::string> keys;
      for (int i = 0; i < 24; ++i) keys.push_back(fmt::format("k{:02}", i));
      auto many = db->multi_get(cf, keys);
      ASSERT_TRUE(many) << many.error().to_string();
      for (size_t i = 0; i < keys.size(); ++i) {
        auto one = db->get(cf, keys[i]);
        ASSERT_TRUE(one) << one.error().to_string();
        const auto expect = model.get(cf, keys[i], latest);
        ASSERT_EQ(*one, expect) << "get cf " << cf << " " << keys[i];
        ASSERT_EQ((*many)[i], expect) << "multi_get cf " << cf << " " << keys[i];
      }
      for (uint64_t seq : seqs) {
        const auto expect = model.all(cf, seq);
        for (const auto& key : keys) {
          auto at = db->get_at_seq(cf, key, seq);
          ASSERT_TRUE(at) << at.error().to_string();
          auto m = expect.find(key);
          ASSERT_EQ(*at, m == expect.end() ? std::nullopt : std::optional<std::string>(m->second))
              << "get_at_seq cf " << cf << " " << key << " @" << seq;
        }
        auto it = db->new_iterator(cf, seq);
        ASSERT_TRUE(it) << it.error().to_string();
        std::map<std::string, std::string> seen;
        for ((*it)->seek_to_first(); (*it)->valid(); (*it)->next()) seen.emplace((*it)->key(), (*it)->value());
        ASSERT_TRUE((*it)->status());
        ASSERT_EQ(seen, expect) << "iterator cf " << cf << " @" << seq;
        // Paged scan of the "k1" prefix, three rows a page.
        std::map<std::string, std::string> paged;
        std::string after;
        for (int pages = 0; pages < 20; ++pages) {
          auto p = db->scan(cf, "k1", after, 3, seq);
          ASSERT_TRUE(p) << p.error().to_string();
          for (auto& row : p->rows) paged.emplace(row.key, row.value);
          if (p->resume_key.empty()) break;
          after = p->resume_key;
        }
        std::map<std::string, std::string> expect_prefix;
        for (const auto& [k, v] : expect) {
          if (k.starts_with("k1")) expect_prefix.emplace(k, v);
        }
        ASSERT_EQ(paged, expect_prefix) << "scan cf " << cf << " @" << seq;
      }
    }
  }

  std::unique_ptr<TableHarness> tables;
};

class ReadModelSeeds : public ReadModelTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(ReadModelSeeds, ReadsEqualTheModel) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(FixedSeeds, ReadModelSeeds, ::testing::Values(1, 2, 3, 17, 4242, 90001));

TEST_F(ReadModelTest, SeedFromEnvironment) {
  const char* s = std::getenv("QV_READ_MODEL_SEED");
  if (s == nullptr) GTEST_SKIP() << "set QV_READ_MODEL_SEED to run one more seed";
  run(std::strtoull(s, nullptr, 10));
}

}  // namespace
}  // namespace quorvane::db
