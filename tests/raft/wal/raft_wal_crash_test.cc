// Crash test: many groups write through a file layer that fails appends and
// fsyncs at random and finally drops every unsynced byte at a random point.
// Everything acknowledged as durable must come back from the replay.
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "raft/wal/raft_wal.h"
#include "wal_test_util.h"

namespace quorvane::raft::wal {
namespace {

using util::FaultOp;

// What a group was told is durable.
struct GroupModel {
  uint64_t next_index = 1;  // the index the next append writes
  std::map<uint64_t, std::string> acked;  // index -> data acknowledged durable
  uint64_t acked_term = 0;  // votes follow the term: vote_for(term)
  uint64_t acked_floor = 0;
};

class RaftWalCrashTest : public testing::TempDirTest {};

// A different vote in every term, so that a stale hard state shows.
uint64_t vote_for(uint64_t term) { return term % 5 + 1; }

TEST_F(RaftWalCrashTest, AcknowledgedStateSurvivesFaultsAndCrashes) {
  ::setenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576", 1);
  constexpr int kThreads = 6;
  constexpr int kShardsPerThread = 2;
  constexpr int kOpsPerRound = 150;
  constexpr int kRounds = 6;
  std::vector<GroupModel> model(kThreads * kShardsPerThread);
  std::string dir = path("wal");

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    auto opened = RaftWal::open(dir, {.fs = fault});
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto wal = *opened;

    // Replay agrees with every acknowledgement so far; groups continue from
    // what the log really holds (as a restarted node would).
    auto replayed = wal->replay();
    ASSERT_TRUE(replayed) << replayed.error().to_string();
    for (size_t s = 0; s < model.size(); ++s) {
      auto& m = model[s];
      auto it = replayed->find(s);
      ReplayedLog g = it == replayed->end() ? ReplayedLog{} : it->second;
      EXPECT_GE(g.current_term, m.acked_term) << "shard " << s;
      if (g.current_term > 0) {
        EXPECT_EQ(g.voted_for, vote_for(g.current_term)) << "shard " << s;
      }
      // A restarted node goes on from its durable term.
      m.acked_term = std::max(m.acked_term, g.current_term);
      EXPECT_GE(g.snapshot_index, m.acked_floor) << "shard " << s;
      uint64_t last = g.snapshot_index + g.entries.size();
      for (const auto& [idx, data] : m.acked) {
        if (idx <= g.snapshot_index) continue;
        ASSERT_LE(idx, last) << "shard " << s << " lost acknowledged entry " << idx;
        EXPECT_EQ(g.entries[idx - g.snapshot_index - 1].data, data) << "shard " << s << " index " << idx;
      }
      // Forget acknowledgements the log has superseded (an unacknowledged
      // write may have survived and been replaced by a later one).
      std::erase_if(m.acked, [&](const auto& kv) { return kv.first > last || kv.first <= g.snapshot_index; });
      m.next_index = last + 1;
    }

    std::mt19937_64 fault_rng(1000 + round);
    std::atomic<bool> done{false};
    std::thread chaos([&] {
      // One pending fault at a time, so that the writer mostly heals; a
      // fault that lands on the healing itself kills the writer for the round.
      while (!done.load()) {
        if (fault->pending_faults() == 0) {
          uint64_t skip = 5 + fault_rng() % 40;
          switch (fault_rng() % 3) {
            case 0: fault->inject({.op = FaultOp::Append, .path_contains = ".log", .skip = skip}); break;
            case 1:
              fault->inject({.op = FaultOp::Append, .path_contains = ".log", .error = ENOSPC, .skip = skip});
              break;
            default: fault->inject({.op = FaultOp::Sync, .path_contains = ".log", .skip = skip}); break;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });

    std::vector<std::thread> writers;
    std::mutex model_mu;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        std::mt19937_64 rng(round * 100 + t);
        for (int op = 0; op < kOpsPerRound; ++op) {
          uint64_t shard = t * kShardsPerThread + rng() % kShardsPerThread;
          GroupModel& m = model[shard];  // each shard belongs to one thread
          switch (rng() % 6) {
            case 0: {
              uint64_t term = m.acked_term + 1;
              if (wal->persist_hard_state(shard, term, vote_for(term))) m.acked_term = term;
              break;
            }
            case 1: {
              uint64_t last = m.next_index - 1;
              if (last > m.acked_floor + 3) {
                uint64_t floor = last - 2;
                if (wal->persist_truncate(shard, floor, 1)) m.acked_floor = std::max(m.acked_floor, floor);
              }
              break;
            }
            case 2: (void)wal->persist_commit_index(shard, m.next_index - 1); break;
            default: {
              uint64_t n = 1 + rng() % 3;
              std::vector<LogEntry> es;
              for (uint64_t k = 0; k < n; ++k) {
                uint64_t idx = m.next_index + k;
                std::string data = fmt::format("r{}s{}i{}-{}", round, shard, idx, std::string(rng() % 3000, 'x'));
                if (rng() % 5 == 0) data[0] = '\x01';
                es.push_back({idx, 1, data});
              }
              if (wal->persist_entries(shard, es)) {
                std::lock_guard lock(model_mu);
                for (auto& e : es) m.acked[e.index] = e.data;
                m.next_index += n;
              }
              // On failure the node would roll back and write the same
              // indexes again: next_index stays.
              break;
            }
          }
        }
      });
    }
    for (auto& w : writers) w.join();
    done = true;
    chaos.join();
    fault->clear_faults();
    wal->shutdown(/*skip_final_sync=*/true);
    fault->crash({.seed = static_cast<uint64_t>(round)});
  }
  ::unsetenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES");
  uint64_t acked_total = 0;
  for (const auto& m : model) acked_total += m.next_index;
  EXPECT_GT(acked_total, model.size() * 5) << "the faults must leave most writes succeeding";
}

}  // namespace
}  // namespace quorvane::raft::wal
