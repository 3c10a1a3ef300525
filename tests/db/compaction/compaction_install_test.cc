#include "db/compaction/compaction_install.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/sst/block_cache.h"
#include "engine/sst/file_io.h"
#include "engine/sst/table_builder.h"
#include "engine/version/delete_source.h"
#include "util/test_temp_dir.h"

namespace quorvane::db::compaction {
namespace {

using namespace std::chrono_literals;
using engine::DbErrorKind;
using engine::ValueType;
using engine::make_internal_key;
using engine::sst::FileMetaData;
using engine::sst::FileMetaDataPtr;
using engine::sst::FileType;
using engine::version::CompactionPlan;
using engine::version::DbPaths;
using engine::version::LevelFiles;
using engine::version::VersionEdit;
using engine::version::VersionSet;
using engine::version::compaction::CompactionExecutor;
using engine::version::compaction::CompactionJob;
using engine::version::compaction::CompactionResult;

class CompactionInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(paths.sst_dir);
    versions = open();
    ASSERT_NE(versions, nullptr);
  }

  std::shared_ptr<VersionSet> open() {
    auto vs = VersionSet::recover(fs, paths, cache);
    EXPECT_TRUE(vs.has_value()) << vs.error().to_string();
    return vs ? *vs : nullptr;
  }

  // A table of one Put per key, installed at the level.
  FileMetaDataPtr add_table(int level, const std::vector<std::string>& keys, uint64_t seq) {
    const uint64_t number = versions->new_file_number();
    const std::string path = engine::version::table_file_path(paths, number, FileType::Sst, std::nullopt);
    auto tmp = engine::sst::atomic_write_tmp_path(*fs, path);
    engine::sst::TableBuilder builder(number, std::move(tmp->file), 4096, 16, nullptr,
                                      engine::sst::CompressionType::NoCompression);
    for (const auto& k : keys) EXPECT_TRUE(builder.add(make_internal_key(k, seq, ValueType::Put), "v" + k));
    auto built = builder.finish();
    EXPECT_TRUE(engine::sst::atomic_write(*fs, std::move(built->writer), tmp->tmp_path, path));
    VersionEdit edit;
    edit.cf_id = 1;
    edit.add_files.emplace_back(static_cast<uint8_t>(level), built->meta);
    EXPECT_TRUE(versions->log_and_apply({edit}, true));
    return find(level, number);
  }

  FileMetaDataPtr find(int level, uint64_t number) {
    for (const auto& f : versions->cf_handle(1)->files(level)) {
      if (f->file_number == number) return f;
    }
    return nullptr;
  }

  std::vector<uint64_t> numbers_at(int level) {
    std::vector<uint64_t> out;
    for (const auto& f : versions->cf_handle(1)->files(level)) out.push_back(f->file_number);
    return out;
  }

  CompactionExecutor executor() {
    CompactionJob job;
    job.cf = versions->find_column_family(1);
    job.fs = fs;
    job.paths = paths;
    job.new_file_number = [vs = versions] { return vs->new_file_number(); };
    job.snapshots = versions->snapshots();
    return CompactionExecutor(job);
  }

  CompactionInstaller installer() {
    return CompactionInstaller{*versions, pending, cache, [this] { ++wakeups; }};
  }

  static CompactionPlan plan_of(LevelFiles upper, uint64_t upper_level, LevelFiles lower, uint64_t lower_level) {
    CompactionPlan p;
    p.upper_files = std::move(upper);
    p.upper_level = upper_level;
    p.lower_files = std::move(lower);
    p.lower_level = lower_level;
    p.output_level = lower_level;
    p.cf_id = 1;
    return p;
  }

  std::string path_of(uint64_t number) {
    return engine::version::table_file_path(paths, number, FileType::Sst, std::nullopt);
  }

  quorvane::testing::TempDir dir{"compaction_install"};
  std::shared_ptr<util::FileSystem> fs = util::default_file_system();
  DbPaths paths = DbPaths::for_directory(dir.str());
  engine::sst::TableCachePtr cache = std::make_shared<engine::sst::TableCache>(
      fs, paths.sst_dir, std::make_shared<engine::sst::BlockCache>(1 << 20, 1), nullptr, 16);
  std::shared_ptr<VersionSet> versions;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};
  PendingUnlink pending{fs, PendingUnlink::kDefaultDelay, [this] { return now; }};
  int wakeups = 0;
};

