#include "engine/shard/vlog.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/shard/test_fs.h"
#include "util/fs.h"

namespace quorvane::engine::shard {
namespace {

using testing::eio;
using testing::ends_with;
using testing::HookedFileSystem;
using testing::ScratchDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr uint64_t kBig = 1ull << 40;  // a segment size that never rotates

std::string floats(std::initializer_list<float> values) { return vlog_floats_payload(std::vector<float>(values)); }

// A payload of n floats derived from a seed.
std::string payload_of(uint64_t seed, size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(seed * 1000 + i) + 0.25f;
  return vlog_floats_payload(v);
}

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

std::shared_ptr<Vlog> open_log(const std::string& dir, uint64_t segment_bytes = kBig,
                               std::shared_ptr<util::FileSystem> fs = util::default_file_system()) {
  auto log = Vlog::open(dir, std::move(fs), segment_bytes);
  EXPECT_TRUE(log) << (log ? "" : log.error().message());
  return log ? *log : nullptr;
}

std::optional<std::string> read_payload(Vlog& log, uint64_t id, uint64_t generation, const std::string& payload) {
  auto got = log.read(id, generation, vlog_payload_crc(payload));
  if (!got) return std::nullopt;
  return vlog_floats_payload(*got);
}

TEST(Vlog, AppendWritesTheRecordBytesAndReadsBack) {
  ScratchDir dir;
  auto log = open_log(dir.path);
  ASSERT_TRUE(log);
  std::string payload = floats({1.0f, -2.5f});
  auto handle = log->append(0x0102030405060708ull, 0x1122334455667788ull, payload);
  ASSERT_TRUE(handle);
  EXPECT_EQ(*handle, (VlogHandle{0x1122334455667788ull, 2, 0x560302F4u}));

  // The segment holds exactly the record, with nothing before or after it.
  const char expected[] =
      "\x1E\x00\x00\x00"
      "\x08\x07\x06\x05\x04\x03\x02\x01"
      "\x88\x77\x66\x55\x44\x33\x22\x11"
      "\x02\x00"
      "\x00\x00\x80\x3F\x00\x00\x20\xC0"
      "\xF4\x02\x03\x56";
  EXPECT_EQ(read_all(dir / "000000.vlog"), std::string(expected, sizeof(expected) - 1));
  EXPECT_THAT(dir_names(dir.path), ElementsAre("000000.vlog"));

  auto got = log->read(0x0102030405060708ull, 0x1122334455667788ull, handle->crc);
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(1.0f, -2.5f));
  EXPECT_EQ(log->location(0x0102030405060708ull, 0x1122334455667788ull)->data_offset, 22u);
}

TEST(Vlog, ReadsThatFindNothingAreAbsent) {
  ScratchDir dir;
  auto log = open_log(dir.path);
  std::string p = payload_of(1, 4);
  ASSERT_TRUE(log->append(5, 10, p));
  EXPECT_TRUE(read_payload(*log, 5, 10, p));
  EXPECT_FALSE(log->read(5, 11, vlog_payload_crc(p))) << "unknown generation";
  EXPECT_FALSE(log->read(6, 10, vlog_payload_crc(p))) << "unknown id";
  EXPECT_FALSE(log->read(5, 10, vlog_payload_crc(p) ^ 1)) << "the handle's crc does not match";
}

TEST(Vlog, SameIdAndGenerationIsWrittenOnce) {
  ScratchDir dir;
  auto log = open_log(dir.path);
  std::string first = floats({1, 2});
  std::string second = floats({3, 4, 5});
  ASSERT_TRUE(log->append(1, 1, first));
  uint64_t size = std::filesystem::file_size(dir / "000000.vlog");
  auto again = log->append(1, 1, second);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (VlogHandle{1, 3, vlog_payload_crc(second)})) << "fields of the second payload";
  EXPECT_EQ(std::filesystem::file_size(dir / "000000.vlog"), size);
  EXPECT_EQ(log->segment_stats().at(0), (SegmentStats{1, 0}));
  EXPECT_EQ(read_payload(*log, 1, 1, first), first) << "the stored record is the first one";
}

