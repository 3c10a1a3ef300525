#include "engine/shard/vlog_registry.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/shard/test_fs.h"

namespace quorvane::engine::shard {
namespace {

using testing::eio;
using testing::ends_with;
using testing::HookedFileSystem;
using testing::ScratchDir;

std::string one_float(uint64_t id) { return vlog_floats_payload({static_cast<float>(id)}); }

TEST(VlogPaths, DirectoryPerPartitionKey) {
  EXPECT_EQ(vlog_dir("/db/cf7", std::nullopt), "/db/cf7/vlog/0");
  EXPECT_EQ(vlog_dir("/db/cf7", 0u), "/db/cf7/vlog/1");
  EXPECT_EQ(vlog_dir("/db/cf7", 41u), "/db/cf7/vlog/42");
  EXPECT_EQ(vlog_partition_key(std::nullopt), 0u);
  EXPECT_EQ(vlog_partition_key(5u), 6u);
  EXPECT_EQ(vlog_partition_from_key(0), std::nullopt);
  EXPECT_EQ(vlog_partition_from_key(6), 5u);
}

TEST(VlogRegistryTest, OpensOnceAndFindsByKey) {
  ScratchDir dir;
  VlogRegistry registry;
  auto a = Vlog::registry_open(registry, 3, std::nullopt, vlog_dir(dir.path, std::nullopt));
  ASSERT_TRUE(a);
  auto again = Vlog::registry_open(registry, 3, std::nullopt, "/ignored/for/a/registered/log");
  ASSERT_TRUE(again);
  EXPECT_EQ(a->get(), again->get()) << "a registered log is returned, not reopened";
  auto b = Vlog::registry_open(registry, 3, 0u, vlog_dir(dir.path, 0u));
  ASSERT_TRUE(b);
  EXPECT_NE(a->get(), b->get());

  EXPECT_EQ(Vlog::registry_get(registry, 3, std::nullopt), *a);
  EXPECT_EQ(Vlog::registry_get(registry, 3, 0u), *b);
  EXPECT_EQ(Vlog::registry_get_by_dir_key(registry, 3, 1), *b);
  EXPECT_EQ(Vlog::registry_get(registry, 3, 1u), nullptr);
  EXPECT_EQ(Vlog::registry_get(registry, 4, std::nullopt), nullptr);
}

TEST(VlogRegistryTest, FailedOpenRegistersNothing) {
  ScratchDir dir;
  std::ofstream(dir / "file") << "x";
  VlogRegistry registry;
  auto bad = Vlog::registry_open(registry, 1, std::nullopt, dir / "file/vlog/0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Vlog::registry_get(registry, 1, std::nullopt), nullptr);
  auto good = Vlog::registry_open(registry, 1, std::nullopt, dir / "ok");
  EXPECT_TRUE(good);
}

TEST(VlogRegistryTest, ForCfListsEveryPartitionOfThatFamilyOnly) {
  ScratchDir dir;
  VlogRegistry registry;
  std::vector<Vlog*> expected;
  for (std::optional<uint32_t> p : {std::optional<uint32_t>{}, std::optional<uint32_t>{0}, std::optional<uint32_t>{9}}) {
    auto log = Vlog::registry_open(registry, 5, p, vlog_dir(dir / "cf5", p));
    ASSERT_TRUE(log);
    expected.push_back(log->get());
  }
  ASSERT_TRUE(Vlog::registry_open(registry, 4, std::nullopt, vlog_dir(dir / "cf4", std::nullopt)));
  ASSERT_TRUE(Vlog::registry_open(registry, 6, std::nullopt, vlog_dir(dir / "cf6", std::nullopt)));
  std::vector<Vlog*> got;
  for (const auto& log : Vlog::registry_for_cf(registry, 5)) got.push_back(log.get());
  EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(expected));
  EXPECT_TRUE(Vlog::registry_for_cf(registry, 7).empty());
}

TEST(VlogRegistryTest, DurableGenerationBeforeAndAfterSync) {
  ScratchDir dir;
  VlogRegistry registry;
  auto a = *Vlog::registry_open(registry, 1, std::nullopt, dir / "a");
  auto b = *Vlog::registry_open(registry, 1, 0u, dir / "b");
  auto other = *Vlog::registry_open(registry, 2, std::nullopt, dir / "c");
  EXPECT_EQ(Vlog::registry_durable_generation(registry, 1), std::nullopt) << "nothing unsynced";

  ASSERT_TRUE(a->append(1, 40, one_float(1)));
  ASSERT_TRUE(a->append(2, 35, one_float(2)));
  ASSERT_TRUE(b->append(1, 50, one_float(1)));
  ASSERT_TRUE(other->append(1, 3, one_float(1)));
  EXPECT_EQ(Vlog::registry_durable_generation(registry, 1), 34u) << "min over the family of oldest unsynced - 1";
  ASSERT_TRUE(a->sync());
  EXPECT_EQ(Vlog::registry_durable_generation(registry, 1), 49u);
  ASSERT_TRUE(sync_cf_vlogs(registry, 1));
  EXPECT_EQ(Vlog::registry_durable_generation(registry, 1), std::nullopt);
  EXPECT_EQ(Vlog::registry_durable_generation(registry, 2), 2u) << "another family is left alone";

  ASSERT_TRUE(b->append(9, 0, one_float(9)));
  EXPECT_EQ(Vlog::registry_durable_generation(registry, 1), 0u) << "generation 0 stays 0";
  ASSERT_TRUE(b->sync());
  EXPECT_EQ(Vlog::registry_durable_generation(registry, 1), std::nullopt);
}

TEST(VlogRegistryTest, SyncCfStopsAtTheFirstFailureAndCloseCountsFailures) {
  ScratchDir dir;
  auto fs = std::make_shared<HookedFileSystem>();
  VlogRegistry registry(fs);
  auto a = *Vlog::registry_open(registry, 1, std::nullopt, dir / "a");
  auto b = *Vlog::registry_open(registry, 1, 0u, dir / "b");
  auto c = *Vlog::registry_open(registry, 2, std::nullopt, dir / "c");
  for (const auto& log : {a, b, c}) ASSERT_TRUE(log->append(1, 5, one_float(1)));

  const std::string failing = dir / "a/000000.vlog";
  fs->set_hook([&](const std::string& op, const std::string& path) -> std::optional<std::error_code> {
    if (op == "sync" && path == failing) return eio();
    return std::nullopt;
  });
  auto st = sync_cf_vlogs(registry, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), std::errc::io_error);
  EXPECT_EQ(b->unsynced_bytes(), 30u) << "logs after the failing one are not synced";

