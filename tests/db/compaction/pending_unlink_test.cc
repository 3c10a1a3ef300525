#include "db/compaction/pending_unlink.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "util/test_temp_dir.h"

namespace quorvane::db::compaction {
namespace {

using namespace std::chrono_literals;
using engine::sst::FileMetaData;
using engine::sst::FileMetaDataPtr;
using engine::sst::FileType;

class PendingUnlinkTest : public ::testing::Test {
 protected:
  std::string make_file(const std::string& name) {
    const std::string path = dir.file(name);
    std::ofstream(path) << "table";
    return path;
  }
  FileMetaDataPtr record(uint64_t number) {
    auto f = std::make_shared<FileMetaData>();
    f->file_number = number;
    return f;
  }

  quorvane::testing::TempDir dir{"pending_unlink"};
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  PendingUnlink queue{util::default_file_system(), PendingUnlink::kDefaultDelay, [this] { return now; }};
};

TEST_F(PendingUnlinkTest, WaitsForTheDelay) {
  const std::string path = make_file("000007.sst");
  queue.queue(record(7), path, FileType::Sst);
  now += 10s;
  EXPECT_EQ(queue.sweep(), 0u);
  EXPECT_TRUE(std::filesystem::exists(path));
  now += 19s + 999ms;
  EXPECT_EQ(queue.sweep(), 0u);  // 29.999 s
  now += 1ms;
  EXPECT_EQ(queue.sweep(), 1u);  // exactly 30 s
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(queue.queued(), 0u);
}

TEST_F(PendingUnlinkTest, KeepsFilesStillHeldElsewhere) {
  const std::string path = make_file("000008.gsst");
  FileMetaDataPtr held = record(8);  // a live version still lists the file
  queue.queue(held, path, FileType::GraphSst);
  now += 60s;
  EXPECT_EQ(queue.sweep(), 0u);
  EXPECT_TRUE(std::filesystem::exists(path));
  held.reset();
  EXPECT_EQ(queue.sweep(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PendingUnlinkTest, FileAlreadyGoneLeavesSilently) {
  const std::string path = make_file("000009.sst");
  queue.queue(record(9), path, FileType::Sst);
  std::filesystem::remove(path);
  now += 31s;
  EXPECT_EQ(queue.sweep(), 0u);
  EXPECT_EQ(queue.queued(), 0u);
}

TEST_F(PendingUnlinkTest, OtherDeletionErrorsAreRetried) {
  // A non-empty directory cannot be unlinked as a file.
  const std::string path = dir.file("000010.sst");
  std::filesystem::create_directories(path + "/inner");
  queue.queue(record(10), path, FileType::Sst);
  now += 31s;
  EXPECT_EQ(queue.sweep(), 0u);
  EXPECT_EQ(queue.queued(), 1u);
  std::filesystem::remove_all(path);
  std::ofstream(path) << "now a file";
  EXPECT_EQ(queue.sweep(), 1u);
  EXPECT_EQ(queue.queued(), 0u);
}

TEST_F(PendingUnlinkTest, ForceDrainIgnoresAgeAndHolders) {
  const std::string a = make_file("000011.sst");
  const std::string b = make_file("000012.sst");
  FileMetaDataPtr held = record(11);
  queue.queue(held, a, FileType::Sst);
  queue.queue(record(12), b, FileType::Sst);
  queue.queue(record(13), dir.file("000013.sst"), FileType::Sst);  // never existed: not counted
  EXPECT_EQ(queue.force_drain(), 2u);
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_FALSE(std::filesystem::exists(b));
  EXPECT_EQ(queue.queued(), 0u);
}

TEST_F(PendingUnlinkTest, EmptyQueueSweepsNothing) {
  EXPECT_EQ(queue.sweep(), 0u);
  EXPECT_EQ(queue.force_drain(), 0u);
}

TEST_F(PendingUnlinkTest, ClockGoingBackCountsAsJustQueued) {
  const std::string path = make_file("000014.sst");
  queue.queue(record(14), path, FileType::Sst);
  now -= 5s;
  EXPECT_EQ(queue.sweep(), 0u);
  now += 35s;
  EXPECT_EQ(queue.sweep(), 1u);
}

}  // namespace
}  // namespace quorvane::db::compaction