TEST(Vlog, RefusesPayloadsARecordCannotDescribe) {
  ScratchDir dir;
  auto log = open_log(dir.path);
  auto too_large = log->append(1, 1, std::string(262144, '\0'));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), VlogErrc::payload_too_large);
  auto ragged = log->append(1, 1, "abcde");
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error(), VlogErrc::payload_not_floats);
  EXPECT_THAT(dir_names(dir.path), ::testing::IsEmpty()) << "nothing written";

  std::string largest(262140, '\x01');
  auto ok = log->append(2, 1, largest);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->count, 65535u);
  EXPECT_EQ(read_payload(*log, 2, 1, largest), largest);
}

TEST(Vlog, LivenessFollowsTheHighestGeneration) {
  ScratchDir dir;
  auto log = open_log(dir.path);
  ASSERT_TRUE(log->append(1, 7, floats({7})));
  ASSERT_TRUE(log->append(1, 5, floats({5})));
  EXPECT_TRUE(log->is_live(1, 7));
  EXPECT_FALSE(log->is_live(1, 5)) << "an older generation is dead at once";
  EXPECT_EQ(log->latest_generation(1), 7u);
  EXPECT_TRUE(read_payload(*log, 1, 5, floats({5}))) << "a dead record is still readable";

  ASSERT_TRUE(log->append(1, 9, floats({9})));
  EXPECT_FALSE(log->is_live(1, 7));
  EXPECT_TRUE(log->is_live(1, 9));
  EXPECT_EQ(log->latest_generation(1), 9u);
  EXPECT_EQ(log->segment_stats().at(0), (SegmentStats{3, 2}));

  // Reopen rebuilds the same picture from the segment.
  log.reset();
  log = open_log(dir.path);
  EXPECT_EQ(log->latest_generation(1), 9u);
  EXPECT_TRUE(log->is_live(1, 9));
  EXPECT_FALSE(log->is_live(1, 7));
  EXPECT_FALSE(log->is_live(1, 5));
  EXPECT_EQ(log->segment_stats().at(0), (SegmentStats{3, 2}));
}

TEST(Vlog, DeadMarksCountOnceAndAreNotDurable) {
  ScratchDir dir;
  auto log = open_log(dir.path);
  ASSERT_TRUE(log->append(1, 3, floats({1})));
  ASSERT_TRUE(log->append(2, 4, floats({2})));
  log->mark_latest_dead(1);
  log->mark_latest_dead(1);
  log->mark_dead(2, 99);  // not in the log: nothing
  log->mark_latest_dead(42);  // unknown id: nothing
  EXPECT_FALSE(log->is_live(1, 3));
  EXPECT_TRUE(log->is_live(2, 4));
  EXPECT_EQ(log->segment_stats().at(0), (SegmentStats{2, 1}));

  log.reset();
  log = open_log(dir.path);
  EXPECT_TRUE(log->is_live(1, 3)) << "a delete mark is lost at reopen";
  EXPECT_EQ(log->segment_stats().at(0), (SegmentStats{2, 0}));
}

TEST(Vlog, ZeroSegmentBytesRotatesBeforeEveryAppend) {
  ScratchDir dir;
  auto log = open_log(dir.path, 0);
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(log->append(i, 1, payload_of(i, 2)));
  EXPECT_THAT(dir_names(dir.path), ElementsAre("000000.vlog", "000001.vlog", "000002.vlog"));
  EXPECT_EQ(log->active_segment(), 2u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(log->location(i, 1)->segment, i);
  EXPECT_EQ(log->file_stats(), (VlogFileStats{3, 3 * 34}));
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(read_payload(*log, i, 1, payload_of(i, 2)), payload_of(i, 2));

  // The first append after a reopen also rotates.
  log.reset();
  log = open_log(dir.path, 0);
  EXPECT_EQ(log->active_segment(), 2u);
  ASSERT_TRUE(log->append(9, 1, payload_of(9, 2)));
  EXPECT_EQ(log->location(9, 1)->segment, 3u);
  EXPECT_EQ(std::filesystem::file_size(dir / "000003.vlog"), 34u);
}

TEST(Vlog, RotationHappensOnceTheThresholdIsReached) {
  ScratchDir dir;
  auto log = open_log(dir.path, 100);
  // 34-byte records: 0, 34, 68 fit below 100; the fourth starts at 102.
  for (uint64_t i = 0; i < 5; ++i) ASSERT_TRUE(log->append(i, 1, payload_of(i, 2)));
  EXPECT_EQ(std::filesystem::file_size(dir / "000000.vlog"), 102u) << "a segment may pass the threshold by one record";
  EXPECT_EQ(std::filesystem::file_size(dir / "000001.vlog"), 68u);
  EXPECT_EQ(log->file_stats(), (VlogFileStats{2, 170}));
}

TEST(Vlog, EmptyDirectoryStartsAtSegmentZero) {
  ScratchDir dir;
  auto log = open_log(dir / "a/b/c");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->file_stats(), (VlogFileStats{0, 0}));
  EXPECT_THAT(dir_names(dir / "a/b/c"), ::testing::IsEmpty());
  ASSERT_TRUE(log->append(1, 1, floats({1})));
  EXPECT_THAT(dir_names(dir / "a/b/c"), ElementsAre("000000.vlog"));
  EXPECT_EQ(log->file_stats(), (VlogFileStats{1, 30}));
}

