#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/shard/test_fs.h"
#include "engine/shard/vlog.h"

namespace quorvane::engine::shard {
namespace {

using testing::eio;
using testing::ends_with;
using testing::HookedFileSystem;
using testing::ScratchDir;
using ::testing::ElementsAre;

constexpr uint64_t kRecord = 30;  // bytes of a one-float record
const VlogGcSettings kDefaultGc{true, 0.3};

std::string one_float(uint64_t id) { return vlog_floats_payload({static_cast<float>(id) + 0.5f}); }

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A log whose segments hold `per_segment` one-float records each.
struct Fixture {
  explicit Fixture(const std::string& dir, uint64_t per_segment,
                   std::shared_ptr<util::FileSystem> fs = util::default_file_system())
      : dir(dir), per_segment(per_segment), fs(std::move(fs)) {
    reopen();
  }
  void reopen() {
    log.reset();
    auto opened = Vlog::open(dir, fs, per_segment * kRecord);
    EXPECT_TRUE(opened);
    log = *opened;
  }
  // Appends ids [first, first + n) at generation 1.
  void append_ids(uint64_t first, uint64_t n) {
    for (uint64_t id = first; id < first + n; ++id) ASSERT_TRUE(log->append(id, 1, one_float(id)));
  }
  bool readable(uint64_t id, uint64_t generation = 1) {
    auto got = log->read(id, generation, vlog_payload_crc(one_float(id)));
    return got && vlog_floats_payload(*got) == one_float(id);
  }

  std::string dir;
  uint64_t per_segment;
  std::shared_ptr<util::FileSystem> fs;
  std::shared_ptr<Vlog> log;
};

TEST(VlogGc, ReclaimsTheSegmentThatReachesTheRatio) {
  ScratchDir dir;
  Fixture f(dir.path, 10);
  f.append_ids(0, 21);  // segments 0 and 1 sealed with 10 each, 2 active
  ASSERT_EQ(f.log->active_segment(), 2u);
  for (uint64_t id : {1, 4, 7}) f.log->mark_latest_dead(id);  // 3 of 10 in segment 0
  for (uint64_t id : {12, 15}) f.log->mark_latest_dead(id);   // 2 of 10 in segment 1

  auto report = f.log->gc_segment(kDefaultGc);
  ASSERT_TRUE(report);
  ASSERT_TRUE(*report);
  EXPECT_EQ(**report, (GcReport{7, 0, 3}));
  EXPECT_THAT(dir_names(dir.path), ElementsAre("000001.vlog", "000002.vlog", "000003.vlog"));
  EXPECT_EQ(std::filesystem::file_size(dir / "000003.vlog"), 7 * kRecord);

  auto again = f.log->gc_segment(kDefaultGc);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "2 dead of 10 stays below 0.3";

  for (uint64_t id = 0; id < 10; ++id) {
    bool dead = id == 1 || id == 4 || id == 7;
    EXPECT_EQ(f.readable(id), !dead) << id;
    if (!dead) {
      EXPECT_EQ(f.log->location(id, 1)->segment, 3u) << id;
    }
  }
  for (uint64_t id = 10; id < 21; ++id) EXPECT_TRUE(f.readable(id)) << id;
  auto stats = f.log->segment_stats();
  EXPECT_FALSE(stats.contains(0));
  EXPECT_EQ(stats.at(3), (SegmentStats{7, 0}));
  EXPECT_EQ(f.log->file_stats(), (VlogFileStats{3, (10 + 1 + 7) * kRecord}));

  // The copy is an ordinary sealed segment after a reopen; being the highest
  // number it becomes the active one.
  f.reopen();
  EXPECT_EQ(f.log->active_segment(), 3u);
  for (uint64_t id : {0, 2, 9, 10, 20}) EXPECT_TRUE(f.readable(id)) << id;
  ASSERT_TRUE(f.log->append(100, 1, one_float(100)));
  EXPECT_EQ(f.log->location(100, 1)->segment, 3u);
}

TEST(VlogGc, TheActiveSegmentIsNeverChosen) {
  ScratchDir dir;
  Fixture f(dir.path, 100);
  f.append_ids(0, 10);
  for (uint64_t id = 0; id < 10; ++id) f.log->mark_latest_dead(id);
  auto report = f.log->gc_segment(VlogGcSettings{true, 0.01});
  ASSERT_TRUE(report);
  EXPECT_FALSE(*report);
  EXPECT_THAT(dir_names(dir.path), ElementsAre("000000.vlog"));
}

TEST(VlogGc, LowerSegmentFirstThenTheNext) {
  ScratchDir dir;
  Fixture f(dir.path, 4);
  f.append_ids(0, 9);  // 0: ids 0-3, 1: ids 4-7, 2: id 8 (active)
  for (uint64_t id : {5, 6, 0, 1}) f.log->mark_latest_dead(id);
  auto first = f.log->gc_segment(kDefaultGc);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->segment, 0u);
  auto second = f.log->gc_segment(kDefaultGc);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->segment, 1u);
  EXPECT_EQ(**second, (GcReport{2, 1, 2}));
  EXPECT_THAT(dir_names(dir.path), ElementsAre("000002.vlog", "000003.vlog", "000004.vlog"));
  auto third = f.log->gc_segment(kDefaultGc);
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
}

