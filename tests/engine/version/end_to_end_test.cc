#include <gtest/gtest.h>

#include "engine/sst/file_io.h"
#include "engine/sst/table_builder.h"
#include "engine/version/compaction_strategy.h"
#include "engine/version/version_set.h"
#include "util/test_temp_dir.h"
#include "version_test_util.h"

namespace quorvane::engine::version {
namespace {

using testing::ikey;

// The flush road in miniature: write tables into the table directory, install
// them with one edit each, reopen, read through versions and the table cache,
// and pick a level-0 compaction once the trigger is reached.
TEST(VersionEndToEndTest, FlushInstallReopenAndRead) {
  quorvane::testing::TempDir dir("version_e2e");
  auto fs = util::default_file_system();
  DbPaths paths = DbPaths::for_directory(dir.str());
  ASSERT_TRUE(fs->create_dirs(paths.sst_dir));
  auto make_cache = [&] {
    return std::make_shared<sst::TableCache>(fs, paths.sst_dir, std::make_shared<sst::BlockCache>(1 << 20, 4),
                                             sst::BloomFilterPolicy::default_policy(), 16);
  };
  {
    auto vs = *VersionSet::recover(fs, paths, make_cache());
    for (int t = 0; t < 4; ++t) {
      uint64_t number = vs->new_file_number();
      std::string path = table_file_path(paths, number, sst::FileType::Sst, std::nullopt);
      auto tmp = sst::atomic_write_tmp_path(*fs, path);
      sst::TableBuilder b(number, std::move(tmp->file), 4096, 16, sst::BloomFilterPolicy::default_policy(),
                          sst::CompressionType::Lz4Compression);
      for (int i = 0; i < 100; ++i) {
        uint64_t seq = vs->allocate_sequence();
        ASSERT_TRUE(b.add(ikey(fmt::format("key{:03}", i), seq), fmt::format("v{}-{}", t, i)));
      }
      auto done = b.finish();
      ASSERT_TRUE(done);
      ASSERT_TRUE(sst::atomic_write(*fs, std::move(done->writer), tmp->tmp_path, path));
      auto edit = VersionSet::build_sst_install_edit(1, ColumnFamilyType::User, number, path, done->meta.num_entries,
                                                     done->meta.file_size, done->meta.smallest_key,
                                                     done->meta.largest_key, std::nullopt);
      edit.last_seq = vs->last_allocated_sequence();
      ASSERT_TRUE(vs->log_and_apply({edit}, true));
    }
  }
  auto vs = *VersionSet::recover(fs, paths, make_cache());
  EXPECT_EQ(vs->latest_sequence(), 400u);
  auto v = vs->cf_handle(1);
  ASSERT_EQ(v->files(0).size(), 4u);
  auto got = v->get("key042");
  ASSERT_TRUE(got && *got) << (got ? "not found" : got.error().to_string());
  EXPECT_EQ((*got)->value, "v3-42") << "the newest table wins";
  EXPECT_FALSE(*v->get("key999"));

  LevelCompactionStrategy strategy;
  strategy.level0_file_num_compaction_trigger = 4;
  strategy.max_level_sizes = {1 << 20};
  auto plan = strategy.pick(*vs, 1);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->upper_files.size(), 4u);
  EXPECT_TRUE(vs->try_register_compaction(*plan));
  EXPECT_FALSE(strategy.pick(*vs, 1)) << "registered inputs are not eligible";
}

}  // namespace
}  // namespace quorvane::engine::version
