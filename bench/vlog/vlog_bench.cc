// Value-log throughput and latency.
//
//   BM_VlogAppend/<payload bytes>   appends of one-node vectors to a fresh log
//                                   (128 MiB segments, no sync), MB/s
//   BM_VlogRandomRead               random handle reads of 3 KiB payloads from
//                                   a 20,000-record log (two segments sealed),
//                                   with p50/p99 latency in ns as counters
//   BM_VlogGc                       one garbage-collection step over a sealed
//                                   64 MiB-ish segment of 3 KiB records, half
//                                   of them dead; MB/s of live data copied
//
// Run: build-*/bench/vlog/vlog_bench [--benchmark_filter=...]
// Files go under the system temp directory and are removed afterwards.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/shard/vlog.h"

namespace quorvane::engine::shard {
namespace {

std::string bench_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("qv_vlog_bench_" + std::to_string(::getpid()) + "_" + name);
  std::filesystem::remove_all(dir);
  return dir.string();
}

std::string payload_of(size_t bytes, uint64_t seed) {
  std::vector<float> v(bytes / 4);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(seed + i) * 0.5f;
  return vlog_floats_payload(v);
}

void BM_VlogAppend(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const std::string dir = bench_dir("append");
  auto log = *Vlog::open(dir, util::default_file_system(), 128ull << 20);
  const std::string payload = payload_of(bytes, 1);
  uint64_t id = 0;
  for (auto _ : state) {
    auto h = log->append(id, id + 1, payload);
    if (!h) state.SkipWithError("append failed");
    ++id;
  }
  state.SetBytesProcessed(static_cast<int64_t>(id * (bytes + kVlogRecordOverheadBytes)));
  log.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_VlogAppend)->Arg(512)->Arg(3072)->Arg(16384);

void BM_VlogRandomRead(benchmark::State& state) {
  constexpr size_t kBytes = 3072;
  constexpr uint64_t kRecords = 20000;
  const std::string dir = bench_dir("read");
  auto log = *Vlog::open(dir, util::default_file_system(), 24ull << 20);
  std::vector<uint32_t> crcs(kRecords);
  for (uint64_t id = 0; id < kRecords; ++id) {
    std::string p = payload_of(kBytes, id);
    crcs[id] = (*log->append(id, 1, p)).crc;
  }
  (void)log->sync();

  std::mt19937_64 rng(42);
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  for (auto _ : state) {
    uint64_t id = rng() % kRecords;
    auto start = std::chrono::steady_clock::now();
    auto got = log->read(id, 1, crcs[id]);
    auto end = std::chrono::steady_clock::now();
    if (!got) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
    latencies.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_ns"] = latencies[latencies.size() / 2];
    state.counters["p99_ns"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  log.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_VlogRandomRead);

void BM_VlogGc(benchmark::State& state) {
  constexpr size_t kBytes = 3072;
  constexpr uint64_t kRecords = 20000;  // about 60 MiB in the victim
  const VlogGcSettings gc{true, 0.3};
  uint64_t copied_bytes = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = bench_dir("gc" + std::to_string(round++));
    auto log = *Vlog::open(dir, util::default_file_system(), kRecords * (kBytes + kVlogRecordOverheadBytes));
    for (uint64_t id = 0; id < kRecords; ++id) (void)log->append(id, 1, payload_of(kBytes, id));
    (void)log->append(kRecords, 1, payload_of(kBytes, 0));  // rotates: segment 0 sealed
    for (uint64_t id = 0; id < kRecords; id += 2) log->mark_latest_dead(id);
    state.ResumeTiming();

    auto report = log->gc_segment(gc);
    if (!report || !*report) state.SkipWithError("gc did nothing");

    state.PauseTiming();
    if (report && *report) copied_bytes += (*report)->copied * (kBytes + kVlogRecordOverheadBytes);
    log.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(copied_bytes));
}
BENCHMARK(BM_VlogGc)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quorvane::engine::shard

BENCHMARK_MAIN();
