// The metadata plane's durability costs: every applied registry operation
// writes a whole snapshot file.
//
//   BM_SnapshotFrame/N     version-2 payload of a registry of N shards framed
//                          with header and CRC-32 (no I/O)
//   BM_SnapshotSave/N      MetadataStore::save_snapshot of that registry into
//                          a directory under the system temp dir: encode,
//                          write, fsync, rename, directory fsync, retention
//   BM_StateMachineApply/N one committed RegisterNode applied by
//                          MetadataStateMachine over N shards, with its
//                          snapshot file (what each metadata write costs)
#include <benchmark/benchmark.h>

#include <filesystem>

#include <unistd.h>

#include "metadata/json/json_codec.h"
#include "metadata/sm/metadata_state_machine.h"
#include "metadata/store/metadata_store.h"
#include "util/log.h"

using namespace quorvane::metadata;

namespace {

state::MetadataState registry_with_shards(uint64_t n) {
  quorvane::util::set_log_filter("off");
  state::MetadataState s = state::MetadataState::initial();
  for (uint64_t i = 0; i < n; ++i) {
    state::ShardInfo sh;
    sh.id = i + 1;
    sh.cf = "cf" + std::to_string(i);
    sh.replicas = {1, 2, 3};
    sh.leader_node = 1;
    s.shards[sh.id] = sh;
  }
  s.rebuild_shard_range_index();
  return s;
}

struct BenchDir {
  BenchDir() {
    path = std::filesystem::temp_directory_path() / ("qv_store_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

void BM_SnapshotFrame(benchmark::State& st) {
  auto s = registry_with_shards(static_cast<uint64_t>(st.range(0)));
  size_t bytes = 0;
  for (auto _ : st) {
    auto file = store::encode_snapshot_file(1, 1, store::kSnapshotVersion, store::serialize_state(s));
    bytes = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes * st.iterations()));
  st.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotFrame)->Arg(16)->Arg(1024)->Arg(16384);

void BM_SnapshotSave(benchmark::State& st) {
  BenchDir dir;
  auto store = *store::MetadataStore::open(dir.path.string());
  auto s = registry_with_shards(static_cast<uint64_t>(st.range(0)));
  uint64_t index = 0;
  for (auto _ : st) {
    if (!store->save_snapshot(++index, 1, s)) st.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SnapshotSave)->Arg(16)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

void BM_StateMachineApply(benchmark::State& st) {
  BenchDir dir;
  auto store = *store::MetadataStore::open(dir.path.string());
  auto shared = std::make_shared<state::GuardedMetadataState>();
  shared->state = registry_with_shards(static_cast<uint64_t>(st.range(0)));
  sm::MetadataStateMachine machine(shared, store, 0, 0, 1, sm::EventSender(sm::kEventChannelCapacity));
  const std::string op = json::serialize_op(state::MetadataOp(state::op::RegisterNode{{7, "d", "r"}}));
  uint64_t index = 0;
  for (auto _ : st) {
    auto r = machine.apply(++index, 1, op);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StateMachineApply)->Arg(16)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
