// Randomized model test of compaction: random puts, deletes, merges and
// expiring values with pinned snapshots are written into several input
// tables, compacted, and at every pinned snapshot (and at the latest
// sequence) every key read from the outputs must equal the read from the
// inputs. Seeds are printed; QV_COMPACTION_MODEL_SEED adds one more.
#include <cstdlib>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "engine/version/compaction/compaction_fixture.h"

namespace quorvane::engine::version::compaction {
namespace {

using testing::CompactionFixture;
using testing::ConcatMerge;
using testing::Entry;
using testing::RefusingMerge;
using testing::read_at;
using testing::with_expiry;

struct Scenario {
  std::vector<Entry> entries;
  std::vector<uint64_t> snapshots;
  uint64_t last_seq = 0;
};

Scenario random_history(std::mt19937_64& rng) {
  Scenario s;
  const int keys = 2 + static_cast<int>(rng() % 12);
  const int ops = 20 + static_cast<int>(rng() % 250);
  for (int i = 0; i < ops; ++i) {
    const uint64_t seq = ++s.last_seq;
    const std::string key = fmt::format("key{:02}", rng() % keys);
    const uint64_t expire = (rng() % 2 == 0) ? 500 : 5000;  // the clock reads 1000
    switch (rng() % 7) {
      case 0:
      case 1:
        s.entries.push_back({key, seq, ValueType::Put, fmt::format("p{}", seq)});
        break;
      case 2:
        s.entries.push_back({key, seq, ValueType::Delete, ""});
        break;
      case 3:
      case 4:
        s.entries.push_back({key, seq, ValueType::Merge, with_expiry(rng() % 4 == 0 ? expire : 0, fmt::format("m{}", seq))});
        break;
      case 5:
        s.entries.push_back({key, seq, ValueType::PutWithTTL, with_expiry(expire, fmt::format("t{}", seq))});
        break;
      default:
        s.entries.push_back({key, seq, ValueType::Merge, fmt::format("s{}", seq % 100)});  // short operand
        break;
    }
    if (rng() % 25 == 0) s.snapshots.push_back(seq);
  }
  return s;
}

void run_seed(uint64_t seed) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  Scenario s = random_history(rng);
  db::MergeOperatorPtr merge;
  switch (rng() % 3) {
    case 0:
      merge = std::make_shared<ConcatMerge>();
      break;
    case 1:
      merge = std::make_shared<RefusingMerge>();
      break;
    default:
      break;
  }
  CompactionFixture fx("compaction_model", nullptr, merge);
  for (uint64_t snap : s.snapshots) fx.snapshots->acquire(snap);
  fx.job.target_file_size = 64 + rng() % 2048;
  fx.job.max_subcompactions = 1 + rng() % 4;

  // Spread the history over 2 to 5 tables; the first ones form the upper level.
  const size_t tables = 2 + rng() % 4;
  std::vector<std::vector<Entry>> parts(tables);
  for (const auto& e : s.entries) parts[rng() % tables].push_back(e);
  LevelFiles upper, lower;
  const size_t upper_count = 1 + rng() % (tables - 1);
  for (size_t i = 0; i < tables; ++i) {
    if (parts[i].empty()) parts[i].push_back({"zz-filler", 0, ValueType::Put, "f"});
    (i < upper_count ? upper : lower).push_back(fx.write_table(parts[i]));
  }
  std::map<int, LevelFiles> levels{{0, upper}, {1, lower}};
  const bool deeper = rng() % 3 == 0;
  if (deeper) {
    auto deep = std::make_shared<sst::FileMetaData>();
    deep->file_number = 100000;
    deep->smallest_key = make_internal_key("key05", 1, ValueType::Put);
    deep->largest_key = make_internal_key("key09", 1, ValueType::Put);
    levels[2] = {deep};
  }
  fx.install_levels(levels);

  CompactionPlan plan;
  plan.upper_files = upper;
  plan.lower_files = lower;
  plan.upper_level = 0;
  plan.lower_level = 1;
  plan.output_level = 1;
  plan.cf_id = 1;
  auto result = fx.executor().run_level_compaction(plan);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();

  std::vector<Entry> inputs;
  for (const auto& part : parts) inputs.insert(inputs.end(), part.begin(), part.end());
  const std::vector<Entry> outputs = fx.read_all(result->new_files);

  // Output files are in key order and never share a user key.
  for (size_t i = 1; i < result->new_files.size(); ++i) {
    ASSERT_LT(result->new_files[i - 1]->largest_user_key(), result->new_files[i]->smallest_user_key());
  }
  std::set<std::string> keys;
  for (const auto& e : inputs) keys.insert(e.user_key);
  std::vector<uint64_t> read_points = s.snapshots;
  read_points.push_back(s.last_seq);
  for (uint64_t at : read_points) {
    for (const auto& key : keys) {
      ASSERT_EQ(read_at(outputs, key, at, merge.get()), read_at(inputs, key, at, merge.get()))
          << "key " << key << " at " << at << (deeper ? " (not base level)" : "");
    }
  }
  // Keys the latest read cannot see leave no entry behind when nothing pins them.
  if (s.snapshots.empty() && !deeper) {
    for (const auto& e : outputs) {
      EXPECT_NE(e.type, ValueType::Delete) << e.user_key;
    }
  }
}

TEST(CompactionModelTest, OutputsReadLikeInputsAtEverySnapshot) {
  std::vector<uint64_t> seeds;
  for (uint64_t s = 1; s <= 60; ++s) seeds.push_back(s);
  if (const char* extra = std::getenv("QV_COMPACTION_MODEL_SEED")) seeds.push_back(std::strtoull(extra, nullptr, 10));
  for (uint64_t seed : seeds) {
    std::printf("compaction model seed %llu\n", static_cast<unsigned long long>(seed));
    run_seed(seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quorvane::engine::version::compaction