TEST_F(CompactionInstallTest, InstallsOutputsAndQueuesInputs) {
  auto upper = add_table(0, {"a", "c"}, 10);
  auto lower = add_table(1, {"b", "d"}, 5);
  const uint64_t upper_number = upper->file_number;
  const uint64_t lower_number = lower->file_number;
  std::vector<uint64_t> outputs;
  {
    const auto plan = plan_of({upper}, 0, {lower}, 1);
    auto result = executor().run_level_compaction(plan);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    for (const auto& f : result->new_files) outputs.push_back(f->file_number);
    const uint64_t counter_before = versions->current_next_file();
    ASSERT_TRUE(installer().apply_compaction_result(plan, *result));
    EXPECT_EQ(versions->current_next_file(), counter_before + 1);  // one number taken, no tombstones
  }
  upper.reset();
  lower.reset();
  EXPECT_TRUE(numbers_at(0).empty());
  EXPECT_EQ(numbers_at(1), outputs);
  EXPECT_EQ(wakeups, 1);
  EXPECT_TRUE(cache->contains(outputs.front()));
  // Inputs wait for the delay.
  EXPECT_EQ(pending.queued(), 2u);
  EXPECT_TRUE(std::filesystem::exists(path_of(upper_number)));
  now += 31s;
  EXPECT_EQ(pending.sweep(), 2u);
  EXPECT_FALSE(std::filesystem::exists(path_of(upper_number)));
  EXPECT_FALSE(std::filesystem::exists(path_of(lower_number)));

  // The edit is in the MANIFEST.
  versions.reset();
  versions = open();
  EXPECT_EQ(numbers_at(1), outputs);
  EXPECT_TRUE(numbers_at(0).empty());
}

TEST_F(CompactionInstallTest, TrivialMoveKeepsTheFile) {
  auto file = add_table(1, {"a"}, 3);
  const auto plan = plan_of({file}, 1, {}, 2);
  auto result = executor().run_level_compaction(plan);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(installer().apply_compaction_result(plan, *result));
  EXPECT_TRUE(numbers_at(1).empty());
  EXPECT_EQ(numbers_at(2), std::vector<uint64_t>{file->file_number});
  EXPECT_EQ(pending.queued(), 0u);
  EXPECT_TRUE(std::filesystem::exists(path_of(file->file_number)));
}

TEST_F(CompactionInstallTest, StaleResultIsDiscarded) {
  auto upper = add_table(0, {"a"}, 10);
  auto lower = add_table(1, {"b"}, 5);
  const auto plan = plan_of({upper}, 0, {lower}, 1);
  auto result = executor().run_level_compaction(plan);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->new_files.size(), 1u);
  const uint64_t output = result->new_files[0]->file_number;
  // A truncate removes the lower input while the merge ran.
  VersionEdit truncate;
  truncate.cf_id = 1;
  truncate.delete_file(1, lower->file_number);
  ASSERT_TRUE(versions->log_and_apply({truncate}, true));

  auto st = installer().apply_compaction_result(plan, *result);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, DbErrorKind::InvalidArgument);
  EXPECT_EQ(st.error().message, fmt::format("compaction result for cf 1 superseded: input file {} was removed "
                                            "(truncate) while the merge ran",
                                            lower->file_number));
  EXPECT_FALSE(std::filesystem::exists(path_of(output)));
  EXPECT_EQ(numbers_at(0), std::vector<uint64_t>{upper->file_number});
  EXPECT_TRUE(numbers_at(1).empty());
  EXPECT_EQ(pending.queued(), 0u);
  EXPECT_EQ(wakeups, 0);
}

TEST_F(CompactionInstallTest, StaleTrivialMoveKeepsTheMovedFile) {
  auto file = add_table(1, {"a"}, 3);
  const auto plan = plan_of({file}, 1, {}, 2);
  auto result = executor().run_level_compaction(plan);
  ASSERT_TRUE(result.has_value());
  VersionEdit truncate;
  truncate.cf_id = 1;
  truncate.delete_file(1, file->file_number);
  ASSERT_TRUE(versions->log_and_apply({truncate}, true));
  ASSERT_FALSE(installer().apply_compaction_result(plan, *result).has_value());
  EXPECT_TRUE(std::filesystem::exists(path_of(file->file_number)));
}

