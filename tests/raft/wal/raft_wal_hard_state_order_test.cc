// Hard states and rotation. Groups keep raising their (term, vote) while
// another group fills segments so that the log rotates over and over; every
// rotation carries each group's latest hard state into the new segment. A
// carried copy must never be older than a record of the same group that lies
// before it in the log: replay keeps the last hard state it reads, so a stale
// copy would make a restarted node forget a durable vote or term.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/wal/log_reader.h"
#include "raft/wal/files.h"
#include "raft/wal/raft_wal.h"
#include "util/coding.h"
#include "wal_test_util.h"

namespace quorvane::raft::wal {
namespace {

constexpr uint64_t kFiller = 1000;  // the group whose entries fill segments
constexpr int kGroups = 6;
constexpr uint64_t kIdleFirst = 2000;
constexpr uint64_t kIdle = 4000;

uint64_t vote_of(uint64_t term) { return term % 7 + 1; }

// One hard-state record found in the log, where it ends.
struct Found {
  uint64_t seq;
  uint64_t end;  // file offset just past the record
  uint64_t shard;
  HardState hs;
};

struct Mode {
  const char* name;
  bool no_fsync;
  bool direct;
};

class HardStateOrderTest : public testing::TempDirTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    testing::TempDirTest::SetUp();
    ::setenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576", 1);
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES");
    testing::TempDirTest::TearDown();
  }
  OpenOptions options() const {
    return {.no_fsync = GetParam().no_fsync, .no_io_thread = GetParam().direct};
  }

  // Every hard-state record of the directory in log order.
  std::vector<Found> hard_state_records(const std::string& dir) {
    std::vector<uint64_t> seqs;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (auto n = parse_segment_name(e.path().filename().string())) seqs.push_back(*n);
    }
    std::sort(seqs.begin(), seqs.end());
    std::vector<Found> out;
    for (uint64_t seq : seqs) {
      auto f = util::default_file_system()->new_sequential_file(segment_path(dir, seq));
      EXPECT_TRUE(f);
      engine::wal::LogReader reader(std::move(*f));
      while (auto r = reader.read_record()) {
        if (!*r) break;
        const std::string& rec = **r;
        if (rec.size() <= 8 || rec[0] != 1) continue;
        auto hs = decode_hard_state(std::string_view(rec).substr(kRecordHeaderBytes));
        EXPECT_TRUE(hs);
        out.push_back({seq, reader.last_record_end(), util::decode_fixed64(rec.data() + 1), *hs});
      }
    }
    return out;
  }

  // Copies the log as it stood on disk when `cut` had just been written.
  std::string copy_cut_at(const std::string& dir, const Found& cut, int n) {
    std::string to = path(fmt::format("cut{}", n));
    std::filesystem::remove_all(to);
    std::filesystem::create_directories(to);
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      auto seq = parse_segment_name(e.path().filename().string());
      if (!seq || *seq > cut.seq) continue;
      auto target = std::filesystem::path(to) / e.path().filename();
      std::filesystem::copy_file(e.path(), target);
      if (*seq == cut.seq) std::filesystem::resize_file(target, cut.end);
    }
    return to;
  }
};

