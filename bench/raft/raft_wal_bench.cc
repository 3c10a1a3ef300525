// Raft WAL benchmarks.
//
//   BM_PersistEntries/groups:G   G threads, one Raft group each, each call
//                                persists one 256-byte entry and waits for it
//                                (fsync on). Reports entries/s and records per
//                                fsync (the group-commit factor).
//   BM_PersistRotating/groups:G  G groups persisting 1 KiB entries into 1 MiB
//                                segments and truncating as they go, so the
//                                log rotates and collects while they write.
//   BM_Replay                    replay of a 64 MiB log of 256-byte entries
//                                over 64 groups; reports MiB/s.
//
// The directory is QV_BENCH_DIR (default: the system temp dir). Before the
// runs the program prints the disk's synchronous-write rate from
// `dd oflag=dsync` in the same directory, for comparison with entries/s.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "raft/wal/raft_wal.h"
#include "util/fault_fs.h"

namespace {

using quorvane::raft::log::LogEntry;
using quorvane::raft::wal::RaftWal;

std::filesystem::path bench_root() {
  const char* d = std::getenv("QV_BENCH_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::temp_directory_path();
}

std::string fresh_dir(const std::string& name) {
  auto p = bench_root() / ("qv_raft_wal_bench_" + std::to_string(::getpid()) + "_" + name);
  std::filesystem::remove_all(p);
  return p.string();
}

struct Shared {
  std::shared_ptr<quorvane::util::FaultFileSystem> fs;  // used only to count fsyncs
  std::shared_ptr<RaftWal> wal;
  std::string dir;
};
Shared* shared = nullptr;

void BM_PersistEntries(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared = new Shared;
    shared->dir = fresh_dir("persist");
    shared->fs = std::make_shared<quorvane::util::FaultFileSystem>(quorvane::util::default_file_system());
    shared->wal = *RaftWal::open(shared->dir, {.fs = shared->fs});
  }
  // Google Benchmark starts the timed loop of all threads together, after
  // thread 0's set-up above.
  uint64_t shard = state.thread_index();
  uint64_t index = 1;
  std::string data(256, 'v');
  uint64_t syncs_before = 0;
  for (auto _ : state) {
    if (index == 1 && state.thread_index() == 0) syncs_before = shared->fs->sync_count();
    LogEntry e{index++, 1, data};
    if (!shared->wal->persist_entries(shard, std::span<const LogEntry>(&e, 1))) state.SkipWithError("persist failed");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    uint64_t syncs = shared->fs->sync_count() - syncs_before;
    state.counters["fsyncs"] = benchmark::Counter(static_cast<double>(syncs));
    state.counters["records_per_fsync"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.threads()) / std::max<uint64_t>(syncs, 1));
    shared->wal->shutdown();
    std::filesystem::remove_all(shared->dir);
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_PersistEntries)->Threads(1)->Threads(8)->Threads(64)->Threads(512)->UseRealTime()->MinTime(1.0);

// Rotation and collection under load: 1 MiB segments, each group persists
// 1 KiB entries and every 32 entries truncates its log 16 entries behind its
// tip, so floors move, segments rotate and collection deletes them while the
// groups write. Reports entries/s, rotations and segments still live.
void BM_PersistRotating(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared = new Shared;
    shared->dir = fresh_dir("rotating");
    shared->fs = std::make_shared<quorvane::util::FaultFileSystem>(quorvane::util::default_file_system());
    ::setenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES", "1048576", 1);
    shared->wal = *RaftWal::open(shared->dir, {.fs = shared->fs});
    ::unsetenv("QUORVANE_RAFT_WAL_SEGMENT_BYTES");
  }
  uint64_t shard = state.thread_index();
  uint64_t index = 1;
  std::string data(1024, 'v');
  for (auto _ : state) {
    LogEntry e{index, 1, data};
    if (!shared->wal->persist_entries(shard, std::span<const LogEntry>(&e, 1))) state.SkipWithError("persist failed");
    if (index % 32 == 0 && !shared->wal->persist_truncate(shard, index - 16, 1)) state.SkipWithError("truncate failed");
    ++index;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    uint64_t seq = shared->wal->active_info().seq;
    state.counters["rotations"] = benchmark::Counter(static_cast<double>(seq - 1));
    state.counters["live_segments"] = benchmark::Counter(static_cast<double>(shared->wal->live_segment_count()));
    shared->wal->shutdown();
    std::filesystem::remove_all(shared->dir);
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_PersistRotating)->Threads(64)->Threads(512)->UseRealTime()->MinTime(2.0);

void BM_Replay(benchmark::State& state) {
  std::string dir = fresh_dir("replay");
  uint64_t bytes = 0;
  {
    auto wal = *RaftWal::open(dir, {});
    std::string data(256, 'r');
    std::vector<LogEntry> batch;
    for (uint64_t i = 1; bytes < (64u << 20); ++i) {
      for (uint64_t g = 0; g < 64; ++g) {
        batch.assign(1, LogEntry{i, 1, data});
        (void)wal->append_entry_records(g, batch);
        bytes += 256 + 20 + 13 + 7;
      }
      if (i % 64 == 0) (void)wal->wait_synced(wal->write_no_io_thread());
    }
    (void)wal->wait_synced(wal->write_no_io_thread());
    wal->shutdown();
  }
  auto wal = *RaftWal::open(dir, {});
  for (auto _ : state) {
    auto r = wal->replay();
    if (!r) state.SkipWithError("replay failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  wal->shutdown();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond);

void print_dd_rate() {
  std::string file = (bench_root() / ("qv_dd_" + std::to_string(::getpid()))).string();
  std::string cmd = "dd if=/dev/zero of='" + file + "' bs=4k count=500 oflag=dsync 2>&1 | tail -1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) std::printf("disk sync rate (dd bs=4k count=500 oflag=dsync): %s", line);
    ::pclose(p);
  }
  std::filesystem::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
  print_dd_rate();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
