#include "db/open/wal_replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "db/open/forwarding_fs.h"
#include "db/open/open_test_util.h"
#include "engine/wal/log_writer.h"
#include "engine/wal/wal_rotation.h"
#include "util/test_temp_dir.h"

namespace quorvane::db::open {
namespace {

using engine::DbError;
using engine::DbResult;
using engine::batch::WriteBatch;
using testing::read_bytes;
using testing::write_bytes;

// Record offsets of a written segment, for damaging chosen records.
struct WrittenSegment {
  std::string path;
  std::vector<uint64_t> record_starts;
  uint64_t size = 0;
};

WriteBatch put_batch(engine::ColumnFamilyId cf, const std::string& key, const std::string& value) {
  WriteBatch b;
  b.put(cf, key, value);
  return b;
}

WrittenSegment write_segment(const std::string& path, const std::vector<WriteBatch>& batches) {
  auto fs = util::default_file_system();
  auto file = fs->new_writable_file(path);
  EXPECT_TRUE(file.has_value());
  engine::wal::LogWriter writer(std::move(*file));
  WrittenSegment out{path, {}, 0};
  uint64_t offset = 0;
  for (const auto& b : batches) {
    out.record_starts.push_back(offset);
    EXPECT_TRUE(writer.add_record(b.entries).has_value());
    offset = writer.file().size();
  }
  EXPECT_TRUE(writer.file().sync().has_value());
  EXPECT_TRUE(writer.file().close().has_value());
  out.size = offset;
  return out;
}

// Applies into a map of "cf/key" -> value; refuses family 99 as unknown and
// family 98 with a write error.
struct Applied {
  std::map<std::string, std::string> kv;
  std::vector<std::string> order;
  WalBatchApplier applier() {
    return [this](WriteBatch batch) -> DbResult<void> {
      for (auto it = batch.iter(); auto e = it.next();) {
        if (e->cf_id == 99) return std::unexpected(DbError::unknown_column_family("99"));
        if (e->cf_id == 98) return std::unexpected(DbError::io("disk full"));
        const std::string k = std::to_string(e->cf_id) + "/" + std::string(e->key);
        kv[k] = std::string(e->value);
        order.push_back(k);
      }
      return {};
    };
  }
};

class WalReplay : public ::testing::Test {
 protected:
  quorvane::testing::TempDir dir{"walreplay"};
  std::string wal = dir.file("wal");
  std::shared_ptr<util::FileSystem> fs = util::default_file_system();
  void SetUp() override { std::filesystem::create_directories(wal); }
  std::string seg(uint64_t n) { return wal + "/" + engine::wal::wal_file_name(n); }
};

TEST_F(WalReplay, ListsNumberedSegmentsInOrder) {
  for (const char* name : {"000010.wal", "000003.wal", "7.wal", "+000004.wal", "wal.wal", "x.wal", "000005.log",
                           "-1.wal", "000006.wal.tmp"}) {
    write_bytes(wal + "/" + name, "");
  }
  auto list = list_wal_segments(*fs, wal);
  std::vector<uint64_t> numbers;
  for (const auto& s : list) numbers.push_back(s.log_number);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{3, 4, 7, 10}));
  EXPECT_EQ(list[1].path, wal + "/+000004.wal");
  EXPECT_TRUE(list_wal_segments(*fs, dir.file("missing")).empty());
}

TEST_F(WalReplay, EmptyDirectoryReplaysNothingAndTheRotatorStartsAtOne) {
  auto list = list_wal_segments(*fs, wal);
  Applied applied;
  auto report = replay_wal_segments(*fs, list, 0, applied.applier());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->records_applied, 0u);
  auto rotation = engine::wal::WalRotation::open(fs, wal, false);
  ASSERT_TRUE(rotation.has_value());
  EXPECT_EQ((*rotation)->current_log(), 1u);
  EXPECT_TRUE(testing::exists(seg(1)));
  EXPECT_TRUE(testing::exists(seg(2)));
}

TEST_F(WalReplay, SegmentsBelowTheMinimumAreSkippedAndTheRestReplayedInOrder) {
  write_segment(seg(3), {put_batch(1, "a", "from 3")});
  write_segment(seg(4), {put_batch(1, "a", "from 4"), put_batch(1, "b", "from 4")});
  write_segment(seg(10), {put_batch(1, "b", "from 10")});
  auto list = list_wal_segments(*fs, wal);
  // The rotator of this run is opened after the listing: its segments are
  // never replayed.
  auto rotation = engine::wal::WalRotation::open(fs, wal, false);
  ASSERT_TRUE(rotation.has_value());
  EXPECT_EQ((*rotation)->current_log(), 11u);
  EXPECT_EQ((*rotation)->prepared_log(), std::optional<uint64_t>(12));

  Applied applied;
  auto report = replay_wal_segments(*fs, list, 4, applied.applier());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->segments_skipped, 1u);
  EXPECT_EQ(report->segments_replayed, 2u);
  EXPECT_EQ(report->records_applied, 3u);
  EXPECT_EQ(report->stop, WalReplayStop::None);
  EXPECT_EQ(applied.kv["1/a"], "from 4");
  EXPECT_EQ(applied.kv["1/b"], "from 10");
}