TEST(Vlog, OpenDeletesLeftoverCopiesAndIgnoresOtherFiles) {
  ScratchDir dir;
  write_all(dir / "000003.vlog.tmp", "half a copy");
  write_all(dir / "notes.txt", "keep me");
  auto log = open_log(dir.path);
  ASSERT_TRUE(log);
  EXPECT_THAT(dir_names(dir.path), ElementsAre("notes.txt"));
}

TEST(Vlog, ShortSegmentNamesOpenTheSixDigitFile) {
  ScratchDir dir;
  {
    auto log = open_log(dir.path);
    ASSERT_TRUE(log->append(1, 1, floats({1})));
  }
  std::filesystem::rename(dir / "000000.vlog", dir / "000012.vlog");
  write_all(dir / "12.vlog", "");
  {
    // 12.vlog and 000012.vlog are one segment, scanned once.
    auto log = open_log(dir.path);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->active_segment(), 12u);
    EXPECT_EQ(log->segment_stats().at(12), (SegmentStats{1, 0}));
    EXPECT_TRUE(read_payload(*log, 1, 1, floats({1})));
  }
  write_all(dir / "15.vlog", "");
  auto missing = Vlog::open(dir.path, util::default_file_system(), kBig);
  ASSERT_FALSE(missing) << "15.vlog names 000015.vlog, which does not exist";
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// The last record cut at every byte offset: reopening keeps every record
// before the cut, cuts the file back to them, and appends continue there.
TEST(Vlog, TornTailIsCutBackAtEveryOffset) {
  ScratchDir dir;
  std::string a = payload_of(1, 3);
  std::string b = payload_of(2, 5);
  std::string c = payload_of(3, 2);
  std::string image;
  {
    auto log = open_log(dir / "proto");
    ASSERT_TRUE(log->append(1, 1, a));
    ASSERT_TRUE(log->append(2, 2, b));
    image = read_all(dir / "proto/000000.vlog");
  }
  const size_t first = a.size() + 26;
  const size_t whole = image.size();
  ASSERT_EQ(whole, first + b.size() + 26);

  for (size_t cut = first; cut <= whole; ++cut) {
    SCOPED_TRACE(cut);
    std::string d = dir / ("cut" + std::to_string(cut));
    std::filesystem::create_directories(d);
    write_all(d + "/000000.vlog", image.substr(0, cut));
    {
      auto log = open_log(d);
      ASSERT_TRUE(log);
      EXPECT_EQ(read_payload(*log, 1, 1, a), a);
      const bool complete = cut == whole;
      EXPECT_EQ(read_payload(*log, 2, 2, b).has_value(), complete);
      EXPECT_EQ(std::filesystem::file_size(d + "/000000.vlog"), complete ? whole : first);
      ASSERT_TRUE(log->append(3, 3, c));
    }
    auto log = open_log(d);
    EXPECT_EQ(read_payload(*log, 1, 1, a), a);
    EXPECT_EQ(read_payload(*log, 3, 3, c), c);
    EXPECT_EQ(read_payload(*log, 2, 2, b).has_value(), cut == whole);
    std::filesystem::remove_all(d);
  }
}

