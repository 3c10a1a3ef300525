// The sparse-index merge operator inside the database: postings and
// statistics read the same as a plain model while operands sit in the
// memtable, after flushes, after background compactions and after a reopen.
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "network/grpc_service/sparse_merge.h"
#include "network/grpc_service/sparse_rows.h"

namespace quorvane::network::grpc_service {
namespace {

constexpr db::ColumnFamilyId kCf = 4;

class SparseMergeDbTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    options.column_families.push_back(
        {kCf, "sparse", db::ColumnFamilyType::User, std::make_shared<SparseIndexMergeOperator>()});
    options.level0_file_num_compaction_trigger = 2;
    options.level0_slowdown_writes_trigger = 1000;
    options.level0_stop_writes_trigger = 1000;
    options.max_level_sizes = {64 << 10, 640 << 10, 6400 << 10};
    options.target_file_size = 16 << 10;
    open();
  }

  // One round of writes as SparseIngest and sparse deletion make them: one
  // MERGE per (document, term), NaN for a removed term, whole-list PUTs and
  // DELETEs, and statistics changes that never take the totals below 0.
  void write_round(std::mt19937_64& rng) {
    std::uniform_int_distribution<int> term(0, 5), doc(0, 30), pick(0, 99);
    std::uniform_real_distribution<float> weight(0.1f, 5.0f);
    for (int i = 0; i < 400; ++i) {
      const std::string key = sparse_postings_key("idx", fmt::format("t{}", term(rng)));
      auto& model = postings[key];
      const int p = pick(rng);
      if (p < 3) {
        ASSERT_TRUE(db->del(kCf, key));
        model.clear();
      } else if (p < 6) {
        std::vector<Posting> list;
        model.clear();
        for (int d = 0; d < 3; ++d) {
          const uint64_t id = doc(rng);
          const float w = weight(rng);
          list.push_back({id, w});
          model[id] = w;
        }
        // The list is written without repeats, as the deletion writes it.
        list.clear();
        for (const auto& [id, w] : model) list.push_back({id, w});
        ASSERT_TRUE(db->put(kCf, key, encode_postings(list)));
      } else {
        const uint64_t id = doc(rng);
        const float w = p < 25 ? std::numeric_limits<float>::quiet_NaN() : weight(rng);
        ASSERT_TRUE(db->merge(kCf, key, encode_postings({{id, w}})));
        if (std::isnan(w)) {
          model.erase(id);
        } else {
          model[id] = w;
        }
      }
      const int64_t dn = (stats.n > 0 && pick(rng) < 30) ? -1 : 1;
      const int64_t ddl = dn > 0 ? 1 + pick(rng) : -std::min<int64_t>(stats.total_dl, pick(rng));
      ASSERT_TRUE(db->merge(kCf, sparse_stats_key("idx"), encode_bm25_meta({dn, ddl})));
      stats.n += dn;
      stats.total_dl += ddl;
    }
  }

  void expect_model(const char* when) {
    for (const auto& [key, model] : postings) {
      auto value = get(kCf, key);
      std::map<uint64_t, float> seen;
      if (value) {
        auto list = decode_postings(*value);
        ASSERT_TRUE(list) << key << " " << when;
        for (const auto& p : *list) {
          if (std::isnan(p.weight)) continue;  // readers skip tombstones
          ASSERT_FALSE(seen.contains(p.doc)) << "document listed twice in " << key << " " << when;
          seen[p.doc] = p.weight;
        }
      }
      EXPECT_EQ(seen, model) << key << " " << when;
    }
    auto st = get(kCf, sparse_stats_key("idx"));
    ASSERT_TRUE(st) << when;
    EXPECT_EQ(decode_bm25_meta(*st), stats) << when;
  }

  uint64_t files_below_level0() {
    auto v = db->durable_versions()->cf_handle(kCf);
    uint64_t n = 0;
    for (int level = 1; level < engine::version::kNumLevels; ++level) n += v ? v->files(level).size() : 0;
    return n;
  }

  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto versions = db->durable_versions();
      auto v = versions->cf_handle(kCf);
      if (versions->files_being_compacted(kCf).empty() && v &&
          v->files(0).size() < options.level0_file_num_compaction_trigger) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "compactions did not settle";
  }

  std::map<std::string, std::map<uint64_t, float>> postings;
  Bm25Meta stats;
};

// Reads are checked only while no flush runs: a point read racing a flush
// can count operands of the flushed memtable twice (an engine fault of its
// own, outside what this test covers).
TEST_F(SparseMergeDbTest, SameAnswerAsAModelThroughFlushCompactionAndReopen) {
  std::mt19937_64 rng(29);
  write_round(rng);
  expect_model("in the memtable");
  ASSERT_TRUE(db->flush(kCf));
  expect_model("after a flush");

  // Small memtables: every round flushes several times and compacts.
  ASSERT_TRUE(db->close());
  options.write_buffer_size = 8 << 10;
  open();
  for (int round = 0; round < 6; ++round) {
    write_round(rng);
    ASSERT_TRUE(db->flush(kCf));
  }
  settle();
  EXPECT_GT(files_below_level0(), 0u) << "no compaction ran";
  expect_model("after compactions");

  // Operands that only the log holds at close.
  ASSERT_TRUE(db->close());
  options.write_buffer_size = 64 << 20;
  open();
  settle();
  write_round(rng);
  ASSERT_TRUE(db->close());
  open();
  settle();
  expect_model("after reopen");
}

}  // namespace
}  // namespace quorvane::network::grpc_service
