#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/wal/log_writer.h"
#include "raft/wal/files.h"
#include "raft/wal/raft_wal.h"
#include "wal_test_util.h"

namespace quorvane::raft::wal {
namespace {

class RaftWalOpenTest : public testing::TempDirTest {
 protected:
  std::string dir() const { return path("wal"); }
  // Writes framed records as a segment file.
  void write_segment(uint64_t seq, const std::vector<std::string>& records, const std::string& extra = "") {
    auto fs = util::default_file_system();
    ASSERT_TRUE(fs->create_dirs(dir()));
    auto f = fs->new_writable_file(segment_path(dir(), seq));
    ASSERT_TRUE(f);
    engine::wal::LogWriter w(std::move(*f));
    for (const auto& r : records) ASSERT_TRUE(w.add_record(r));
    if (!extra.empty()) {
      ASSERT_TRUE(w.file().append(extra));
    }
    ASSERT_TRUE(w.file().close());
  }
  std::shared_ptr<RaftWal> open_ok() {
    auto wal = RaftWal::open(dir(), {.fs = fault});
    EXPECT_TRUE(wal) << wal.error().to_string();
    if (!wal) return nullptr;
    opened.push_back(*wal);
    return *wal;
  }
  void TearDown() override {
    for (auto& w : opened) w->shutdown();
    testing::TempDirTest::TearDown();
  }
  std::vector<std::shared_ptr<RaftWal>> opened;
};

TEST(RaftWalFiles, SegmentNames) {
  struct Case {
    const char* name;
    std::optional<uint64_t> seq;
  };
  const Case cases[] = {{"000007.log", 7},  {"+5.log", 5},   {"1234567.log", 1234567}, {"0.log", 0},
                        {"-5.log", {}},     {"+.log", {}},   {".log", {}},             {"5.LOG", {}},
                        {"5.log.tmp", {}},  {" 5.log", {}},  {"18446744073709551615.log", UINT64_MAX},
                        {"18446744073709551616.log", {}},   {"FLOORS", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_segment_name(c.name), c.seq) << c.name;
  EXPECT_EQ(segment_file_name(7), "000007.log");
  EXPECT_EQ(segment_file_name(1234567), "1234567.log");
}

TEST(RaftWalFiles, SegmentBytesSetting) {
  struct Case {
    const char* value;
    uint64_t expected;
  };
  const Case cases[] = {{nullptr, 67108864},    {"1048575", 67108864}, {"1048576", 1048576},
                        {" 2097152", 67108864}, {"+2097152", 2097152}, {"abc", 67108864}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES", c.value, 1);
    else ::unsetenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES");
    EXPECT_EQ(segment_bytes_setting(), c.expected) << (c.value ? c.value : "unset");
  }
  ::unsetenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES");
}

TEST_F(RaftWalOpenTest, EmptyDirectoryGetsSegmentOne) {
  auto wal = open_ok();
  ASSERT_TRUE(wal);
  EXPECT_EQ(wal->active_info().seq, 1u);
  EXPECT_TRUE(wal->closed_info().empty());
  EXPECT_EQ(read("wal/000001.log"), "");
  EXPECT_TRUE(wal->has_io_thread());
  EXPECT_EQ(wal->total_bytes(), (std::pair<uint64_t, uint64_t>{1, 0}));
}

TEST_F(RaftWalOpenTest, HighestSegmentIsActiveOthersClosed) {
  write_segment(3, {encode_hard_state_record(1, {2, 1}),
                    encode_entries_record(RaftWalRecordTag::Entries, 1, std::vector<LogEntry>{{1, 2, "x"}})});
  write_segment(10, {});
  write("wal/notes.txt", "x");
  write("wal/+5.txt", "x");
  auto wal = open_ok();
  ASSERT_TRUE(wal);
  EXPECT_EQ(wal->active_info().seq, 10u);
  auto closed = wal->closed_info();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].seq, 3u);
  EXPECT_EQ(wal->hard_states_snapshot().at(1), (HardState{2, 1}));
}

TEST_F(RaftWalOpenTest, OnlySegmentZeroIsReadAsClosed) {
  write_segment(0, {encode_entries_record(RaftWalRecordTag::Entries, 4, std::vector<LogEntry>{{1, 9, "x"}})});
  auto wal = open_ok();
  ASSERT_TRUE(wal);
  EXPECT_EQ(wal->active_info().seq, 1u);
  ASSERT_EQ(wal->closed_info().size(), 1u);
  EXPECT_EQ(wal->closed_info()[0].seq, 0u);
}

TEST_F(RaftWalOpenTest, HardStateOnlyInACollectableSegmentSurvives) {
  // Segment 1 holds the only copy of shard 4's vote; segment 2 is empty (a
  // rotation that failed after creating it). Collection deletes segment 1.
  write_segment(1, {encode_hard_state_record(4, {9, 2})});
  write_segment(2, {});
  {
    auto wal = open_ok();
    ASSERT_TRUE(wal);
    EXPECT_TRUE(wal->closed_info().empty());
    EXPECT_EQ(read("wal/000001.log"), "<missing>");
    wal->shutdown();
  }
  auto wal = open_ok();
  ASSERT_TRUE(wal);
  auto g = wal->load_shard(4);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->current_term, 9u);
  EXPECT_EQ(g->voted_for, 2u);
}