TEST(Vlog, CorruptRecordHidesTheRestOfASealedSegment) {
  ScratchDir dir;
  {
    auto log = open_log(dir.path, 3 * 30);
    for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(log->append(i, 1, floats({float(i)})));
    // Records 0..2 in segment 0 (90 bytes), record 3 in segment 1.
    ASSERT_EQ(log->location(3, 1)->segment, 1u);
  }
  std::string seg0 = read_all(dir / "000000.vlog");
  seg0[30 + 23] ^= 0x40;  // a payload byte of the second record
  write_all(dir / "000000.vlog", seg0);

  auto log = open_log(dir.path, 3 * 30);
  EXPECT_TRUE(read_payload(*log, 0, 1, floats({0})));
  EXPECT_FALSE(read_payload(*log, 1, 1, floats({1})));
  EXPECT_FALSE(read_payload(*log, 2, 1, floats({2}))) << "a good record after the damage is hidden too";
  EXPECT_TRUE(read_payload(*log, 3, 1, floats({3})));
  EXPECT_EQ(std::filesystem::file_size(dir / "000000.vlog"), 90u) << "a sealed segment keeps its bytes";
  EXPECT_EQ(log->segment_stats().at(0), (SegmentStats{1, 0}));
  EXPECT_EQ(log->file_stats(), (VlogFileStats{2, 120}));
}

TEST(Vlog, CrcMismatchOnDiskReadsAsAbsent) {
  ScratchDir dir;
  auto log = open_log(dir.path);
  std::string p = payload_of(4, 4);
  ASSERT_TRUE(log->append(4, 4, p));
  // Damage the payload behind the open log's back.
  std::string seg = read_all(dir / "000000.vlog");
  seg[22] ^= 1;
  write_all(dir / "000000.vlog", seg);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(read_payload(*log, 4, 4, p));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("[Vlog] crc mismatch for (id=4, generation=4) in \"" + dir.path +
                                        "\" seg 0 — record needs replica repair"));
}

TEST(Vlog, SyncTracksTheOldestUnsyncedGeneration) {
  ScratchDir dir;
  auto log = open_log(dir.path);
  EXPECT_EQ(log->oldest_unsynced_generation(), std::nullopt);
  EXPECT_EQ(log->unsynced_bytes(), 0u);
  ASSERT_TRUE(log->append(1, 20, floats({1})));
  ASSERT_TRUE(log->append(2, 12, floats({1, 2})));
  ASSERT_TRUE(log->append(3, 15, floats({1})));
  EXPECT_EQ(log->oldest_unsynced_generation(), 12u);
  EXPECT_EQ(log->unsynced_bytes(), 30u + 34u + 30u);
  ASSERT_TRUE(log->sync());
  EXPECT_EQ(log->oldest_unsynced_generation(), std::nullopt);
  EXPECT_EQ(log->unsynced_bytes(), 0u);
  ASSERT_TRUE(log->append(4, 30, floats({1})));
  EXPECT_EQ(log->oldest_unsynced_generation(), 30u);
}

TEST(ReadExactAt, FailsAtEndOfFile) {
  ScratchDir dir;
  write_all(dir / "f", "0123456789");
  auto file = util::default_file_system()->new_random_access_file(dir / "f");
  ASSERT_TRUE(file);
  char buf[8];
  ASSERT_TRUE(read_exact_at(**file, buf, 4, 6));
  EXPECT_EQ(std::string(buf, 4), "6789");
  auto short_read = read_exact_at(**file, buf, 5, 6);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error(), VlogErrc::unexpected_eof);
  EXPECT_EQ(short_read.error().message(), "failed to fill whole buffer in positioned read");
}

// ---------------------------------------------------------------------------
// Failures of the file layer.

