#include <gtest/gtest.h>

#include <thread>

#include "engine/version/version_set.h"
#include "util/test_temp_dir.h"
#include "version_test_util.h"

namespace quorvane::engine::version {
namespace {

using testing::ikey;

// Writers install files while readers walk the published versions; every
// edit is applied exactly once, in the MANIFEST and in memory, and racing
// registrations of one plan let exactly one win.
TEST(VersionSetConcurrencyTest, ConcurrentEditsReadersAndRegistrations) {
  quorvane::testing::TempDir dir("version_concurrency");
  auto fs = util::default_file_system();
  DbPaths paths = DbPaths::for_directory(dir.str());
  auto vs = *VersionSet::recover(fs, paths, nullptr);

  const int kWriters = 4;
  const int kEdits = 50;
  std::atomic<bool> stop{false};
  std::atomic<size_t> max_seen{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto v = vs->cf_handle(1);
      size_t n = v->files(0).size();
      if (n < max_seen.load()) ADD_FAILURE() << "a published version lost files";
      max_seen = std::max(max_seen.load(), n);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEdits; ++i) {
        VersionEdit e;
        e.cf_id = 1;
        uint64_t number = vs->new_file_number();
        e.add_file(0, number, 10, 1, ikey(fmt::format("w{}k{:03}", w, i)), ikey(fmt::format("w{}k{:03}z", w, i)));
        e.next_file = number;
        ASSERT_TRUE(vs->log_and_apply({e}, false));
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(vs->cf_handle(1)->files(0).size(), static_cast<size_t>(kWriters * kEdits));

  CompactionPlan plan;
  plan.cf_id = 1;
  plan.upper_level = 0;
  plan.lower_level = 1;
  plan.output_level = 1;
  plan.upper_files = vs->cf_handle(1)->files(0);
  std::atomic<int> wins{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] { wins += vs->try_register_compaction(plan) ? 1 : 0; });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(wins.load(), 1);

  vs.reset();
  // Files are not on disk: reopening with the repair reconciles them away,
  // so count records through the replayed next_file counter instead.
  auto again = *VersionSet::recover(fs, paths, nullptr, {}, /*repair_missing_tables=*/true);
  EXPECT_EQ(again->current_next_file(), static_cast<uint64_t>(1 + kWriters * kEdits));
  EXPECT_TRUE(again->cf_handle(1)->files(0).empty());
  EXPECT_FALSE(again->recovery_inconsistent()) << "the reconciliation was persisted";
}

}  // namespace
}  // namespace quorvane::engine::version
