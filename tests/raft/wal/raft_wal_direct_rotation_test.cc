// Segment rotation in direct mode (no I/O thread, no fsync): a failure at
// each step of the switch, then a process crash and a restart. Direct mode
// acknowledges a record once it is with the operating system, so the crash
// here keeps every byte that was handed over (the fault layer's crash(),
// which models power loss, does not apply) and every acknowledged record must
// come back from the replay.
#include <cstdlib>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/wal/log_reader.h"
#include "raft/wal/files.h"
#include "raft/wal/raft_wal.h"
#include "wal_test_util.h"

namespace quorvane::raft::wal {
namespace {

using util::Fault;
using util::FaultOp;

constexpr uint64_t kShard = 9;
constexpr uint64_t kVoter = 1;

// What the log acknowledged, and the state the case expects afterwards.
struct Model {
  std::map<uint64_t, std::string> acked;  // index -> data of shard 9
  uint64_t next_index = 1;
};

class DirectRotationTest : public testing::TempDirTest {
 public:
  void SetUp() override {
    testing::TempDirTest::SetUp();
    ::setenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576", 1);
  }
  void TearDown() override {
    fault->clear_faults();
    ::unsetenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES");
    testing::TempDirTest::TearDown();
  }
  std::string dir() const { return path("wal"); }

  std::shared_ptr<RaftWal> open_direct(std::shared_ptr<util::FileSystem> fs) {
    auto wal = RaftWal::open(dir(), {.no_fsync = true, .no_io_thread = true, .fs = std::move(fs)});
    EXPECT_TRUE(wal) << wal.error().to_string();
    return wal ? *wal : nullptr;
  }

  // Appends one 300000-byte entry; four of them pass the 1 MiB segment limit.
  static bool append_one(RaftWal& wal, Model& m) {
    uint64_t idx = m.next_index;
    std::string data = fmt::format("e{}-{}", idx, std::string(300000, static_cast<char>('a' + idx % 26)));
    if (!wal.persist_entries(kShard, std::vector<LogEntry>{{idx, 1, data}})) return false;
    m.acked[idx] = data;
    ++m.next_index;
    return true;
  }