TEST(VlogFailures, FailedWriteChangesNothingAndTheNextAppendWritesThere) {
  ScratchDir dir;
  auto fs = std::make_shared<HookedFileSystem>();
  auto log = open_log(dir.path, kBig, fs);
  std::string a = payload_of(1, 8);
  ASSERT_TRUE(log->append(1, 1, a));
  ASSERT_TRUE(log->sync());

  fs->set_hook([](const std::string& op, const std::string&) -> std::optional<std::error_code> {
    if (op == "append") return eio();
    return std::nullopt;
  });
  auto failed = log->append(2, 2, payload_of(2, 8));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::io_error);
  EXPECT_FALSE(log->location(2, 2));
  EXPECT_EQ(log->unsynced_bytes(), 0u);
  EXPECT_EQ(log->oldest_unsynced_generation(), std::nullopt);
  EXPECT_EQ(log->segment_stats().at(0), (SegmentStats{1, 0}));
  EXPECT_EQ(read_payload(*log, 1, 1, a), a) << "earlier records stay readable while the writer is closed";

  fs->set_hook(nullptr);
  std::string c = payload_of(3, 8);
  ASSERT_TRUE(log->append(3, 3, c));
  EXPECT_EQ(log->location(3, 3)->data_offset, a.size() + 26 + 22) << "written where the failed record would have gone";
  EXPECT_EQ(std::filesystem::file_size(dir / "000000.vlog"), 2 * (a.size() + 26)) << "no torn bytes remain";

  log.reset();
  log = open_log(dir.path);
  EXPECT_EQ(read_payload(*log, 1, 1, a), a);
  EXPECT_EQ(read_payload(*log, 3, 3, c), c);
}

TEST(VlogFailures, FailedRotationFlushKeepsTheActiveSegment) {
  ScratchDir dir;
  auto fs = std::make_shared<HookedFileSystem>();
  auto log = open_log(dir.path, 30, fs);
  ASSERT_TRUE(log->append(1, 1, floats({1})));
  fs->set_hook([](const std::string& op, const std::string&) -> std::optional<std::error_code> {
    if (op == "sync") return eio();
    return std::nullopt;
  });
  ASSERT_FALSE(log->append(2, 1, floats({2})));
  EXPECT_EQ(log->active_segment(), 0u);
  EXPECT_THAT(dir_names(dir.path), ElementsAre("000000.vlog"));
  EXPECT_FALSE(log->location(2, 1));

  // The next append reopens segment 0 at its current length and writes
  // there (rotation is tested only with a writer open); the one after
  // rotates.
  fs->set_hook(nullptr);
  ASSERT_TRUE(log->append(2, 1, floats({2})));
  EXPECT_EQ(log->location(2, 1)->segment, 0u);
  EXPECT_EQ(log->location(2, 1)->data_offset, 30u + 22u);
  ASSERT_TRUE(log->append(3, 1, floats({3})));
  EXPECT_EQ(log->active_segment(), 1u);
  EXPECT_EQ(log->location(3, 1)->segment, 1u);
  for (uint64_t id : {1, 2, 3}) EXPECT_TRUE(read_payload(*log, id, 1, floats({float(id)})));
}

TEST(VlogFailures, FailedSyncKeepsTheCounters) {
  ScratchDir dir;
  auto fs = std::make_shared<HookedFileSystem>();
  auto log = open_log(dir.path, kBig, fs);
  ASSERT_TRUE(log->append(1, 8, floats({1})));
  fs->set_hook([](const std::string& op, const std::string&) -> std::optional<std::error_code> {
    if (op == "sync") return eio();
    return std::nullopt;
  });
  ASSERT_FALSE(log->sync());
  EXPECT_EQ(log->oldest_unsynced_generation(), 8u);
  EXPECT_EQ(log->unsynced_bytes(), 30u);
  fs->set_hook(nullptr);
  ASSERT_TRUE(log->sync());
  EXPECT_EQ(log->oldest_unsynced_generation(), std::nullopt);
}

TEST(VlogFailures, SyncAfterAFailedWriteStillSyncsTheSegment) {
  ScratchDir dir;
  auto fs = std::make_shared<HookedFileSystem>();
  auto log = open_log(dir.path, kBig, fs);
  ASSERT_TRUE(log->append(1, 8, floats({1})));
  std::atomic<int> syncs{0};
  fs->set_hook([&](const std::string& op, const std::string&) -> std::optional<std::error_code> {
    if (op == "append") return eio();
    if (op == "sync") ++syncs;
    return std::nullopt;
  });
  ASSERT_FALSE(log->append(2, 9, floats({2})));
  ASSERT_TRUE(log->sync());
  EXPECT_EQ(syncs.load(), 1) << "the earlier record is flushed to disk, not just declared durable";
  EXPECT_EQ(log->oldest_unsynced_generation(), std::nullopt);
}

