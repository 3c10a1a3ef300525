#include "engine/wal/wal_rotation.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/wal/log_reader.h"
#include "util/fault_fs.h"

namespace quorvane::engine::wal {
namespace {

class WalRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-wal-rotation-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root + "/wal";
    fault = std::make_shared<util::FaultFileSystem>(util::default_file_system());
  }
  void TearDown() override { (void)util::default_file_system()->remove_dir_all(root); }

  void touch(const std::string& name) {
    ASSERT_TRUE(fault->create_dirs(dir).has_value());
    ASSERT_TRUE(util::atomic_write_file(*fault, dir + "/" + name, "").has_value());
  }
  bool exists(const std::string& name) { return fault->exists(dir + "/" + name).value_or(false); }
  std::vector<std::string> records_of(uint64_t number) {
    auto file = fault->new_sequential_file(dir + "/" + wal_file_name(number));
    EXPECT_TRUE(file.has_value());
    LogReader reader(std::move(*file));
    std::vector<std::string> out;
    while (auto r = reader.read_record()) {
      if (!r->has_value()) break;
      out.push_back(std::move(**r));
    }
    return out;
  }
  std::unique_ptr<WalRotation> open(bool sync = false) {
    auto r = WalRotation::open(fault, dir, sync);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : nullptr;
  }

  std::string root, dir;
  std::shared_ptr<util::FaultFileSystem> fault;
};

TEST(WalFileNameTest, NamesAndParsing) {
  EXPECT_EQ(wal_file_name(7), "000007.wal");
  EXPECT_EQ(wal_file_name(1000000), "1000000.wal");
  struct Case {
    const char* name;
    std::optional<uint64_t> number;
  };
  const std::vector<Case> cases = {
      {"000007.wal", 7}, {"7.wal", 7}, {"1000000.wal", 1000000}, {".wal", std::nullopt},
      {"x7.wal", std::nullopt}, {"000007.log", std::nullopt}, {"-1.wal", std::nullopt},
      {"99999999999999999999.wal", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wal_file_name(c.name), c.number) << c.name;
}

TEST_F(WalRotationTest, NumbersContinueAboveExistingSegments) {
  touch("000003.wal");
  touch("000007.wal");
  touch("notes.wal");
  touch("000099.log");
  auto rot = open();
  ASSERT_NE(rot, nullptr);
  EXPECT_EQ(rot->current_log(), 8u);
  EXPECT_EQ(rot->prepared_log(), 9u);
  EXPECT_TRUE(exists("000008.wal"));
  EXPECT_TRUE(exists("000009.wal"));
  EXPECT_EQ(rot->live_logs(), std::vector<uint64_t>{8});
  auto next = rot->rotate();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 9u);
  EXPECT_EQ(rot->prepared_log(), 10u);
  EXPECT_TRUE(exists("000010.wal"));
  EXPECT_EQ(rot->live_logs(), (std::vector<uint64_t>{8, 9}));
  // Earlier runs' segments are left alone.
  EXPECT_TRUE(exists("000003.wal"));
  EXPECT_TRUE(exists("000007.wal"));
}

TEST_F(WalRotationTest, EmptyDirectoryStartsAtOne) {
  auto rot = open();
  ASSERT_NE(rot, nullptr);
  EXPECT_EQ(rot->current_log(), 1u);
  EXPECT_EQ(rot->prepared_log(), 2u);
}

TEST_F(WalRotationTest, RotationCreatesTheFileWhenPreCreationFailed) {
  touch("000007.wal");
  fault->inject({.op = util::FaultOp::Open, .path_contains = "000009.wal"});
  auto rot = open();
  ASSERT_NE(rot, nullptr);
  EXPECT_EQ(rot->current_log(), 8u);
  EXPECT_EQ(rot->prepared_log(), std::nullopt);
  auto next = rot->rotate();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 9u);
  EXPECT_TRUE(exists("000009.wal"));
  ASSERT_TRUE(rot->append("after", false).has_value());
  EXPECT_EQ(records_of(9), std::vector<std::string>{"after"});
}

TEST_F(WalRotationTest, DeleteObsoleteLogsBelowTheMinimum) {
  touch("000006.wal");
  auto rot = open();
  ASSERT_NE(rot, nullptr);
  for (uint64_t expected : {8u, 9u, 10u}) ASSERT_EQ(rot->rotate().value(), expected);
  EXPECT_EQ(rot->live_logs(), (std::vector<uint64_t>{7, 8, 9, 10}));
  rot->delete_obsolete_logs(9);
  EXPECT_EQ(rot->live_logs(), (std::vector<uint64_t>{9, 10}));
  EXPECT_FALSE(exists("000007.wal"));
  EXPECT_FALSE(exists("000008.wal"));
  EXPECT_TRUE(exists("000009.wal"));
  EXPECT_TRUE(exists("000006.wal"));
  rot->delete_obsolete_logs(9);
  EXPECT_EQ(rot->live_logs(), (std::vector<uint64_t>{9, 10}));
}