TEST_P(HardStateOrderTest, CarriedHardStatesNeverGoBackwards) {
  std::string dir = path("wal");
  {
    // Many idle groups make each carry-forward's copy of the hard states
    // take a while, which is when a writer racing it would lose its record.
    auto seed = RaftWal::open(dir, {.no_fsync = true, .no_io_thread = true});
    ASSERT_TRUE(seed);
    for (uint64_t s = kIdleFirst; s < kIdleFirst + kIdle; ++s) ASSERT_TRUE((*seed)->persist_hard_state(s, 1, vote_of(1)));
  }
  auto opened = RaftWal::open(dir, options());
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto wal = *opened;

  // acked[g]: (term, segment active right after the acknowledgement).
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> acked(kGroups);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int g = 0; g < kGroups; ++g) {
    writers.emplace_back([&, g] {
      for (uint64_t term = 1; !done.load(); ++term) {
        ASSERT_TRUE(wal->persist_hard_state(g, term, vote_of(term)));
        acked[g].emplace_back(term, wal->active_info().seq);
      }
    });
  }
  // A reader of the hard states holds their lock for a while each time:
  // writers queue behind it, and so does a rotation's carry-forward.
  std::thread reader([&] {
    while (!done.load()) EXPECT_GE(wal->hard_states_snapshot().size(), kIdle);
  });
  std::string filler(60000, 'f');
  uint64_t index = 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (wal->active_info().seq < 40 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(wal->persist_entries(kFiller, std::vector<LogEntry>{{index, 1, filler}}));
    ++index;
  }
  done = true;
  for (auto& w : writers) w.join();
  reader.join();
  wal->shutdown();
  uint64_t rotations = wal->active_info().seq - 1;
  ASSERT_GE(rotations, 8u) << "the filler must force rotations while the groups write";
  auto closed = wal->closed_info();
  ASSERT_EQ(closed.size(), rotations) << "the filler's entries keep every segment";

  auto found = hard_state_records(dir);
  // Per group, (term, vote) never goes down in log order.
  std::map<uint64_t, HardState> last;
  size_t out_of_order = 0;
  for (const auto& f : found) {
    auto it = last.find(f.shard);
    if (it != last.end() && f.hs.term < it->second.term) ++out_of_order;
    if (it != last.end() && f.hs.term == it->second.term) {
      EXPECT_EQ(f.hs.voted_for, it->second.voted_for);
    }
    EXPECT_EQ(f.hs.voted_for, vote_of(f.hs.term));
    last[f.shard] = f.hs;
  }
  EXPECT_EQ(out_of_order, 0u) << "hard-state records of a group went backwards in log order";

  // A crash right after any carried record (the first records of every
  // segment after the first) replays, per group, the newest hard state the
  // prefix holds, and never less than what was acknowledged before the
  // segment was started.
  std::vector<size_t> cuts;
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].seq > 1 && (i == 0 || found[i - 1].seq != found[i].seq)) {
      // A few records into the segment: the middle of the carried block.
      cuts.push_back(std::min(i + kGroups / 2, found.size() - 1));
    }
  }
  size_t step = std::max<size_t>(1, cuts.size() / 8);
  int n = 0;
  for (size_t c = 0; c < cuts.size(); c += step, ++n) {
    const Found& cut = found[cuts[c]];
    SCOPED_TRACE(fmt::format("cut after record {} (segment {}, offset {})", cuts[c], cut.seq, cut.end));
    std::map<uint64_t, HardState> newest;
    for (size_t i = 0; i <= cuts[c]; ++i) {
      auto& h = newest[found[i].shard];
      if (found[i].hs.term >= h.term) h = found[i].hs;
    }
    auto copy = RaftWal::open(copy_cut_at(dir, cut, n), {.no_fsync = true, .no_io_thread = true});
    ASSERT_TRUE(copy) << copy.error().to_string();
    auto groups = (*copy)->replay();
    ASSERT_TRUE(groups) << groups.error().to_string();
    for (int g = 0; g < kGroups; ++g) {
      uint64_t term = groups->count(g) ? groups->at(g).current_term : 0;
      std::optional<uint64_t> vote = groups->count(g) ? groups->at(g).voted_for : std::nullopt;
      EXPECT_EQ(term, newest[g].term) << "group " << g;
      EXPECT_EQ(vote, newest[g].voted_for) << "group " << g;
      uint64_t acked_before = 0;
      for (const auto& [t, seq] : acked[g]) {
        if (seq < cut.seq) acked_before = std::max(acked_before, t);
      }
      EXPECT_GE(term, acked_before) << "group " << g << " forgot an acknowledged term";
    }
  }

  // And the whole log replays the last acknowledged hard state of each group.
  auto groups = wal->replay();
  ASSERT_TRUE(groups);
  for (int g = 0; g < kGroups; ++g) {
    ASSERT_FALSE(acked[g].empty());
    uint64_t term = acked[g].back().first;
    EXPECT_EQ(groups->at(g).current_term, term) << "group " << g;
    EXPECT_EQ(groups->at(g).voted_for, vote_of(term)) << "group " << g;
  }
}

INSTANTIATE_TEST_SUITE_P(WriterModes, HardStateOrderTest,
                         ::testing::Values(Mode{"IoThread", false, false}, Mode{"IoThreadNoFsync", true, false},
                                           Mode{"Direct", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Direct mode writes on the caller's thread and lets the hand-off rotate. The
// hand-off of a rotation's own carried hard states must not try to rotate
// again under the rotation lock it already holds, even when the carried block
// alone fills the new segment.
TEST(RaftWalDirectRotation, CarriedBlockLargerThanASegmentDoesNotDeadlock) {
  auto root = std::filesystem::temp_directory_path() / fmt::format("qv_raft_{}_carried_block", ::getpid());
  std::filesystem::remove_all(root);
  // 33000 hard states of 26 bytes (33 framed) are about 1.09 MB: more than
  // one 1 MiB segment of carried records. Written with 64 MiB segments first.
  constexpr uint64_t kShards = 33000;
  {
    auto seed = RaftWal::open(root.string(), {.no_fsync = true, .no_io_thread = true});
    ASSERT_TRUE(seed) << seed.error().to_string();
    for (uint64_t s = 1; s <= kShards; ++s) ASSERT_TRUE((*seed)->persist_hard_state(s, 3, 1));
  }
  ::setenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576", 1);
  auto opened = RaftWal::open(root.string(), {.no_fsync = true, .no_io_thread = true});
  ::unsetenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES");
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto wal = *opened;
  ASSERT_GE(wal->active_info().size, wal->segment_bytes());
  auto work = std::async(std::launch::async, [&] {
    return wal->persist_entries(kShards + 1, std::vector<LogEntry>{{1, 1, "after"}}).has_value();
  });
  if (work.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the direct writer deadlocked in a rotation";
    std::fflush(nullptr);
    std::_Exit(1);  // the stuck thread cannot be joined
  }
  EXPECT_TRUE(work.get());
  EXPECT_GE(wal->active_info().seq, 2u);
  auto groups = wal->replay();
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), kShards + 1);
  for (uint64_t s : {uint64_t{1}, uint64_t{20000}, kShards}) EXPECT_EQ(groups->at(s).current_term, 3u) << s;
  EXPECT_EQ(groups->at(kShards + 1).entries.size(), 1u);
  wal.reset();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quorvane::raft::wal