TEST(VlogFailures, SyncMakesNewSegmentsAndDirectoriesDurable) {
  ScratchDir dir;
  auto fs = std::make_shared<HookedFileSystem>();
  std::vector<std::string> synced_dirs;
  std::mutex mutex;
  bool fail_dir_sync = false;
  fs->set_hook([&](const std::string& op, const std::string& path) -> std::optional<std::error_code> {
    if (op != "sync_dir") return std::nullopt;
    std::lock_guard lock(mutex);
    if (fail_dir_sync) return eio();
    synced_dirs.push_back(path);
    return std::nullopt;
  });
  const std::string log_dir = dir / "cf/vlog/0";
  auto log = open_log(log_dir, 30, fs);
  ASSERT_TRUE(log->append(1, 1, floats({1})));
  ASSERT_TRUE(log->sync());
  EXPECT_EQ(synced_dirs, (std::vector<std::string>{log_dir, dir / "cf/vlog", dir / "cf", dir.path}))
      << "the log's directory and every directory the open created, with its parent";

  synced_dirs.clear();
  ASSERT_TRUE(log->append(2, 1, floats({2})));  // rotates into a new segment file
  {
    std::lock_guard lock(mutex);
    fail_dir_sync = true;
  }
  ASSERT_FALSE(log->sync()) << "a segment whose directory entry may be lost is not durable";
  EXPECT_EQ(log->oldest_unsynced_generation(), 1u);
  {
    std::lock_guard lock(mutex);
    fail_dir_sync = false;
  }
  ASSERT_TRUE(log->sync());
  EXPECT_EQ(synced_dirs, (std::vector<std::string>{log_dir}));
  EXPECT_EQ(log->oldest_unsynced_generation(), std::nullopt);

  synced_dirs.clear();
  ASSERT_TRUE(log->append(2, 2, floats({2})));  // rotates again
  ASSERT_TRUE(log->append(2, 3, floats({2})));  // and again
  ASSERT_TRUE(log->sync());
  EXPECT_EQ(synced_dirs, (std::vector<std::string>{log_dir})) << "one directory sync covers both files";
}

TEST(VlogFailures, OpenReportsErrorsOfTheFileLayer) {
  ScratchDir dir;
  {
    auto log = open_log(dir.path);
    ASSERT_TRUE(log->append(1, 1, floats({1})));
  }
  for (const char* op : {"create_dirs", "list_dir", "new_random_access", "new_appendable"}) {
    auto fs = std::make_shared<HookedFileSystem>();
    fs->set_hook([op](const std::string& o, const std::string&) -> std::optional<std::error_code> {
      if (o == op) return eio();
      return std::nullopt;
    });
    auto log = Vlog::open(dir.path, fs, kBig);
    ASSERT_FALSE(log) << op;
    EXPECT_EQ(log.error(), std::errc::io_error) << op;
  }
}

// ---------------------------------------------------------------------------
// Concurrency and a model.

TEST(VlogConcurrency, ParallelAppendsAndReadsSeeEveryRecord) {
  ScratchDir dir;
  auto log = open_log(dir.path, 4096);
  constexpr int kThreads = 4;
  constexpr uint64_t kPerThread = 200;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        uint64_t id = t * kPerThread + i;
        std::string p = payload_of(id, 1 + id % 13);
        if (!log->append(id, 1, p)) failed = true;
        if (read_payload(*log, id, 1, p) != p) failed = true;
        if (i % 3 == 0) (void)log->sync();
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(failed);
  log.reset();
  log = open_log(dir.path, 4096);
  for (uint64_t id = 0; id < kThreads * kPerThread; ++id) {
    std::string p = payload_of(id, 1 + id % 13);
    ASSERT_EQ(read_payload(*log, id, 1, p), p) << id;
  }
}