TEST(VlogGc, AllDeadSegmentLeavesNoCopyButUsesANumber) {
  ScratchDir dir;
  Fixture f(dir.path, 3);
  f.append_ids(0, 4);  // 0: ids 0-2, 1: id 3 (active)
  for (uint64_t id = 0; id < 3; ++id) f.log->mark_latest_dead(id);
  auto report = f.log->gc_segment(kDefaultGc);
  ASSERT_TRUE(report && *report);
  EXPECT_EQ(**report, (GcReport{0, 0, 3}));
  EXPECT_THAT(dir_names(dir.path), ElementsAre("000001.vlog"));
  // Number 2 went to the copy that was not needed; rotation takes 3.
  f.append_ids(10, 3);
  EXPECT_EQ(f.log->active_segment(), 3u);
}

TEST(VlogGc, SupersededGenerationsCountAsDead) {
  ScratchDir dir;
  Fixture f(dir.path, 4);
  f.append_ids(0, 4);  // segment 0
  // New generations for 0 and 1 land in segment 1 and kill their old records.
  for (uint64_t id : {0, 1}) ASSERT_TRUE(f.log->append(id, 2, one_float(id)));
  f.append_ids(20, 3);
  auto report = f.log->gc_segment(kDefaultGc);
  ASSERT_TRUE(report && *report);
  EXPECT_EQ(**report, (GcReport{2, 0, 2}));
  EXPECT_TRUE(f.readable(0, 2));
  EXPECT_FALSE(f.log->location(0, 1)) << "the superseded record is gone";
  EXPECT_EQ(f.log->latest_generation(0), 2u);
}

TEST(VlogGc, RatioBoundsAndSwitch) {
  ScratchDir dir;
  Fixture f(dir.path, 10);
  f.append_ids(0, 11);
  for (uint64_t id = 0; id < 9; ++id) f.log->mark_latest_dead(id);  // 9 of 10 dead
  auto off = f.log->gc_segment(VlogGcSettings{false, 0.01});
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off) << "switched off";
  auto full = f.log->gc_segment(VlogGcSettings{true, 1.0});
  ASSERT_TRUE(full);
  EXPECT_FALSE(*full) << "ratio 1.0 wants every record dead";
  f.log->mark_latest_dead(9);
  full = f.log->gc_segment(VlogGcSettings{true, 1.0});
  ASSERT_TRUE(full && *full);
  EXPECT_EQ(**full, (GcReport{0, 0, 10}));
}

