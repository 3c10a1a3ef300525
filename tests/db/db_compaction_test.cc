// Background level compaction of an open database: many small flushes push
// level 0 past its trigger, the worker merges it into deeper levels, and
// every key (and a pinned snapshot's view) reads the same before and after
// compaction and after a restart.
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/format/internal_key.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

constexpr ColumnFamilyId kCf = 1;

class DbCompactionTest : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    options.write_buffer_size = 8 << 10;
    options.level0_file_num_compaction_trigger = 4;
    options.level0_slowdown_writes_trigger = 1000;
    options.level0_stop_writes_trigger = 1000;
    options.max_level_sizes = {64 << 10, 640 << 10, 6400 << 10};
    options.target_file_size = 16 << 10;
    options.max_subcompactions = 2;
  }

  std::shared_ptr<engine::version::VersionSet> versions() { return db->durable_versions(); }

  uint64_t files_at(int level) {
    auto v = versions()->cf_handle(kCf);
    return v ? v->files(level).size() : 0;
  }
  uint64_t files_below_level0() {
    uint64_t n = 0;
    for (int level = 1; level < engine::version::kNumLevels; ++level) n += files_at(level);
    return n;
  }

  // Waits (bounded) until no compaction is registered and level 0 is below
  // its trigger.
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (versions()->files_being_compacted(kCf).empty() &&
          files_at(0) < options.level0_file_num_compaction_trigger) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "compactions did not settle; level 0 holds " << files_at(0);
  }

  void write_round(int round, std::map<std::string, std::optional<std::string>>& model) {
    for (int i = 0; i < 1500; ++i) {
      const std::string key = fmt::format("key{:05}", (i * 7919 + round * 13) % 3000);
      if (i % 11 == 0) {
        ASSERT_TRUE(db->del(kCf, key));
        model[key] = std::nullopt;
      } else {
        std::string value = fmt::format("r{}-{}-{}", round, i, std::string(60, char('a' + round % 26)));
        ASSERT_TRUE(db->put(kCf, key, value));
        model[key] = std::move(value);
      }
    }
  }

  void expect_model(const std::map<std::string, std::optional<std::string>>& model, const char* when) {
    for (const auto& [key, value] : model) ASSERT_EQ(get(kCf, key), value) << key << " " << when;
  }

  // Every table file the versions list exists on disk.
  void expect_disk_matches_versions() {
    std::set<std::string> on_disk;
    auto names = fault->list_dir(options.path + "/sst");
    ASSERT_TRUE(names.has_value());
    for (const auto& n : *names) {
      if (n.ends_with(".sst")) on_disk.insert(n);
    }
    std::set<std::string> live;
    for (ColumnFamilyId cf : versions()->column_family_ids()) {
      auto v = versions()->cf_handle(cf);
      if (!v) continue;
      for (int level = 0; level < engine::version::kNumLevels; ++level) {
        for (const auto& f : v->files(level)) live.insert(fmt::format("{:06}.sst", f->file_number));
      }
    }
    for (const auto& name : live) EXPECT_TRUE(on_disk.contains(name)) << "missing " << name;
  }
};

TEST_F(DbCompactionTest, FlushesTriggerLevelCompactionsAndEveryKeyReadsBack) {
  open();
  std::map<std::string, std::optional<std::string>> model;
  for (int round = 0; round < 6; ++round) write_round(round, model);
  ASSERT_TRUE(db->flush(kCf));
  settle();

  EXPECT_LT(files_at(0), options.level0_file_num_compaction_trigger);
  EXPECT_GT(files_below_level0(), 0u) << "no compaction moved data below level 0";
  // Deeper levels never overlap.
  auto v = versions()->cf_handle(kCf);
  for (int level = 1; level < engine::version::kNumLevels; ++level) {
    const auto& files = v->files(level);
    for (size_t i = 1; i < files.size(); ++i) {
      // By user key: one user key's rows must not sit in two files of a level.
      EXPECT_LT(files[i - 1]->largest_user_key(), files[i]->smallest_user_key())
          << "level " << level << " overlaps at " << i;
    }
  }
  expect_model(model, "after compaction");

  ASSERT_TRUE(db->close());
  open();
  expect_model(model, "after reopen");
  expect_disk_matches_versions();
}

TEST_F(DbCompactionTest, PinnedSnapshotKeepsItsViewThroughCompaction) {
  open();
  std::map<std::string, std::optional<std::string>> model;
  write_round(0, model);
  ASSERT_TRUE(db->flush(kCf));
  const auto pinned_model = model;
  const uint64_t pinned = db->snapshot();

  for (int round = 1; round < 6; ++round) write_round(round, model);
  ASSERT_TRUE(db->flush(kCf));
  settle();
  ASSERT_GT(files_below_level0(), 0u);

  for (const auto& [key, value] : pinned_model) {
    auto r = db->get_at_seq(kCf, key, pinned);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(*r, value) << key;
  }
  auto it = db->new_iterator(kCf, pinned);
  ASSERT_TRUE(it.has_value()) << it.error().to_string();
  size_t visible = 0;
  for ((*it)->seek_to_first(); (*it)->valid(); (*it)->next()) {
    const std::string key((*it)->key());
    auto expected = pinned_model.find(key);
    ASSERT_NE(expected, pinned_model.end()) << key;
    ASSERT_EQ(expected->second, std::string((*it)->value())) << key;
    ++visible;
  }
  size_t live = 0;
  for (const auto& [key, value] : pinned_model) live += value.has_value();
  EXPECT_EQ(visible, live);
  db->release_snapshot(pinned);
  expect_model(model, "latest");
}

TEST_F(DbCompactionTest, ObsoleteInputsLeaveTheDiskAtClose) {
  open();
  std::map<std::string, std::optional<std::string>> model;
  for (int round = 0; round < 4; ++round) write_round(round, model);
  ASSERT_TRUE(db->flush(kCf));
  settle();
  ASSERT_GT(files_below_level0(), 0u);
  ASSERT_TRUE(db->close());
  // The live set is read after close: a compaction that a tick started after
  // settle() finished (or was abandoned) by then.
  std::set<std::string> live;
  {
    auto v = versions()->cf_handle(kCf);
    for (int level = 0; level < engine::version::kNumLevels; ++level) {
      for (const auto& f : v->files(level)) live.insert(fmt::format("{:06}.sst", f->file_number));
    }
  }
  auto names = fault->list_dir(options.path + "/sst");
  ASSERT_TRUE(names.has_value());
  size_t tables = 0;
  for (const auto& n : *names) tables += n.ends_with(".sst");
  // Only family 1 holds tables; its inputs were deleted at close.
  EXPECT_EQ(tables, live.size());
}

}  // namespace
}  // namespace quorvane::db