TEST_F(CompactionInstallTest, OverlapWithAFileThatIsNoInputIsRefused) {
  auto upper = add_table(0, {"a", "m"}, 10);
  auto other = add_table(1, {"f", "g"}, 5);  // not part of the plan
  const auto plan = plan_of({upper}, 0, {}, 1);
  CompactionPlan two_inputs = plan;
  auto second = add_table(0, {"b"}, 11);
  two_inputs.upper_files.push_back(second);
  auto result = executor().run_level_compaction(two_inputs);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->new_files.empty());
  const uint64_t output = result->new_files[0]->file_number;
  auto st = installer().apply_compaction_result(two_inputs, *result);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, DbErrorKind::InvalidArgument);
  EXPECT_FALSE(std::filesystem::exists(path_of(output)));
  EXPECT_EQ(numbers_at(1), std::vector<uint64_t>{other->file_number});
  EXPECT_EQ(numbers_at(0).size(), 2u);
}

TEST_F(CompactionInstallTest, UnknownColumnFamily) {
  CompactionPlan plan;
  plan.cf_id = 77;
  auto st = installer().apply_compaction_result(plan, CompactionResult{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind, DbErrorKind::InvalidColumnFamily);
  EXPECT_EQ(st.error().message, "CF id 77 not found");
}

TEST_F(CompactionInstallTest, EmptyResultWritesNoEditButSweepsAndWakes) {
  const std::string old_path = path_of(900);
  std::ofstream(old_path) << "x";
  pending.queue(std::make_shared<FileMetaData>(), old_path, FileType::Sst);
  now += 31s;
  const auto before = std::filesystem::file_size(versions->manifest_path());
  ASSERT_TRUE(installer().apply_compaction_result(plan_of({}, 0, {}, 1), CompactionResult{}));
  EXPECT_EQ(std::filesystem::file_size(versions->manifest_path()), before);
  EXPECT_FALSE(std::filesystem::exists(old_path));
  EXPECT_EQ(wakeups, 1);
}


TEST_F(CompactionInstallTest, PurgedGraphTombstonesGetANewDeleteSource) {
  auto graph = engine::version::open_column_family(7, engine::ColumnFamilyType::Graph, "g:people", cache, nullptr);
  ASSERT_TRUE(versions->insert_cf(graph));
  std::filesystem::create_directories(paths.sst_dir + "/" + *graph->directory());
  {
    std::lock_guard lock(graph->delete_source_mutex);
    graph->delete_source.insert(std::nullopt, 1);
    graph->delete_source.insert(std::nullopt, 2);
    graph->delete_source.insert(4, 3);
    ASSERT_TRUE(graph->delete_source.graph_flag);
  }
  CompactionPlan plan;
  plan.cf_id = 7;
  CompactionResult result;
  result.removed_files[0] = {};
  // Node 1 is purged from both kinds of file; node 2 only from key-value
  // tables; node 99 is unknown; (4, 3) only from graph tables.
  result.sst_purged_tombstones = {{std::nullopt, 1}, {std::nullopt, 2}, {std::nullopt, 99}};
  result.gsst_purged_tombstones = {{std::nullopt, 1}, {4u, 3}};
  const uint64_t counter_before = versions->current_next_file();
  ASSERT_TRUE(installer().apply_compaction_result(plan, result));
  EXPECT_EQ(versions->current_next_file(), counter_before + 2);  // the edit's number and the generation
  const uint64_t gen = graph->delete_source_gen.load();
  EXPECT_EQ(gen, counter_before + 2);
  const std::vector<engine::version::DeleteSourceEntry> expected = {{2, 0, 1}, {3, 5, 2}};
  {
    std::lock_guard lock(graph->delete_source_mutex);
    EXPECT_EQ(graph->delete_source.entries, expected);
  }
  const std::string first_path = engine::version::delete_source_path(*fs, paths.sst_dir, gen, graph->directory());
  auto bytes = util::read_file(*fs, first_path);
  ASSERT_TRUE(bytes.has_value());
  auto decoded = engine::version::DeleteSource::decode(*bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->entries, expected);

  // A later install replaces the generation and removes the older file.
  CompactionResult again;
  again.removed_files[0] = {};
  again.sst_purged_tombstones = {{4u, 3}};
  ASSERT_TRUE(installer().apply_compaction_result(plan, again));
  EXPECT_GT(graph->delete_source_gen.load(), gen);
  EXPECT_FALSE(std::filesystem::exists(first_path));
  std::lock_guard lock(graph->delete_source_mutex);
  EXPECT_EQ(graph->delete_source.entries, (std::vector<engine::version::DeleteSourceEntry>{{2, 0, 1}}));
}

}  // namespace
}  // namespace quorvane::db::compaction
