// Graph table files: build speed of a version-1 file (hot zone with codes),
// open time (footer and index zone) and hot-zone reads (one node through the
// directory, and the whole zone), over in-memory files so that the figures
// measure the format, not the disk.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "engine/sst/graph_sst/reader.h"
#include "engine/sst/graph_sst/writer.h"
#include "engine/sst/graph_sst/graph_sst_test_util.h"

using namespace quorvane;
using namespace quorvane::engine::sst::graph_sst;
using testing::StringFile;
using testing::StringSink;

namespace {

constexpr uint16_t kCodeLen = 32;
constexpr size_t kNeighbours = 16;

std::string build(uint64_t nodes) {
  auto out = std::make_shared<std::string>();
  std::mt19937_64 rng(7);
  GraphSstWriterParams params{.dim = 128, .generation = 1, .m_max0 = 32, .code_size = kCodeLen, .quantizer_kind = 2,
                              .has_codes = true};
  GraphSstWriter w(std::make_unique<StringSink>(out), params, nodes);
  std::vector<uint64_t> ids(kNeighbours);
  std::string code(kCodeLen, '\0');
  for (uint64_t id = 0; id < nodes; ++id) {
    for (auto& n : ids) n = rng() % nodes;
    for (auto& c : code) c = static_cast<char>(rng());
    if (!w.add_hot_entry(id, ids, std::string_view(code))) std::abort();
  }
  for (uint64_t id = 0; id < nodes; id += 97) w.add_tombstone(id);
  if (!std::move(w).finish()) std::abort();
  return *out;
}

void BM_BuildV1(benchmark::State& state) {
  const auto nodes = static_cast<uint64_t>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string f = build(nodes);
    bytes = f.size();
    benchmark::DoNotOptimize(f.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_BuildV1)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_OpenV1(benchmark::State& state) {
  auto bytes = std::make_shared<std::string>(build(static_cast<uint64_t>(state.range(0))));
  auto file = std::make_shared<StringFile>(*bytes);
  for (auto _ : state) {
    auto index = GraphSst::read_index_zone_v1(file, bytes->size());
    if (!index) std::abort();
    benchmark::DoNotOptimize(index->directory.data());
  }
}
BENCHMARK(BM_OpenV1)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_HotNodeRead(benchmark::State& state) {
  const uint64_t nodes = static_cast<uint64_t>(state.range(0));
  auto bytes = std::make_shared<std::string>(build(nodes));
  auto index = GraphSst::read_index_zone_v1(std::make_shared<StringFile>(*bytes), bytes->size());
  if (!index) std::abort();
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    auto e = GraphSst::read_hot_node(*index, rng() % nodes);
    if (!e || !*e) std::abort();
    benchmark::DoNotOptimize((*e)->neighbours.data());
  }
}
BENCHMARK(BM_HotNodeRead)->Arg(100000);

void BM_HotZoneScan(benchmark::State& state) {
  auto bytes = std::make_shared<std::string>(build(static_cast<uint64_t>(state.range(0))));
  auto index = GraphSst::read_index_zone_v1(std::make_shared<StringFile>(*bytes), bytes->size());
  if (!index) std::abort();
  for (auto _ : state) {
    auto entries = GraphSst::read_hot_zone(*index);
    if (!entries) std::abort();
    benchmark::DoNotOptimize(entries->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(index->footer.hot_zone.size * state.iterations()));
}
BENCHMARK(BM_HotZoneScan)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