TEST(VlogGcSettingsTest, ReadFromTheEnvironment) {
  struct Case {
    const char* gc;
    const char* ratio;
    bool enabled;
    double dead_ratio;
  };
  std::vector<Case> cases = {
      {nullptr, nullptr, true, 0.3},
      {"Off", nullptr, false, 0.3},
      {"FALSE", nullptr, false, 0.3},
      {"0", nullptr, false, 0.3},
      {"no", nullptr, true, 0.3},
      {" off", nullptr, true, 0.3},
      {"1", "0", true, 0.01},
      {"yes", "5", true, 1.0},
      {nullptr, "0.5", true, 0.5},
      {nullptr, "+0.75", true, 0.75},
      {nullptr, "1e-1", true, 0.1},
      {nullptr, "-3", true, 0.01},
      {nullptr, "abc", true, 0.3},
      {nullptr, "", true, 0.3},
      {nullptr, "nan", true, 0.3},
      {nullptr, "0.5x", true, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.gc ? c.gc : "<unset>") << " / " << (c.ratio ? c.ratio : "<unset>"));
    if (c.gc) {
      ::setenv("QUORVANE_VLOG_GC", c.gc, 1);
    } else {
      ::unsetenv("QUORVANE_VLOG_GC");
    }
    if (c.ratio) {
      ::setenv("QUORVANE_VLOG_GC_DEAD_RATIO", c.ratio, 1);
    } else {
      ::unsetenv("QUORVANE_VLOG_GC_DEAD_RATIO");
    }
    VlogGcSettings s = VlogGcSettings::from_env();
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_DOUBLE_EQ(s.dead_ratio, c.dead_ratio);
  }
  ::unsetenv("QUORVANE_VLOG_GC");
  ::unsetenv("QUORVANE_VLOG_GC_DEAD_RATIO");
}

TEST(VlogGc, DeletedNodeIsForgottenOnceItsRecordGoes) {
  ScratchDir dir;
  Fixture f(dir.path, 2);
  ASSERT_TRUE(f.log->append(7, 50, one_float(7)));
  f.append_ids(1, 2);  // fills segment 0 with id 1; id 2 opens segment 1
  f.log->mark_latest_dead(7);
  auto report = f.log->gc_segment(kDefaultGc);
  ASSERT_TRUE(report && *report);
  EXPECT_EQ(**report, (GcReport{1, 0, 1}));
  EXPECT_FALSE(f.log->location(7, 50));
  EXPECT_EQ(f.log->latest_generation(7), std::nullopt);
  ASSERT_TRUE(f.log->append(7, 3, one_float(7)));
  EXPECT_TRUE(f.log->is_live(7, 3)) << "any generation is live for a forgotten id";
}

TEST(VlogGc, SegmentWithoutValidRecordsIsNeverChosen) {
  ScratchDir dir;
  write_all(dir / "000000.vlog", std::string(64, '\x07'));
  std::string record;
  encode_vlog_record(&record, 9, 1, one_float(9), vlog_payload_crc(one_float(9)));
  write_all(dir / "000001.vlog", record);
  Fixture f(dir.path, 1);
  f.append_ids(0, 2);
  f.log->mark_latest_dead(9);
  EXPECT_FALSE(f.log->segment_stats().contains(0));
  EXPECT_EQ(f.log->file_stats().segment_files, 4u);
  auto report = f.log->gc_segment(VlogGcSettings{true, 0.01});
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->segment, 1u) << "segment 0 is passed over";
  auto next = f.log->gc_segment(VlogGcSettings{true, 0.01});
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  EXPECT_TRUE(std::filesystem::exists(dir / "000000.vlog"));
}

TEST(VlogGc, DamagedPayloadTravelsButStillFailsTheHandleCheck) {
  ScratchDir dir;
  Fixture f(dir.path, 3);
  f.append_ids(0, 4);
  f.log->mark_latest_dead(0);
  std::string seg = read_all(dir / "000000.vlog");
  seg[kRecord + 22] ^= 0x10;  // the payload of id 1, after the index was built
  write_all(dir / "000000.vlog", seg);

  auto report = f.log->gc_segment(kDefaultGc);
  ASSERT_TRUE(report && *report);
  EXPECT_EQ((*report)->copied, 2u);
  EXPECT_FALSE(f.readable(1)) << "checked against the handle's crc";
  EXPECT_TRUE(f.readable(2));
  f.reopen();
  EXPECT_TRUE(f.log->location(1, 1)) << "the copy's record crc matches its bytes";
  EXPECT_FALSE(f.readable(1));
}