  ::testing::internal::CaptureStderr();
  auto [synced, failed] = Vlog::close(registry);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(synced, 2u);
  EXPECT_EQ(failed, 1u);
  EXPECT_THAT(err, ::testing::HasSubstr("[Vlog] sync-on-close failed: "));
  EXPECT_EQ(b->unsynced_bytes(), 0u);
  EXPECT_EQ(c->unsynced_bytes(), 0u);
  EXPECT_EQ(a->unsynced_bytes(), 30u);
  EXPECT_TRUE(sync_cf_vlogs(registry, 99)) << "no log: success";
}

TEST(VlogSink, ReturnsTheHandleBytesOrNothing) {
  ScratchDir dir;
  VlogRegistry registry;
  std::string payload = vlog_floats_payload({1.0f, -2.5f});
  auto handle = vlog_sink_put(registry, 8, dir.path, 2u, 77, 0x1122334455667788ull, payload);
  ASSERT_TRUE(handle);
  const char expected[] = "\xFD\x88\x77\x66\x55\x44\x33\x22\x11\x02\x00\xF4\x02\x03\x56";
  EXPECT_EQ(*handle, std::string(expected, 15));
  auto log = Vlog::registry_get(registry, 8, 2u);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->dir, dir / "vlog/3");
  EXPECT_TRUE(log->read(77, 0x1122334455667788ull, 0x560302F4u));

  EXPECT_FALSE(vlog_sink_put(registry, 8, dir.path, 2u, 78, 1, std::string(262144, '\0'))) << "kept inline";
  std::ofstream(dir / "plain") << "x";
  EXPECT_FALSE(vlog_sink_put(registry, 8, dir / "plain", std::nullopt, 1, 1, payload)) << "the log cannot open";
}

// ---------------------------------------------------------------------------
// The garbage-collection tick.

// Fills the log so that `reclaimable` sealed segments each have all their
// records dead.
void make_reclaimable(Vlog& log, uint64_t reclaimable) {
  for (uint64_t i = 0; i < reclaimable; ++i) {
    ASSERT_TRUE(log.append(1000 + i, 1, one_float(i)));
    log.mark_latest_dead(1000 + i);
  }
  ASSERT_TRUE(log.append(5000, 1, one_float(0)));  // opens the active segment
}