TEST_F(WalRotationTest, AppendBatchSkipsEmptyRecordsAndRotationSeparatesSegments) {
  auto rot = open();
  ASSERT_NE(rot, nullptr);
  std::vector<std::string_view> group = {"one", "", "three"};
  ASSERT_TRUE(rot->append_batch(group).has_value());
  ASSERT_TRUE(rot->append("four", true).has_value());
  ASSERT_EQ(rot->rotate().value(), 2u);
  ASSERT_TRUE(rot->append("five", false).has_value());
  EXPECT_EQ(records_of(1), (std::vector<std::string>{"one", "three", "four"}));
  EXPECT_EQ(records_of(2), std::vector<std::string>{"five"});
}

TEST_F(WalRotationTest, SyncedRecordsSurviveACrash) {
  auto rot = open(/*sync=*/true);
  ASSERT_NE(rot, nullptr);
  std::vector<std::string_view> group = {"durable"};
  ASSERT_TRUE(rot->append_batch(group).has_value());
  ASSERT_TRUE(rot->append("lost", false).has_value());
  fault->crash();
  EXPECT_EQ(records_of(1), std::vector<std::string>{"durable"});
}

TEST_F(WalRotationTest, FailedRotationKeepsTheOldSegment) {
  auto rot = open();
  ASSERT_NE(rot, nullptr);
  ASSERT_TRUE(rot->append("before", false).has_value());
  fault->inject({.op = util::FaultOp::Sync, .path_contains = "000001.wal"});
  auto failed = rot->rotate();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, DbErrorKind::Io);
  EXPECT_EQ(rot->current_log(), 1u);
  ASSERT_TRUE(rot->append("after", false).has_value());
  EXPECT_EQ(records_of(1), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(rot->rotate().value(), 2u);
}

TEST_F(WalRotationTest, AppendFailureIsAnIoError) {
  auto rot = open();
  ASSERT_NE(rot, nullptr);
  fault->inject({.op = util::FaultOp::Append, .error = ENOSPC});
  auto r = rot->append("x", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbErrorKind::Io);
  EXPECT_EQ(r.error().io_code, std::errc::no_space_on_device);
  ASSERT_TRUE(rot->append("y", false).has_value());
}

TEST_F(WalRotationTest, UnusableDirectoryFailsTheOpen) {
  ASSERT_TRUE(util::atomic_write_file(*fault, root + "/plain-file", "x").has_value());
  auto r = WalRotation::open(fault, root + "/plain-file", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbErrorKind::Io);
}

}  // namespace
}  // namespace quorvane::engine::wal

namespace quorvane::engine::wal {
namespace {

// A failed append, flush or sync cuts the segment back to its last good
// length, so later records follow the earlier ones directly; when the cut
// itself fails the log refuses every later write.
TEST_F(WalRotationTest, FailedAppendsAreCutBackAndAFailedCutBreaksTheLog) {
  auto wal = open(/*sync=*/true);
  ASSERT_NE(wal, nullptr);
  const std::string path = dir + "/" + wal_file_name(wal->current_log());
  ASSERT_TRUE(wal->append("one", true));
  const uint64_t good = *fault->file_size(path);
  struct Case {
    const char* name;
    util::Fault fault;
  };
  const std::vector<Case> cases = {
      {"torn append", {.op = util::FaultOp::Append, .path_contains = ".wal", .tear_at = good + 5}},
      {"full disk", {.op = util::FaultOp::Append, .path_contains = ".wal", .error = ENOSPC}},
      {"failed sync", {.op = util::FaultOp::Sync, .path_contains = ".wal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault->inject(c.fault);
    ASSERT_FALSE(wal->append(std::string(100, 'x'), true));
    EXPECT_EQ(*fault->file_size(path), good) << "the failed record stayed in the segment";
  }
  ASSERT_TRUE(wal->append("two", true));
  const std::vector<std::string> batch = {"three", "four"};
  const std::vector<std::string_view> views(batch.begin(), batch.end());
  ASSERT_TRUE(wal->append_batch(views));
  EXPECT_EQ(records_of(wal->current_log()), (std::vector<std::string>{"one", "two", "three", "four"}));

  fault->inject({.op = util::FaultOp::Append, .path_contains = ".wal", .tear_at = *fault->file_size(path) + 3});
  fault->inject({.op = util::FaultOp::Truncate, .path_contains = ".wal"});
  ASSERT_FALSE(wal->append("five", true));
  auto refused = wal->append("six", true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("unusable after a failed append"), std::string::npos)
      << refused.error().to_string();
  EXPECT_FALSE(wal->rotate().has_value());
  EXPECT_FALSE(wal->sync().has_value());
}

}  // namespace
}  // namespace quorvane::engine::wal
