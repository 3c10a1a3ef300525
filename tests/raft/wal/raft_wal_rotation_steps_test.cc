// Rotation and collection, step by step: the size limit, concurrent
// rotations, which closed segments collection deletes, and a power loss at
// every disk flush and every file removal of a run that rotates and collects.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/wal/log_format.h"
#include "raft/wal/files.h"
#include "raft/wal/raft_wal.h"
#include "util/forwarding_fs.h"
#include "wal_test_util.h"

namespace quorvane::raft::wal {
namespace {

using util::FaultOp;

// Removals go through a hook (a crash point) and fail once the "machine"
// is down, as every other write does.
class RemovalWatchingFs final : public util::testing::ForwardingFileSystem {
 public:
  using util::testing::ForwardingFileSystem::ForwardingFileSystem;
  util::IoStatus remove_file(const std::string& p) override {
    if (on_remove) on_remove(p);
    if (down.load() || failing_removals.load() > 0) {
      if (failing_removals.load() > 0) --failing_removals;
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    auto st = base->remove_file(p);
    if (st) {
      std::lock_guard lock(mu);
      removed.push_back(p);
      removed_cv.notify_all();
    }
    return st;
  }
  // Waits (at most `limit`) until a path containing `name` has been removed.
  bool wait_removed(const std::string& name, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return removed_cv.wait_for(lock, limit, [&] {
      return std::any_of(removed.begin(), removed.end(), [&](const auto& p) { return p.find(name) != std::string::npos; });
    });
  }
  std::function<void(const std::string&)> on_remove;
  std::mutex mu;
  std::condition_variable removed_cv;
  std::vector<std::string> removed;
  std::atomic<bool> down{false};
  std::atomic<int> failing_removals{0};
};

class RotationStepsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    testing::TempDirTest::SetUp();
    ::setenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576", 1);
    watch = std::make_shared<RemovalWatchingFs>(fault);
  }
  void TearDown() override {
    fault->clear_faults();
    for (auto& w : opened) w->shutdown(true);
    ::unsetenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES");
    testing::TempDirTest::TearDown();
  }
  std::string dir() const { return path("wal"); }
  std::shared_ptr<RaftWal> open_wal() {
    auto wal = RaftWal::open(dir(), {.fs = watch});
    EXPECT_TRUE(wal) << wal.error().to_string();
    if (!wal) return nullptr;
    opened.push_back(*wal);
    return *wal;
  }
  // Bytes the block framing adds to a record of n bytes at block offset o.
  static uint64_t framed(uint64_t o, uint64_t n) {
    uint64_t out = 0;
    bool first = true;
    while (first || n > 0) {
      first = false;
      uint64_t left = engine::wal::LOG_BLOCK_SIZE - o;
      if (left < engine::wal::LOG_HEADER_SIZE) {
        out += left;
        o = 0;
      }
      uint64_t frag = std::min<uint64_t>(n, engine::wal::LOG_MAX_FRAGMENT_PAYLOAD - o);
      out += engine::wal::LOG_HEADER_SIZE + frag;
      o += engine::wal::LOG_HEADER_SIZE + frag;
      n -= frag;
    }
    return out;
  }
  // Writes padded hard-state records of shard 77 until the active segment
  // is exactly `target` bytes long, without rotating.
  void fill_to(RaftWal& wal, uint64_t target) {
    while (true) {
      uint64_t size = wal.active_info().size;
      ASSERT_LE(size, target);
      if (size == target) return;
      uint64_t left = target - size, o = size % engine::wal::LOG_BLOCK_SIZE, n = 0;
      if (left > 40000) {
        n = 30000;
      } else {
        for (uint64_t c = kHardStateBytes; c <= left; ++c) {
          if (framed(o, c) == left) {
            n = c;
            break;
          }
        }
        if (n == 0) n = kHardStateBytes;  // step past an awkward block end first
      }
      std::string rec = encode_hard_state_record(77, {1, std::nullopt}) + std::string(n - kHardStateBytes, '\0');
      wal.stage_record(rec);
      ASSERT_TRUE(wal.wait_synced(wal.write_no_io_thread()));
    }
  }