TEST(VlogGcTick, BudgetBoundsTheStepsPerLog) {
  ScratchDir dir;
  VlogRegistry registry;
  const std::string cf_dir = dir / "cf1";
  auto opened = Vlog::open(vlog_dir(cf_dir, std::nullopt), util::default_file_system(), 0);
  ASSERT_TRUE(opened);
  // One record per segment (segment_bytes 0).
  make_reclaimable(**opened, 6);
  opened->reset();

  std::vector<VlogCfDir> cfs = {{1, cf_dir}};
  const VlogGcSettings gc{true, 0.3};
  EXPECT_EQ(vlog_gc_tick(registry, cfs, 0, gc), (VlogGcTickResult{0, 0})) << "a budget of 0 does nothing";
  EXPECT_EQ(Vlog::registry_get(registry, 1, std::nullopt), nullptr);

  // The directory exists but was not opened since start: the tick opens it.
  // Delete marks are lost at reopen, so mark the six again.
  EXPECT_EQ(vlog_gc_tick(registry, cfs, 4, gc), (VlogGcTickResult{0, 0}));
  auto log = Vlog::registry_get(registry, 1, std::nullopt);
  ASSERT_TRUE(log) << "registered by the tick";
  for (uint64_t i = 0; i < 6; ++i) log->mark_latest_dead(1000 + i);

  EXPECT_EQ(vlog_gc_tick(registry, cfs, 4, gc), (VlogGcTickResult{4, 4}));
  EXPECT_EQ(vlog_gc_tick(registry, cfs, 4, gc), (VlogGcTickResult{2, 2}));
  EXPECT_EQ(vlog_gc_tick(registry, cfs, 4, gc), (VlogGcTickResult{0, 0}));
  EXPECT_EQ(vlog_gc_tick(registry, cfs, 4, VlogGcSettings{false, 0.3}), (VlogGcTickResult{0, 0}));
}

TEST(VlogGcTick, PartitionDirectoryNames) {
  ScratchDir dir;
  const std::string cf_dir = dir / "cf";
  // 0, 1 and +2 stand for no partition, partition 0 and partition 1; the
  // other names are ignored.
  for (const char* name : {"0", "1", "+2", "-1", "4294967296", "tmp"}) {
    std::filesystem::create_directories(cf_dir + "/vlog/" + name);
  }
  std::ofstream(cf_dir + "/vlog/3") << "a file, not a directory";
  VlogRegistry registry;
  // Partition 1 is already registered, from a directory of its own, with
  // two reclaimable segments: "+2" must lead the tick to it.
  ::setenv("QUORVANE_VLOG_SEGMENT_BYTES", "0", 1);
  auto p1 = Vlog::registry_open(registry, 4, 1u, dir / "elsewhere");
  ::unsetenv("QUORVANE_VLOG_SEGMENT_BYTES");
  ASSERT_TRUE(p1);
  make_reclaimable(**p1, 2);

  std::vector<VlogCfDir> cfs = {{4, cf_dir}};
  EXPECT_EQ(vlog_gc_tick(registry, cfs, 5, VlogGcSettings{true, 0.3}), (VlogGcTickResult{2, 2}));
  EXPECT_TRUE(Vlog::registry_get(registry, 4, std::nullopt)) << "\"0\" opened";
  EXPECT_TRUE(Vlog::registry_get(registry, 4, 0u)) << "\"1\" opened";
  EXPECT_EQ(Vlog::registry_get(registry, 4, 2u), nullptr) << "\"3\" is a file";
  EXPECT_EQ(Vlog::registry_for_cf(registry, 4).size(), 3u) << "-1, 4294967296 and tmp are ignored";
}

TEST(VlogGcTick, AFailingStepIsLoggedAndTheTickGoesOn) {
  ScratchDir dir;
  auto fs = std::make_shared<HookedFileSystem>();
  VlogRegistry registry(fs);
  std::vector<VlogCfDir> cfs;
  // Two-record segments (read from the environment at every open).
  ::setenv("QUORVANE_VLOG_SEGMENT_BYTES", "60", 1);
  for (uint32_t cf : {1u, 2u}) {
    const std::string cf_dir = dir / ("cf" + std::to_string(cf));
    auto log = Vlog::registry_open(registry, cf, std::nullopt, vlog_dir(cf_dir, std::nullopt));
    ASSERT_TRUE(log);
    EXPECT_EQ((*log)->segment_bytes, 60u);
    cfs.push_back({cf, cf_dir});
    // Segment 0: two records, one dead; segment 1 active.
    for (uint64_t id : {1, 2, 9}) ASSERT_TRUE((*log)->append(id, 1, one_float(id)));
    (*log)->mark_latest_dead(1);
  }
  ::unsetenv("QUORVANE_VLOG_SEGMENT_BYTES");

  fs->set_hook([&](const std::string& op, const std::string& path) -> std::optional<std::error_code> {
    if (op == "rename" && path.find("/cf1/") != std::string::npos) return eio();
    return std::nullopt;
  });
  ::testing::internal::CaptureStderr();
  VlogGcTickResult result = vlog_gc_tick(registry, cfs, 3, VlogGcSettings{true, 0.5});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("[DB] vlog GC tick failed (cf=1 sub=None): "));
  EXPECT_EQ(result, (VlogGcTickResult{1, 1})) << "cf 2 is still collected";
  EXPECT_FALSE(std::filesystem::exists(vlog_dir(dir / "cf2", std::nullopt) + "/000000.vlog"));
  EXPECT_TRUE(std::filesystem::exists(vlog_dir(dir / "cf1", std::nullopt) + "/000000.vlog"));
}

}  // namespace
}  // namespace quorvane::engine::shard
