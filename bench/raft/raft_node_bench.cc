// One-member Raft group on a real Raft WAL (fsync on), driven by the
// production runner.
//
//   BM_Propose/proposers:P   P threads each propose a 128-byte put and wait
//                            for its apply result. Reports proposals/s and the
//                            p50/p99 latency in microseconds.
//
// The WAL directory is under QV_BENCH_DIR (default: the system temp dir).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <thread>

#include "raft/node/runner.h"

namespace {

using namespace quorvane::raft;

class CountingMachine final : public node::StateMachine {
 public:
  std::expected<std::string, std::string> apply(uint64_t, uint64_t, std::string_view data) override {
    bytes += data.size();
    return std::string();
  }
  uint64_t bytes = 0;
};

struct Shared {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread io_thread{[this] { io.run(); }};
  std::string dir;
  std::shared_ptr<wal::RaftWal> wal;
  std::unique_ptr<node::RaftNodeRunner> runner;
  std::mutex mu;
  std::vector<double> latencies_us;
};
Shared* shared = nullptr;

void BM_Propose(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared = new Shared;
    const char* root = std::getenv("QV_BENCH_DIR");
    shared->dir = ((root ? std::filesystem::path(root) : std::filesystem::temp_directory_path()) /
                   ("qv_raft_node_bench_" + std::to_string(::getpid())))
                      .string();
    std::filesystem::remove_all(shared->dir);
    shared->wal = *wal::RaftWal::open(shared->dir, {});
    node::RaftGroupConfig cfg;
    cfg.group_id = 1;
    auto n = std::make_unique<node::RaftNode>(cfg, std::make_shared<CountingMachine>(),
                                              std::make_shared<node::WalStorage>(shared->wal),
                                              std::make_shared<node::SystemEnvironment>(nullptr), std::nullopt);
    shared->runner = std::make_unique<node::RaftNodeRunner>(shared->io, std::move(n));
  }
  std::string payload(128, 'p');
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = shared->runner->propose(payload).get();
    if (!r) state.SkipWithError(r.error().c_str());
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    // Recorded inside the timed loop: every thread's samples are in before
    // the loop's end barrier releases thread 0.
    std::lock_guard lock(shared->mu);
    shared->latencies_us.push_back(us);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::vector<double> all;
    {
      std::lock_guard lock(shared->mu);
      all = shared->latencies_us;
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
      state.counters["p50_us"] = all[all.size() / 2];
      state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    shared->runner->shutdown();
    shared->runner.reset();
    shared->work.reset();
    shared->io_thread.join();
    shared->wal->shutdown();
    std::filesystem::remove_all(shared->dir);
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_Propose)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->Threads(256)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