// A pause point inside the copy: the hook blocks the GC thread when it
// creates the temporary file until the test releases it.
class Gate {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mutex);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  void wait_arrival() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return arrived; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  bool arrived = false;
  bool released = false;
};

TEST(VlogGc, AppendsReadsAndMarksContinueWhileACopyRuns) {
  ScratchDir dir;
  auto fs = std::make_shared<HookedFileSystem>();
  Fixture f(dir.path, 4, fs);
  f.append_ids(0, 5);
  f.log->mark_latest_dead(0);
  f.log->mark_latest_dead(1);

  Gate gate;
  fs->set_hook([&](const std::string& op, const std::string& path) -> std::optional<std::error_code> {
    if (op == "new_writable" && ends_with(path, ".vlog.tmp")) gate.arrive_and_wait();
    return std::nullopt;
  });
  auto running = std::async(std::launch::async, [&] { return f.log->gc_segment(kDefaultGc); });
  gate.wait_arrival();

  auto second = f.log->gc_segment(kDefaultGc);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "another GC of this log is running";
  ASSERT_TRUE(f.log->append(50, 1, one_float(50)));
  EXPECT_TRUE(f.readable(2));
  EXPECT_TRUE(f.readable(50));
  f.log->mark_latest_dead(3);  // being copied right now

  gate.release();
  auto report = running.get();
  ASSERT_TRUE(report && *report);
  EXPECT_EQ(**report, (GcReport{2, 0, 2}));
  const uint32_t copy = f.log->location(2, 1)->segment;
  EXPECT_EQ(f.log->location(3, 1)->segment, copy) << "the record marked during the copy moved too";
  EXPECT_FALSE(f.log->is_live(3, 1)) << "and kept its mark";
  EXPECT_EQ(f.log->segment_stats().at(copy), (SegmentStats{2, 0}));
  EXPECT_TRUE(f.readable(50));
}

// ---------------------------------------------------------------------------
// Crashes and failures at each stage of a step. The "crash" drops the log
// without any clean-up and reopens the directory.

struct StageFixture {
  explicit StageFixture(const std::string& dir) : fs(std::make_shared<HookedFileSystem>()), f(dir, 4, fs) {
    f.append_ids(0, 5);  // segment 0: ids 0-3, segment 1: id 4 (active)
    f.log->mark_latest_dead(0);
    f.log->mark_latest_dead(1);
  }
  void fail(const std::string& op, const std::string& suffix) {
    fs->set_hook([op, suffix](const std::string& o, const std::string& path) -> std::optional<std::error_code> {
      if (o == op && ends_with(path, suffix)) return eio();
      return std::nullopt;
    });
  }
  std::shared_ptr<HookedFileSystem> fs;
  Fixture f;
};

TEST(VlogGcCrash, CopyNotRenamedLeavesTheVictimInCharge) {
  ScratchDir dir;
  StageFixture s(dir.path);
  s.fail("rename", ".vlog.tmp");
  auto report = s.f.log->gc_segment(kDefaultGc);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), std::errc::io_error);
  EXPECT_THAT(dir_names(dir.path), ElementsAre("000000.vlog", "000001.vlog", "000002.vlog.tmp"));
  EXPECT_EQ(s.f.log->location(2, 1)->segment, 0u) << "the index is unchanged";
  EXPECT_TRUE(s.f.readable(2));

  s.fs->set_hook(nullptr);
  s.f.reopen();
  EXPECT_THAT(dir_names(dir.path), ElementsAre("000000.vlog", "000001.vlog"));
  for (uint64_t id : {0, 1, 2, 3, 4}) EXPECT_TRUE(s.f.readable(id)) << id;
  // Delete marks were lost with the crash; mark again and collect.
  s.f.log->mark_latest_dead(0);
  s.f.log->mark_latest_dead(1);
  auto retry = s.f.log->gc_segment(kDefaultGc);
  ASSERT_TRUE(retry && *retry);
  EXPECT_EQ(**retry, (GcReport{2, 0, 2}));
}