// Random appends, deletes, garbage collection and reopens against a plain
// model of the newest record of every id.
TEST(VlogModel, RandomOperationsMatchAModel) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    ScratchDir dir;
    std::string d = dir / std::to_string(seed);
    std::mt19937_64 rng(seed);
    auto log = open_log(d, 200);
    struct Entry {
      uint64_t generation;
      std::string payload;
      bool deleted;
    };
    std::map<uint64_t, Entry> model;
    // Every record ever appended, so that older generations can be checked too.
    std::map<std::pair<uint64_t, uint64_t>, std::string> written;
    uint64_t generation = 1;
    uint64_t reclaimed = 0;
    VlogGcSettings gc{true, 0.3};
    for (int step = 0; step < 600; ++step) {
      uint64_t op = rng() % 100;
      uint64_t id = rng() % 24;
      if (op < 60) {
        std::string p = payload_of(generation, 1 + rng() % 6);
        ASSERT_TRUE(log->append(id, generation, p));
        model[id] = Entry{generation, p, false};
        written[{id, generation}] = p;
        ++generation;
      } else if (op < 75) {
        log->mark_latest_dead(id);
        if (model.contains(id)) model[id].deleted = true;
      } else if (op < 92) {
        auto report = log->gc_segment(gc);
        ASSERT_TRUE(report);
        if (*report) ++reclaimed;
      } else {
        // Delete marks do not survive a reopen: a deleted record that garbage
        // collection has not dropped yet is live again.
        for (auto it = model.begin(); it != model.end();) {
          if (it->second.deleted && !log->location(it->first, it->second.generation)) {
            it = model.erase(it);
          } else {
            it->second.deleted = false;
            ++it;
          }
        }
        log.reset();
        log = open_log(d, 200);
      }
      for (const auto& [k, e] : model) {
        if (e.deleted) continue;
        ASSERT_EQ(read_payload(*log, k, e.generation, e.payload), e.payload) << "step " << step << " id " << k;
        ASSERT_TRUE(log->is_live(k, e.generation));
      }
    }
    // Whatever older record is still held reads back unchanged.
    for (const auto& [key, p] : written) {
      if (auto got = read_payload(*log, key.first, key.second, p)) {
        EXPECT_EQ(*got, p);
      }
    }
    EXPECT_GT(log->file_stats().segment_files, 1u);
    EXPECT_GT(reclaimed, 5u) << "the mix must exercise garbage collection";
  }
}

}  // namespace
}  // namespace quorvane::engine::shard

namespace quorvane::engine::shard {
namespace {

TEST(VlogSettings, DefaultOnSwitch) {
  struct Case {
    std::optional<std::string> text;
    bool on;
  };
  std::vector<Case> cases = {
      {std::nullopt, true}, {"0", false}, {"off", false}, {"OFF", false}, {"False", false},
      {"no", true},         {"1", true},  {"", true},     {" 0", true},   {"disabled", true},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_default_on_switch(c.text), c.on) << c.text.value_or("<unset>");
}

TEST(VlogSettings, SegmentBytesFromTheEnvironment) {
  struct Case {
    const char* text;
    uint64_t bytes;
  };
  std::vector<Case> cases = {
      {nullptr, 134217728}, {"1048576", 1048576}, {"+4096", 4096}, {"0", 0},
      {"", 134217728},      {"+", 134217728},     {"12k", 134217728}, {"99999999999999999999", 134217728},
  };
  for (const Case& c : cases) {
    if (c.text) {
      ::setenv("QUORVANE_VLOG_SEGMENT_BYTES", c.text, 1);
    } else {
      ::unsetenv("QUORVANE_VLOG_SEGMENT_BYTES");
    }
    EXPECT_EQ(vlog_segment_bytes_from_env(), c.bytes) << (c.text ? c.text : "<unset>");
  }
  ::setenv("QUORVANE_VLOG_SEGMENT_BYTES", "777", 1);
  ScratchDir dir;
  auto log = Vlog::open(dir.path);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->segment_bytes, 777u) << "read at open";
  ::unsetenv("QUORVANE_VLOG_SEGMENT_BYTES");
}

}  // namespace
}  // namespace quorvane::engine::shard
