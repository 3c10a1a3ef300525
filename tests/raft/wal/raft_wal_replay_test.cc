#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/wal/log_writer.h"
#include "raft/wal/files.h"
#include "raft/wal/raft_wal.h"
#include "wal_test_util.h"

namespace quorvane::raft::wal {
namespace {

std::string entries_rec(uint64_t shard, uint64_t first, uint64_t last, uint64_t term) {
  std::vector<LogEntry> es;
  for (uint64_t i = first; i <= last; ++i) es.push_back({i, term, "e" + std::to_string(i)});
  return encode_entries_record(RaftWalRecordTag::Entries, shard, es);
}

class RaftWalReplayTest : public testing::TempDirTest {
 protected:
  std::string dir() const { return path("wal"); }
  void write_segment(uint64_t seq, const std::vector<std::string>& records) {
    auto fs = util::default_file_system();
    ASSERT_TRUE(fs->create_dirs(dir()));
    auto f = fs->new_writable_file(segment_path(dir(), seq));
    ASSERT_TRUE(f);
    engine::wal::LogWriter w(std::move(*f));
    for (const auto& r : records) ASSERT_TRUE(w.add_record(r));
    ASSERT_TRUE(w.file().close());
  }
  // Replays through a directory opened without starting a writer on it.
  engine::DbResult<std::map<uint64_t, ReplayedLog>> replay() {
    auto wal = RaftWal::open(dir(), {.fs = fault});
    if (!wal) return std::unexpected(wal.error());
    auto out = (*wal)->replay();
    (*wal)->shutdown();
    return out;
  }
  static std::vector<uint64_t> indexes(const ReplayedLog& g) {
    std::vector<uint64_t> out;
    for (const auto& e : g.entries) out.push_back(e.index);
    return out;
  }
  static std::vector<uint64_t> terms(const ReplayedLog& g) {
    std::vector<uint64_t> out;
    for (const auto& e : g.entries) out.push_back(e.term);
    return out;
  }
};

std::vector<uint64_t> range(uint64_t a, uint64_t b) {
  std::vector<uint64_t> out;
  for (uint64_t i = a; i <= b; ++i) out.push_back(i);
  return out;
}

TEST_F(RaftWalReplayTest, FloorsManifestTrimsEntriesAndClampsCommit) {
  ASSERT_TRUE(util::default_file_system()->create_dirs(dir()));
  write("wal/FLOORS", encode_floor_record(4, 100, 3));
  write_segment(1, {entries_rec(4, 90, 105, 3), encode_commit_index_record(4, 120)});
  auto r = replay();
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& g = r->at(4);
  EXPECT_EQ(g.snapshot_index, 100u);
  EXPECT_EQ(g.snapshot_term, 3u);
  EXPECT_EQ(indexes(g), range(101, 105));
  EXPECT_EQ(g.commit_index, 105u);
  EXPECT_EQ(g.entry_classes.size(), g.entries.size());
}

TEST_F(RaftWalReplayTest, TruncateInALaterSegmentAppliesToEarlierEntries) {
  write_segment(1, {entries_rec(2, 40, 60, 2)});
  write_segment(2, {encode_truncate_record(2, 50, 2)});
  auto r = replay();
  ASSERT_TRUE(r);
  const auto& g = r->at(2);
  EXPECT_EQ(g.snapshot_index, 50u);
  EXPECT_EQ(indexes(g), range(51, 60));
  EXPECT_GE(g.commit_index, 50u);
}

TEST_F(RaftWalReplayTest, RewrittenSuffixGapUnknownTagAndCommitClamp) {
  write_segment(1, {
                       entries_rec(1, 1, 10, 1), entries_rec(1, 8, 9, 2),        // shard 1: rewritten suffix
                       entries_rec(2, 1, 5, 1), entries_rec(2, 8, 8, 1),         // shard 2: gap at 8
                       entries_rec(2, 6, 6, 1), encode_hard_state_record(2, {7, 1}),  // skipped / still read
                       std::string(1, '\x07') + std::string(8, '\x03') + "??",  // unknown tag 7, shard 3
                       encode_truncate_record(5, 60, 4), encode_commit_index_record(5, 50),
                       "short",  // 8 bytes or fewer: skipped
                   });
  auto r = replay();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(indexes(r->at(1)), range(1, 9));
  EXPECT_EQ(terms(r->at(1)), (std::vector<uint64_t>{1, 1, 1, 1, 1, 1, 1, 2, 2}));
  EXPECT_EQ(indexes(r->at(2)), range(1, 5));
  EXPECT_EQ(r->at(2).current_term, 7u);
  EXPECT_EQ(r->at(2).voted_for, 1u);
  ASSERT_TRUE(r->count(0x0303030303030303ULL));
  EXPECT_TRUE(r->at(0x0303030303030303ULL).entries.empty());
  EXPECT_EQ(r->at(5).commit_index, 60u);
  EXPECT_EQ(r->size(), 4u);
}

TEST_F(RaftWalReplayTest, MalformedRecordsEndTheReplayWithTheirText) {
  struct Case {
    std::string record;
    const char* text;
  };
  const Case cases[] = {
      {encode_truncate_record(1, 5, 1).substr(0, 24), "truncate record too short"},
      {encode_commit_index_record(1, 5).substr(0, 16), "commit index record too short"},
      {encode_hard_state_record(1, {5, std::nullopt}).substr(0, 17), "hard state too short"},
      {encode_hard_state_record(1, {5, 3}).substr(0, 25), "hard state voted_for truncated"},
      {std::string(1, '\x04') + std::string(8, '\x01') + "ab", "entries record too short"},
      {entries_rec(1, 1, 2, 1).substr(0, 13 + 20 + 2 + 10), "entry header truncated"},
      {entries_rec(1, 1, 1, 1).substr(0, 13 + 20 + 1), "entry data truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove_all(dir());
    write_segment(1, {c.record});
    auto r = replay();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, engine::DbErrorKind::Corruption);
    EXPECT_EQ(r.error().message, c.text);
    // The segment scan at open only skips such records.
    auto summary = read_records(*util::default_file_system(), segment_path(dir(), 1));
    EXPECT_TRUE(summary);
  }
}

TEST_F(RaftWalReplayTest, DamagedClosedSegmentKeepsItsPrefixAndLaterSegmentsRead) {
  write_segment(1, {entries_rec(1, 1, 3, 1), entries_rec(1, 4, 6, 1)});
  // Flip a byte inside the second record of the closed segment.
  std::string seg = read("wal/000001.log");
  seg[seg.size() - 3] ^= 0x5a;
  write("wal/000001.log", seg);
  write_segment(2, {encode_hard_state_record(1, {3, std::nullopt})});
  auto r = replay();
  ASSERT_TRUE(r);
  EXPECT_EQ(indexes(r->at(1)), range(1, 3));
  EXPECT_EQ(r->at(1).current_term, 3u);
}

TEST_F(RaftWalReplayTest, UnknownShardAndEmptyDirectory) {
  auto r = replay();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  auto wal = RaftWal::open(dir(), {.fs = fault});
  ASSERT_TRUE(wal);
  auto g = (*wal)->load_shard(77);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->current_term, 0u);
  EXPECT_EQ(g->voted_for, std::nullopt);
  EXPECT_EQ(g->snapshot_index, 0u);
  EXPECT_TRUE(g->entries.empty());
  EXPECT_EQ(g->commit_index, 0u);
  (*wal)->shutdown();
}

TEST_F(RaftWalReplayTest, SegmentSummaries) {
  write_segment(1, {entries_rec(1, 1, 10, 1), entries_rec(1, 8, 9, 2), encode_hard_state_record(1, {2, 5}),
                    entries_rec(2, 1, 2, 1), entries_rec(2, 5, 6, 1), encode_truncate_record(3, 7, 1),
                    encode_truncate_record(3, 4, 1)});
  auto s = read_records(*util::default_file_system(), segment_path(dir(), 1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->last_index.at(1), 9u);
  EXPECT_EQ(s->last_term.at(1), 2u);
  EXPECT_EQ(s->hard_states.at(1), (HardState{2, 5}));
  EXPECT_EQ(s->last_index.at(2), 2u) << "a gapped record is ignored";
  EXPECT_EQ(s->truncated_index.at(3), 7u);
  auto missing = read_records(*util::default_file_system(), segment_path(dir(), 9));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->last_index.empty());
}

}  // namespace
}  // namespace quorvane::raft::wal