TEST_F(RaftWalOpenTest, PathThatIsAFileIsRefused) {
  write("wal", "legacy");
  auto wal = RaftWal::open(dir(), {.fs = fault});
  ASSERT_FALSE(wal);
  EXPECT_EQ(wal.error().kind, engine::DbErrorKind::Other);
  EXPECT_EQ(wal.error().message,
            "raft WAL path " + dir() +
                " exists as a file; expected a directory (legacy single-file layout — clean it before upgrading)");
  EXPECT_EQ(read("wal"), "legacy");
}

TEST_F(RaftWalOpenTest, TornActiveTailIsCutAndWritingResumesInBlock) {
  std::string a = encode_hard_state_record(1, {3, 2});
  std::string b = encode_entries_record(RaftWalRecordTag::Entries, 1, std::vector<LogEntry>{{1, 3, "hello"}});
  write_segment(1, {a, b});
  uint64_t intact = 7 + a.size() + 7 + b.size();
  // A third record cut in the middle: header claims 30 bytes, 10 present.
  std::string torn = testing::bytes({0x11, 0x22, 0x33, 0x44, 30, 0, 1}) + std::string(10, 'z');
  write("wal/000001.log", read("wal/000001.log") + torn);
  auto wal = open_ok();
  ASSERT_TRUE(wal);
  EXPECT_EQ(read("wal/000001.log").size(), intact);
  EXPECT_EQ(wal->active_info().size, intact);
  EXPECT_EQ(wal->staging_block_offset(), intact % 32768);
  EXPECT_EQ(wal->active_info().last_index.at(1), 1u);
  ASSERT_TRUE(wal->persist_hard_state(1, 4, std::nullopt));
  wal->shutdown();
  auto again = RaftWal::open(dir(), {.fs = fault});
  ASSERT_TRUE(again);
  auto g = (*again)->load_shard(1);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->current_term, 4u);
  ASSERT_EQ(g->entries.size(), 1u);
  EXPECT_EQ(g->entries[0].data, "hello");
  (*again)->shutdown();
}

// A tail shorter than a record header reads as a clean end. Writing after it
// would put the next record behind bytes the reader takes for a header, and
// the open after that would drop the record (a synced vote, here).
TEST_F(RaftWalOpenTest, TailShorterThanAHeaderIsCutSoLaterRecordsSurvive) {
  struct Case {
    const char* name;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"five zero bytes", std::string(5, '\0')},
      {"three garbage bytes", testing::bytes({0x9c, 0x41, 0x07})},
      {"six bytes of a header", testing::bytes({0x11, 0x22, 0x33, 0x44, 30, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path("wal"));
    std::string a = encode_hard_state_record(1, {3, 2});
    write_segment(1, {a}, c.tail);
    const uint64_t intact = 7 + a.size();
    {
      auto wal = open_ok();
      ASSERT_TRUE(wal);
      EXPECT_EQ(read("wal/000001.log").size(), intact);
      ASSERT_TRUE(wal->persist_hard_state(1, 5, 3));
      wal->shutdown();
    }
    auto again = RaftWal::open(dir(), {.fs = fault});
    ASSERT_TRUE(again);
    auto g = (*again)->load_shard(1);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->current_term, 5u);
    EXPECT_EQ(g->voted_for, 3u);
    (*again)->shutdown();
  }
}

TEST_F(RaftWalOpenTest, TornFirstRecordEmptiesTheSegment) {
  write("wal2_marker", "");
  auto fs = util::default_file_system();
  ASSERT_TRUE(fs->create_dirs(path("w2")));
  write("w2/000004.log", testing::bytes({1, 2, 3, 4, 100, 0, 1}) + "abc");
  auto wal = RaftWal::open(path("w2"), {.fs = fault});
  ASSERT_TRUE(wal);
  opened.push_back(*wal);
  EXPECT_EQ(read("w2/000004.log"), "");
  EXPECT_EQ((*wal)->staging_block_offset(), 0u);
}

}  // namespace
}  // namespace quorvane::raft::wal