TEST_F(WalReplay, ATornLastRecordEndsItsSegmentAndTheNextIsReplayed) {
  auto s5 = write_segment(seg(5), {put_batch(1, "a", "1"), put_batch(1, "b", "2"), put_batch(1, "c", "3")});
  write_segment(seg(6), {put_batch(1, "d", "4")});
  // Cut the last record of segment 5 in half.
  const std::string bytes = read_bytes(s5.path);
  write_bytes(s5.path, bytes.substr(0, s5.record_starts[2] + 9));
  Applied applied;
  auto report = replay_wal_segments(*fs, list_wal_segments(*fs, wal), 0, applied.applier());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->stop, WalReplayStop::None);
  EXPECT_EQ(applied.order, (std::vector<std::string>{"1/a", "1/b", "1/d"}));
}

TEST_F(WalReplay, InteriorDamageStopsTheReplayAtThatPointInTime) {
  auto s5 = write_segment(seg(5), {put_batch(1, "a", "1"), put_batch(1, "b", "2"), put_batch(1, "c", "3")});
  write_segment(seg(6), {put_batch(1, "d", "4")});
  std::string bytes = read_bytes(s5.path);
  bytes[s5.record_starts[1] + 8] ^= 0x01;  // a payload byte of the second record: its checksum fails
  write_bytes(s5.path, bytes);
  Applied applied;
  ::testing::internal::CaptureStderr();
  auto report = replay_wal_segments(*fs, list_wal_segments(*fs, wal), 0, applied.applier());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] quorvane::db::db_impl::recovery: [DB] WAL replay: segment " + s5.path +
                     " (log_number=5) halted on interior corruption after 1 record(s); stopping recovery — no later "
                     "WAL segment will be replayed (point-in-time recovery)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[DB] WAL replay: recovered 1 record(s) from 2 standalone WAL segment(s)"), std::string::npos);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->stop, WalReplayStop::InteriorCorruption);
  EXPECT_EQ(report->stop_log_number, 5u);
  EXPECT_EQ(report->records_applied, 1u);
  EXPECT_EQ(applied.order, (std::vector<std::string>{"1/a"})) << "nothing after the damage, not even segment 6";
}

TEST_F(WalReplay, UndecodableRecordStopsTheReplay) {
  auto fs_file = fs->new_writable_file(seg(5));
  ASSERT_TRUE(fs_file.has_value());
  engine::wal::LogWriter writer(std::move(*fs_file));
  ASSERT_TRUE(writer.add_record(put_batch(1, "a", "1").entries).has_value());
  ASSERT_TRUE(writer.add_record(std::string("\xff\xff\xff", 3)).has_value());  // framed fine, not a batch
  ASSERT_TRUE(writer.add_record(put_batch(1, "b", "2").entries).has_value());
  ASSERT_TRUE(writer.file().close().has_value());
  Applied applied;
  auto report = replay_wal_segments(*fs, list_wal_segments(*fs, wal), 0, applied.applier());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->stop, WalReplayStop::Undecodable);
  EXPECT_EQ(applied.order, (std::vector<std::string>{"1/a"}));
}

TEST_F(WalReplay, ReadErrorsAndUnopenableSegmentsStopTheReplay) {
  write_segment(seg(5), {put_batch(1, "a", "1")});
  std::filesystem::create_directory(seg(6));  // opens, but reading fails
  write_segment(seg(7), {put_batch(1, "c", "3")});
  Applied applied;
  auto report = replay_wal_segments(*fs, list_wal_segments(*fs, wal), 0, applied.applier());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->stop, WalReplayStop::ReadError);
  EXPECT_EQ(report->stop_log_number, 6u);
  EXPECT_EQ(applied.order, (std::vector<std::string>{"1/a"}));

  std::filesystem::remove(seg(6));
  write_segment(seg(6), {put_batch(1, "b", "2")});
  auto hooked = std::make_shared<testing::ForwardingFileSystem>(fs);
  hooked->on_open_for_reading = [](const std::string& path) -> util::IoStatus {
    if (path.ends_with("000006.wal")) return util::io_error(EACCES);
    return {};
  };
  Applied second;
  report = replay_wal_segments(*hooked, list_wal_segments(*fs, wal), 0, second.applier());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->stop, WalReplayStop::CannotOpen);
  EXPECT_EQ(second.order, (std::vector<std::string>{"1/a"}));
}

TEST_F(WalReplay, RecordsOfUnknownFamiliesAreSkippedAndOtherApplyErrorsFailTheOpen) {
  write_segment(seg(1), {put_batch(1, "a", "1"), put_batch(99, "gone", "x"), WriteBatch{}, put_batch(1, "b", "2")});
  Applied applied;
  auto report = replay_wal_segments(*fs, list_wal_segments(*fs, wal), 0, applied.applier());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->records_applied, 2u);
  EXPECT_EQ(report->records_skipped, 1u);
  EXPECT_EQ(applied.order, (std::vector<std::string>{"1/a", "1/b"}));

  write_segment(seg(2), {put_batch(98, "k", "v")});
  Applied failing;
  auto failed = replay_wal_segments(*fs, list_wal_segments(*fs, wal), 0, failing.applier());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, engine::DbErrorKind::Io);
}

}  // namespace
}  // namespace quorvane::db::open
