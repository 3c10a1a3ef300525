// Table file throughput.
//
//   BM_TableBuild/<compression>   build a table of 200k entries (16-byte user
//                                 keys, 100-byte values), bytes/s of input
//   BM_PointGetWarm/threads:N     get() of random present keys, block cache
//                                 holding the whole table
//   BM_PointGetCold/threads:N     the same with a 256 KiB block cache, so most
//                                 lookups read the block from the file
//   BM_SequentialScan             every data block in order through the
//                                 read-ahead path (2 MiB windows), bytes/s
//
// Files live in a temporary directory removed at exit.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <unistd.h>

#include "engine/format/internal_key.h"
#include "engine/sst/file_io.h"
#include "engine/sst/table_builder.h"
#include "engine/sst/table_reader.h"

namespace {

using namespace quorvane::engine;
using namespace quorvane::engine::sst;

constexpr int kEntries = 200000;
constexpr size_t kValueSize = 100;

std::string user_key(int i) { return fmt::format("user{:012}", i); }

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<quorvane::util::FileSystem> fs = quorvane::util::default_file_system();
  std::string table_path;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / fmt::format("qv_sst_bench_{}", ::getpid());
    std::filesystem::create_directories(dir);
    table_path = (dir / "000001.sst").string();
    build(table_path, CompressionType::Lz4Compression);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  uint64_t build(const std::string& path, CompressionType compression) {
    auto tmp = atomic_write_tmp_path(*fs, path);
    TableBuilder b(1, std::move(tmp->file), 16384, 16, BloomFilterPolicy::default_policy(), compression);
    std::string value(kValueSize, 'v');
    for (int i = 0; i < kEntries; ++i) {
      value[i % kValueSize] = static_cast<char>('a' + i % 26);
      (void)b.add_unchecked(make_internal_key(user_key(i), 1000 + i, ValueType::Put), value);
    }
    auto done = b.finish();
    (void)atomic_write(*fs, std::move(done->writer), tmp->tmp_path, path);
    return done->meta.file_size;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_TableBuild(benchmark::State& state) {
  auto compression = static_cast<CompressionType>(state.range(0));
  std::string path = (fixture().dir / "build.sst").string();
  for (auto _ : state) benchmark::DoNotOptimize(fixture().build(path, compression));
  state.SetBytesProcessed(state.iterations() * kEntries * (16 + 8 + kValueSize));
  state.SetLabel(std::string(compression_type_name(compression)));
}
BENCHMARK(BM_TableBuild)->Arg(0)->Arg(1)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond);

SstReaderPtr shared_reader(uint64_t cache_bytes) {
  auto cache = std::make_shared<BlockCache>(cache_bytes, 16);
  return *SstReader::open(*fixture().fs, 1, fixture().table_path, cache, BloomFilterPolicy::default_policy());
}

void point_gets(benchmark::State& state, const SstReaderPtr& reader) {
  std::mt19937 rng(static_cast<uint32_t>(state.thread_index()) + 1);
  std::uniform_int_distribution<int> pick(0, kEntries - 1);
  for (auto _ : state) {
    auto got = reader->get(user_key(pick(rng)));
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PointGetWarm(benchmark::State& state) {
  static SstReaderPtr reader = shared_reader(512 << 20);
  point_gets(state, reader);
}
BENCHMARK(BM_PointGetWarm)->Threads(1)->Threads(16)->UseRealTime();

void BM_PointGetCold(benchmark::State& state) {
  static SstReaderPtr reader = shared_reader(256 << 10);
  point_gets(state, reader);
}
BENCHMARK(BM_PointGetCold)->Threads(1)->Threads(16)->UseRealTime();

void BM_SequentialScan(benchmark::State& state) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto reader = shared_reader(4 << 20);  // a fresh cache: every block is read
    ReadaheadState ra(2 << 20);
    DataBlockIter index(reader->index_block());
    for (index.seek_to_first(); index.valid(); index.next()) {
      auto handle = *BlockHandle::decode(index.value());
      auto block = reader->read_block_readahead(handle, ra);
      DataBlockIter it(*block);
      for (it.seek_to_first(); it.valid(); it.next()) bytes += it.key().size() + it.value().size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SequentialScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