  static uint64_t file_len(const std::string& p) { return util::default_file_system()->file_size(p).value_or(0); }
  std::vector<std::string> records_of(const std::string& seg_path) {
    auto f = util::default_file_system()->new_sequential_file(seg_path);
    EXPECT_TRUE(f);
    engine::wal::LogReader reader(std::move(*f));
    std::vector<std::string> out;
    while (auto r = reader.read_record()) {
      if (!*r) break;
      out.push_back(**r);
    }
    return out;
  }
};

struct Case {
  const char* name;
  // Runs with three entries acknowledged in segment 1 (about 900 KB).
  std::function<void(DirectRotationTest&, RaftWal&, util::FaultFileSystem&, Model&)> act;
  uint64_t active_seq;  // after act
  bool dead;
};

// Leaves segment 1 over the limit with a failed rotation, then stages a
// commit-index record that only the next rotation writes.
uint64_t full_segment_with_staged_record(RaftWal& wal, util::FaultFileSystem& fault, Model& m) {
  fault.inject({.op = FaultOp::Open, .path_contains = "000002.log", .times = 2});  // hand-off and persist both try
  uint64_t idx = m.next_index;
  std::string data = fmt::format("e{}-{}", idx, std::string(300000, 'z'));
  EXPECT_TRUE(wal.persist_entries(kShard, std::vector<LogEntry>{{idx, 1, data}}));
  m.acked[idx] = data;
  ++m.next_index;
  EXPECT_EQ(wal.active_info().seq, 1u) << "the failed rotation switched nothing";
  EXPECT_GE(wal.active_info().size, wal.segment_bytes());
  return wal.stage_record(encode_commit_index_record(kShard, 2));
}

TEST_F(DirectRotationTest, FailureAtEachStepThenCrashKeepsEveryAcknowledgedRecord) {
  const std::vector<Case> cases = {
      {"new segment cannot be opened: retried by the next write",
       [](DirectRotationTest&, RaftWal& wal, util::FaultFileSystem& fault, Model& m) {
         fault.inject({.op = FaultOp::Open, .path_contains = "000002.log", .times = 2});  // hand-off and persist both try
         ASSERT_TRUE(append_one(wal, m)) << "a failed rotation is not the write's failure";
         EXPECT_EQ(wal.active_info().seq, 1u);
         ASSERT_TRUE(append_one(wal, m));
       },
       2, false},
      {"directory sync fails: the rotation goes on",
       [](DirectRotationTest&, RaftWal& wal, util::FaultFileSystem& fault, Model& m) {
         fault.inject({.op = FaultOp::SyncDir, .times = util::kForever});
         ASSERT_TRUE(append_one(wal, m));
       },
       2, false},
      {"records staged before the switch are written into the old segment",
       [](DirectRotationTest& t, RaftWal& wal, util::FaultFileSystem& fault, Model& m) {
         uint64_t ticket = full_segment_with_staged_record(wal, fault, m);
         wal.rotate_segment();
         EXPECT_TRUE(wal.wait_synced(ticket)) << "the staged record went to the operating system";
         EXPECT_EQ(wal.staging_block_offset(), 7u + 26u)
             << "the new segment starts at a block boundary and holds only the carried hard state";
         auto old_recs = t.records_of(segment_path(t.dir(), 1));
         ASSERT_FALSE(old_recs.empty());
         EXPECT_EQ(old_recs.back(), encode_commit_index_record(kShard, 2));
         auto new_recs = t.records_of(segment_path(t.dir(), 2));
         ASSERT_FALSE(new_recs.empty());
         EXPECT_EQ(new_recs.front(), encode_hard_state_record(kVoter, {5, 2})) << "hard state carried forward";
         ASSERT_TRUE(append_one(wal, m));
       },
       2, false},
      {"torn write of staged records: their tickets fail, the writer heals",
       [](DirectRotationTest& t, RaftWal& wal, util::FaultFileSystem& fault, Model& m) {
         uint64_t ticket = full_segment_with_staged_record(wal, fault, m);
         uint64_t good = wal.active_info().size;
         fault.inject({.op = FaultOp::Append, .path_contains = "000001.log", .tear_at = good + 5});
         wal.rotate_segment();
         auto st = wal.wait_synced(ticket);
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().message, kIoFailedText);
         EXPECT_FALSE(wal.writer_dead());
         EXPECT_EQ(wal.active_info().seq, 1u) << "nothing was switched";
         EXPECT_EQ(t.file_len(segment_path(t.dir(), 1)), good) << "the torn bytes were cut off";
         EXPECT_EQ(wal.staging_block_offset(), good % 32768);
         ASSERT_TRUE(append_one(wal, m)) << "later writes frame correctly and rotate";
       },
       2, false},
      {"torn write and the re-open fails: the writer is dead",
       [](DirectRotationTest& t, RaftWal& wal, util::FaultFileSystem& fault, Model& m) {
         uint64_t ticket = full_segment_with_staged_record(wal, fault, m);
         uint64_t good = wal.active_info().size;
         fault.inject({.op = FaultOp::Append, .path_contains = "000001.log", .tear_at = good + 5});
         fault.inject({.op = FaultOp::Truncate});
         wal.rotate_segment();
         EXPECT_TRUE(wal.writer_dead());
         EXPECT_EQ(wal.wait_synced(ticket).error().message, kWriterDeadText);
         auto later = wal.persist_entries(kShard, std::vector<LogEntry>{{m.next_index, 1, "lost"}});
         ASSERT_FALSE(later);
         EXPECT_EQ(later.error().message, kWriterDeadText);
         auto commit = wal.persist_commit_index(kShard, 1);
         ASSERT_FALSE(commit) << "a commit index handed to a dead writer is reported";
         EXPECT_EQ(commit.error().message, kWriterDeadText);
         wal.rotate_segment();
         EXPECT_EQ(wal.active_info().seq, 1u) << "a dead writer does not rotate";
       },
       1, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    fault->clear_faults();
    Model m;
    {
      auto wal = open_direct(fault);
      ASSERT_TRUE(wal);
      ASSERT_TRUE(wal->persist_hard_state(kVoter, 5, 2));
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_one(*wal, m));
      ASSERT_EQ(wal->active_info().seq, 1u);
      c.act(*this, *wal, *fault, m);
      EXPECT_EQ(wal->active_info().seq, c.active_seq);
      EXPECT_EQ(wal->writer_dead(), c.dead);
      // Process crash: the log object is abandoned; what the operating system
      // holds stays on disk.
    }
    fault->clear_faults();
    auto reopened = open_direct(util::default_file_system());
    ASSERT_TRUE(reopened);
    auto groups = reopened->replay();
    ASSERT_TRUE(groups) << groups.error().to_string();
    ASSERT_TRUE(groups->count(kShard));
    const auto& g = groups->at(kShard);
    std::map<uint64_t, std::string> replayed;
    for (const auto& e : g.entries) replayed[e.index] = e.data;
    for (const auto& [idx, data] : m.acked) {
      ASSERT_TRUE(replayed.count(idx)) << "acknowledged entry " << idx << " lost";
      EXPECT_EQ(replayed[idx], data) << "entry " << idx;
    }
    EXPECT_EQ(groups->at(kVoter).current_term, 5u);
    EXPECT_EQ(groups->at(kVoter).voted_for, 2u);
  }
}

}  // namespace
}  // namespace quorvane::raft::wal