TEST(VlogGcCrash, TornCopyIsDeletedAtOpen) {
  ScratchDir dir;
  StageFixture s(dir.path);
  s.fail("append", ".vlog.tmp");  // half the copy reaches the disk
  ASSERT_FALSE(s.f.log->gc_segment(kDefaultGc));
  ASSERT_TRUE(std::filesystem::exists(dir / "000002.vlog.tmp"));
  EXPECT_GT(std::filesystem::file_size(dir / "000002.vlog.tmp"), 0u);
  s.fs->set_hook(nullptr);
  s.f.reopen();
  EXPECT_THAT(dir_names(dir.path), ElementsAre("000000.vlog", "000001.vlog"));
  for (uint64_t id : {0, 1, 2, 3, 4}) EXPECT_TRUE(s.f.readable(id)) << id;
}

TEST(VlogGcCrash, VictimNotDeletedTheHigherSegmentWins) {
  ScratchDir dir;
  StageFixture s(dir.path);
  s.fail("remove_file", "000000.vlog");
  auto report = s.f.log->gc_segment(kDefaultGc);
  ASSERT_FALSE(report) << "the failed delete is reported";
  EXPECT_EQ(s.f.log->location(2, 1)->segment, 2u) << "after the index switched";
  EXPECT_TRUE(s.f.readable(2));
  EXPECT_THAT(dir_names(dir.path), ElementsAre("000000.vlog", "000001.vlog", "000002.vlog"));

  s.fs->set_hook(nullptr);
  s.f.reopen();
  // Segment 2 (the copy) wins over segment 0 for ids 2 and 3; ids 0 and 1
  // live only in segment 0 and are live again (their delete marks died with
  // the process).
  EXPECT_EQ(s.f.log->active_segment(), 2u);
  EXPECT_EQ(s.f.log->location(2, 1)->segment, 2u);
  EXPECT_EQ(s.f.log->location(3, 1)->segment, 2u);
  EXPECT_EQ(s.f.log->location(0, 1)->segment, 0u);
  EXPECT_EQ(s.f.log->segment_stats().at(0), (SegmentStats{4, 2}));
  for (uint64_t id : {0, 1, 2, 3, 4}) EXPECT_TRUE(s.f.readable(id)) << id;

  s.f.log->mark_latest_dead(0);
  s.f.log->mark_latest_dead(1);
  auto retry = s.f.log->gc_segment(VlogGcSettings{true, 1.0});
  ASSERT_TRUE(retry && *retry);
  EXPECT_EQ(**retry, (GcReport{0, 0, 4}));
  EXPECT_THAT(dir_names(dir.path), ElementsAre("000001.vlog", "000002.vlog"));
  for (uint64_t id : {2, 3, 4}) EXPECT_TRUE(s.f.readable(id)) << id;
}

TEST(VlogGcCrash, CopyThatCannotBeOpenedIsTakenOverAtReopen) {
  ScratchDir dir;
  StageFixture s(dir.path);
  s.fail("new_random_access", "000002.vlog");
  auto report = s.f.log->gc_segment(kDefaultGc);
  ASSERT_FALSE(report);
  EXPECT_EQ(s.f.log->location(2, 1)->segment, 0u) << "the index is unchanged";
  EXPECT_TRUE(s.f.readable(2));
  EXPECT_TRUE(std::filesystem::exists(dir / "000002.vlog"));
  EXPECT_TRUE(std::filesystem::exists(dir / "000000.vlog"));

  s.fs->set_hook(nullptr);
  s.f.reopen();
  EXPECT_EQ(s.f.log->location(3, 1)->segment, 2u);
  for (uint64_t id : {0, 1, 2, 3, 4}) EXPECT_TRUE(s.f.readable(id)) << id;
}

TEST(VlogGcCrash, CompletedStepSurvivesReopen) {
  ScratchDir dir;
  StageFixture s(dir.path);
  auto report = s.f.log->gc_segment(kDefaultGc);
  ASSERT_TRUE(report && *report);
  s.f.reopen();
  EXPECT_THAT(dir_names(dir.path), ElementsAre("000001.vlog", "000002.vlog"));
  EXPECT_FALSE(s.f.log->location(0, 1));
  for (uint64_t id : {2, 3, 4}) EXPECT_TRUE(s.f.readable(id)) << id;
}

}  // namespace
}  // namespace quorvane::engine::shard