  std::shared_ptr<RemovalWatchingFs> watch;
  std::vector<std::shared_ptr<RaftWal>> opened;
};

TEST_F(RotationStepsTest, RotatesExactlyAtTheLimitAndConcurrentCallersMakeOneSegment) {
  for (uint64_t below : {1u, 0u}) {
    SCOPED_TRACE(below ? "one byte below the limit" : "exactly at the limit");
    std::filesystem::remove_all(dir());
    auto wal = open_wal();
    ASSERT_TRUE(wal);
    ASSERT_TRUE(wal->persist_hard_state(5, 2, 1));
    fill_to(*wal, wal->segment_bytes() - below);
    ASSERT_EQ(wal->active_info().size, wal->segment_bytes() - below);
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) callers.emplace_back([&] { wal->rotate_segment(); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wal->active_info().seq, below ? 1u : 2u);
    EXPECT_EQ(read("wal/000003.log"), "<missing>") << "one new segment however many callers";
    if (!below) {
      EXPECT_TRUE(wal->closed_info().empty()) << "segment 1 held no entries: collected once the copies were synced";
      EXPECT_EQ(read("wal/000001.log"), "<missing>");
      EXPECT_EQ(wal->active_info().size, 7u + kHardStateVoteBytes) << "the new segment holds the carried hard state";
      EXPECT_EQ(wal->staging_block_offset(), 7u + kHardStateVoteBytes);
      auto g = wal->replay();
      ASSERT_TRUE(g);
      EXPECT_EQ(g->at(5).current_term, 2u);
      EXPECT_EQ(g->at(5).voted_for, 1u);
    }
    wal->shutdown();
  }
}

TEST_F(RotationStepsTest, CollectionKeepsWhatAShardStillNeeds) {
  auto wal = open_wal();
  ASSERT_TRUE(wal);
  std::string big(300000, 'b');
  auto fill_segment = [&](uint64_t shard, uint64_t& next) {
    uint64_t seq = wal->active_info().seq;
    while (wal->active_info().seq == seq) {
      ASSERT_TRUE(wal->persist_entries(shard, std::vector<LogEntry>{{next, 1, big}}));
      ++next;
    }
  };
  // Segment 1: shard 1 (1..4); segment 2: shard 2 (1..4) and shard 3 (1);
  // segment 3: shard 1 (5..8); active 4.
  uint64_t n1 = 1, n2 = 1;
  fill_segment(1, n1);
  ASSERT_TRUE(wal->persist_entries(3, std::vector<LogEntry>{{1, 1, "s3"}}));
  fill_segment(2, n2);
  fill_segment(1, n1);
  ASSERT_EQ(wal->active_info().seq, 4u);
  auto seqs = [&] {
    std::vector<uint64_t> out;
    for (const auto& s : wal->closed_info()) out.push_back(s.seq);
    return out;
  };
  EXPECT_EQ(seqs(), (std::vector<uint64_t>{1, 2, 3})) << "without floors every closed segment with entries stays";

  struct Step {
    const char* name;
    uint64_t shard, floor;
    std::vector<uint64_t> kept;
  };
  const std::vector<Step> steps = {
      {"shard 1 below its last index in segment 1", 1, 3, {1, 2, 3}},
      {"shard 1 covers segment 1, not segment 3", 1, 4, {2, 3}},
      {"shard 2 covers its part of segment 2, shard 3 still pins it", 2, 4, {2, 3}},
      {"shard 3 releases segment 2", 3, 1, {3}},
      {"shard 1 covers segment 3", 1, 8, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(wal->persist_truncate(s.shard, s.floor, 1));
    EXPECT_EQ(seqs(), s.kept);
    for (uint64_t seq = 1; seq <= 3; ++seq) {
      bool kept = std::find(s.kept.begin(), s.kept.end(), seq) != s.kept.end();
      EXPECT_EQ(read(fmt::format("wal/{}", segment_file_name(seq))) != "<missing>", kept) << seq;
    }
  }
}

TEST_F(RotationStepsTest, TruncateRecordMissingFromFloorsKeepsItsSegmentAndFailedRemovalsAreRetried) {
  auto wal = open_wal();
  ASSERT_TRUE(wal);
  std::vector<LogEntry> first;
  for (uint64_t i = 1; i <= 50; ++i) first.push_back({i, 1, "x"});
  ASSERT_TRUE(wal->persist_entries(3, first));
  fault->inject({.op = FaultOp::Append, .path_contains = "FLOORS"});
  ASSERT_TRUE(wal->persist_truncate(3, 50, 1)) << "the truncate record itself is durable";
  EXPECT_EQ(wal->manifest_floor(3), 0u);
  std::string big(300000, 'b');
  for (uint64_t i = 1; wal->active_info().seq == 1; ++i) {
    ASSERT_TRUE(wal->persist_entries(9, std::vector<LogEntry>{{i, 1, big}}));
  }
  std::vector<LogEntry> above;
  for (uint64_t i = 51; i <= 80; ++i) above.push_back({i, 1, "y"});
  ASSERT_TRUE(wal->persist_entries(3, above));
  uint64_t nine = wal->closed_info().at(0).last_index.at(9);
  ASSERT_TRUE(wal->persist_truncate(9, nine, 1));
  ASSERT_EQ(wal->closed_info().size(), 1u)
      << "segment 1 holds shard 3's only copy of its floor at 50 while entries above it remain";

  watch->failing_removals = 1;
  ASSERT_TRUE(wal->persist_truncate(3, 50, 1));  // the manifest takes the floor now
  EXPECT_EQ(wal->manifest_floor(3), 50u);
  EXPECT_EQ(wal->closed_info().size(), 1u) << "a segment that cannot be removed stays";
  wal->gc_segments();
  EXPECT_TRUE(wal->closed_info().empty()) << "and goes with the next collection";
  EXPECT_EQ(read("wal/000001.log"), "<missing>");
}

// What the run was told is durable.
struct Acked {
  std::mutex mu;
  std::map<uint64_t, HardState> hard;        // group -> last acknowledged hard state
  std::map<uint64_t, std::string> entries;  // index -> data of shard 9
  uint64_t floor = 0;
};

// One run. Segment 1 fills with entries that a truncation covers, and a
// hard state pushes it over the limit: the rotation's collection may delete
// it at once, so the carried hard states must be durable first. Segment 2
// fills with entries and goes later, when a truncation covers them.
void run_workload(RaftWal& wal, Acked& acked) {
  auto hard = [&](uint64_t g, uint64_t term, std::optional<uint64_t> vote) {
    if (!wal.persist_hard_state(g, term, vote)) return;
    std::lock_guard lock(acked.mu);
    acked.hard[g] = {term, vote};
  };
  uint64_t next = 1;
  auto entry = [&](size_t bytes) {
    std::string data = fmt::format("e{}-{}", next, std::string(bytes, static_cast<char>('a' + next % 26)));
    if (wal.persist_entries(9, std::vector<LogEntry>{{next, 1, data}})) {
      std::lock_guard lock(acked.mu);
      acked.entries[next] = data;
    }
    ++next;
  };
  auto truncate = [&](uint64_t index) {
    if (!wal.persist_truncate(9, index, 1)) return;
    std::lock_guard lock(acked.mu);
    acked.floor = index;
  };
  hard(1, 5, 2);
  hard(2, 7, std::nullopt);
  for (int k = 0; k < 3; ++k) entry(300000);
  entry(wal.segment_bytes() - wal.active_info().size - 400);
  truncate(4);
  for (uint64_t term = 10; term < 40 && wal.active_info().seq == 1; ++term) hard(term % 2 + 1, term, term % 3);
  for (int k = 0; k < 4; ++k) entry(300000);  // rotation 2; segment 2 stays pinned
  hard(2, 50, 1);
  truncate(next - 1);  // segment 2 goes
  entry(10);
}

// The sealed segment 1 holds only covered entries, so the rotation's own
// collection may delete it; the only other copies of the hard states are the
// carried ones. Hold their disk flush and see whether segment 1 goes first.
TEST_F(RotationStepsTest, SealedSegmentOutlivesTheFlushOfItsCarriedHardStates) {
  std::atomic<bool> removed_first{false};
  std::map<uint64_t, HardState> hard_at_crash;
  Acked acked;
  fault->inject({.op = FaultOp::Sync, .path_contains = "000002.log", .error = 0, .hook = [&] {
                   // A correct rotation waits for this flush before it
                   // collects, so the removal cannot come (bounded wait).
                   removed_first = watch->wait_removed("000001.log", std::chrono::milliseconds(300));
                   {
                     std::lock_guard lock(acked.mu);
                     hard_at_crash = acked.hard;
                   }
                   fault->crash();
                   watch->down = true;
                   for (auto op : {FaultOp::Append, FaultOp::Sync, FaultOp::Open, FaultOp::Truncate}) {
                     fault->inject({.op = op, .times = util::kForever});
                   }
                 }});
  {
    auto wal = open_wal();
    ASSERT_TRUE(wal);
    run_workload(*wal, acked);
    wal->shutdown(true);
    std::erase(opened, wal);
  }
  fault->clear_faults();
  watch->down = false;
  EXPECT_FALSE(removed_first.load()) << "segment 1 was deleted before the carried hard states were durable";
  ASSERT_FALSE(hard_at_crash.empty());
  auto reopened = open_wal();
  ASSERT_TRUE(reopened);
  auto groups = reopened->replay();
  ASSERT_TRUE(groups);
  for (const auto& [g, hs] : hard_at_crash) {
    ASSERT_TRUE(groups->count(g)) << "group " << g << " lost its hard state";
    EXPECT_GE(groups->at(g).current_term, hs.term) << "group " << g;
  }
}

TEST_F(RotationStepsTest, PowerLossAtEveryFlushAndRemovalKeepsAcknowledgedState) {
  // Count the crash points of one clean run: every disk flush and removal.
  std::atomic<int> events{0};
  {
    fault->inject({.op = FaultOp::Sync, .error = 0, .times = util::kForever, .hook = [&] { ++events; }});
    watch->on_remove = [&](const std::string&) { ++events; };
    auto wal = open_wal();
    ASSERT_TRUE(wal);
    Acked acked;
    run_workload(*wal, acked);
    ASSERT_EQ(acked.entries.size(), 9u);
    EXPECT_EQ(wal->active_info().seq, 3u);
    EXPECT_TRUE(wal->closed_info().empty());
    EXPECT_EQ(read("wal/000001.log"), "<missing>");
    EXPECT_EQ(read("wal/000002.log"), "<missing>");
    wal->shutdown(true);
    fault->clear_faults();
    watch->on_remove = nullptr;
  }
  ASSERT_GT(events.load(), 20);

  int crashed_runs = 0;
  for (int k = 1; k <= events.load() + 2; ++k) {
    SCOPED_TRACE(fmt::format("power loss at crash point {}", k));
    std::filesystem::remove_all(dir());
    fault->clear_faults();
    watch->down = false;
    Acked acked;
    std::atomic<int> seen{0};
    std::map<uint64_t, HardState> hard_at_crash;
    std::map<uint64_t, std::string> entries_at_crash;
    uint64_t floor_at_crash = 0;
    bool crashed = false;
    auto crash_point = [&] {
      if (++seen != k || crashed) return;
      crashed = true;
      {
        std::lock_guard lock(acked.mu);
        hard_at_crash = acked.hard;
        entries_at_crash = acked.entries;
        floor_at_crash = acked.floor;
      }
      // The machine goes down: unsynced bytes are gone and nothing written
      // afterwards reaches the disk.
      fault->crash();
      watch->down = true;
      for (auto op : {FaultOp::Append, FaultOp::Sync, FaultOp::Open, FaultOp::Truncate, FaultOp::Rename}) {
        fault->inject({.op = op, .times = util::kForever});
      }
    };
    fault->inject({.op = FaultOp::Sync, .error = 0, .times = util::kForever, .hook = crash_point});
    watch->on_remove = [&](const std::string&) { crash_point(); };
    {
      auto wal = open_wal();
      ASSERT_TRUE(wal);
      run_workload(*wal, acked);
      wal->shutdown(true);
      std::erase(opened, wal);
    }
    watch->on_remove = nullptr;
    fault->clear_faults();
    watch->down = false;
    if (!crashed) {
      hard_at_crash = acked.hard;
      entries_at_crash = acked.entries;
      floor_at_crash = acked.floor;
      fault->crash();
    } else {
      ++crashed_runs;
    }

    auto reopened = open_wal();
    ASSERT_TRUE(reopened);
    auto groups = reopened->replay();
    ASSERT_TRUE(groups) << groups.error().to_string();
    for (const auto& [g, hs] : hard_at_crash) {
      ASSERT_TRUE(groups->count(g)) << "group " << g << " lost its hard state";
      const auto& r = groups->at(g);
      EXPECT_GE(r.current_term, hs.term) << "group " << g;
      if (r.current_term == hs.term) {
        EXPECT_EQ(r.voted_for, hs.voted_for) << "group " << g;
      }
    }
    if (!entries_at_crash.empty() || floor_at_crash > 0) {
      ASSERT_TRUE(groups->count(9));
      const auto& g = groups->at(9);
      EXPECT_GE(g.snapshot_index, floor_at_crash);
      for (const auto& [idx, data] : entries_at_crash) {
        if (idx <= g.snapshot_index) continue;
        ASSERT_LE(idx, g.snapshot_index + g.entries.size()) << "acknowledged entry " << idx << " lost";
        EXPECT_EQ(g.entries[idx - g.snapshot_index - 1].data, data) << "entry " << idx;
      }
    }
    reopened->shutdown(true);
    std::erase(opened, reopened);
  }
  EXPECT_GE(crashed_runs, events.load() / 2) << "most crash points are reached";
}

}  // namespace
}  // namespace quorvane::raft::wal
