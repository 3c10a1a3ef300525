// Put through the Raft-backed facade against the plain local database.
//
//   BM_RaftBackedPut/threads:P  P writers put 128-byte values through
//                               RaftBackedDb on a one-member group whose Raft
//                               WAL syncs (fsync on); each put returns once
//                               applied.
//   BM_LocalSyncedPut/threads:P the same puts on DbImpl with a synced WAL
//                               (write_sync on).
//
// Reports puts/s (items_per_second) and the p50/p99 latency in microseconds.
// Directories live under QV_BENCH_DIR (default: the system temp dir).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "db/db_impl.h"
#include "raft/backed_db/raft_backed_db.h"
#include "raft/node/runner.h"
#include "raft/sm/db_sm.h"
#include "raft/wal/raft_wal.h"

namespace {

using namespace quorvane;

std::string bench_dir(const char* name) {
  const char* root = std::getenv("QV_BENCH_DIR");
  auto dir = (root ? std::filesystem::path(root) : std::filesystem::temp_directory_path()) /
             (std::string(name) + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir.string();
}

db::DbOptions options_at(const std::string& dir, bool write_sync) {
  db::DbOptions o;
  o.path = dir + "/db";
  o.write_sync = write_sync;
  o.column_families = {{1, "bench", db::ColumnFamilyType::User, nullptr}};
  return o;
}

struct Subject {
  std::string dir;
  std::shared_ptr<db::DbImpl> local;
  std::shared_ptr<db::Db> db;  // what the writers call
  // Raft only.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  std::shared_ptr<raft::wal::RaftWal> wal;
  std::shared_ptr<raft::node::RaftNodeRunner> runner;

  std::mutex mu;
  std::vector<double> latencies_us;
  std::atomic<uint64_t> next_key{0};

  void stop() {
    if (runner) {
      runner->shutdown();
      wal->shutdown();
      work.reset();
      io.stop();
      io_thread.join();
    }
    db.reset();
    if (local) (void)local->close();
    local.reset();
    std::filesystem::remove_all(dir);
  }
};
Subject* subject = nullptr;

void open_local() {
  subject = new Subject;
  subject->dir = bench_dir("qv_local_synced_put");
  subject->local = *db::DbImpl::open(options_at(subject->dir, true));
  subject->db = subject->local;
}

void open_raft() {
  subject = new Subject;
  subject->dir = bench_dir("qv_raft_backed_put");
  subject->local = *db::DbImpl::open(options_at(subject->dir, false));
  subject->wal = *raft::wal::RaftWal::open(subject->dir + "/raft", {});
  auto machine = std::make_shared<raft::sm::DbSM>(subject->local);
  auto range = std::make_shared<raft::sm::ShardRangeCell>();
  range->range.shard_id = 1;
  machine->with_range(range).with_cf_ids({1});
  raft::node::RaftGroupConfig cfg;
  cfg.group_id = 1;
  cfg.reapply_from_snapshot = true;
  auto node = std::make_unique<raft::node::RaftNode>(cfg, machine,
                                                     std::make_shared<raft::node::WalStorage>(subject->wal),
                                                     std::make_shared<raft::node::SystemEnvironment>(nullptr),
                                                     *subject->wal->load_shard(1));
  subject->work.emplace(asio::make_work_guard(subject->io));
  subject->io_thread = std::thread([] { subject->io.run(); });
  subject->runner = std::make_shared<raft::node::RaftNodeRunner>(subject->io, std::move(node));
  subject->db = std::make_shared<raft::backed_db::RaftBackedDb>(
      subject->local, std::make_shared<raft::backed_db::RunnerProposer>(subject->runner, subject->io));
}

void run_puts(benchmark::State& state, void (*open)()) {
  if (state.thread_index() == 0) open();
  const std::string value(128, 'p');
  for (auto _ : state) {
    const std::string key = "key" + std::to_string(subject->next_key.fetch_add(1));
    auto t0 = std::chrono::steady_clock::now();
    auto r = subject->db->put(1, key, value);
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    std::lock_guard lock(subject->mu);
    subject->latencies_us.push_back(us);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::vector<double> all;
    {
      std::lock_guard lock(subject->mu);
      all = subject->latencies_us;
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
      state.counters["p50_us"] = all[all.size() / 2];
      state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    subject->stop();
    delete subject;
    subject = nullptr;
  }
}

void BM_RaftBackedPut(benchmark::State& state) { run_puts(state, open_raft); }
void BM_LocalSyncedPut(benchmark::State& state) { run_puts(state, open_local); }

BENCHMARK(BM_RaftBackedPut)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->Threads(256)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LocalSyncedPut)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->Threads(256)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
