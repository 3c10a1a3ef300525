// Write-path building blocks: CRC-32C, log framing, write-batch forms,
// skiplist and memtable inserts and lookups.
//
//   engine_write_bench --benchmark_filter=Crc32c
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/batch/write_batch.h"
#include "engine/mem/memtable.h"
#include "engine/mem/memtable_set.h"
#include "engine/wal/log_reader.h"
#include "engine/wal/log_writer.h"
#include "util/crc32c.h"

namespace {

using namespace quorvane;

void BM_Crc32cHardware(benchmark::State& state) {
  if (!util::crc32c::has_hardware()) {
    state.SkipWithError("no CRC-32C instruction");
    return;
  }
  std::string data(state.range(0), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(util::crc32c::extend_hardware(0, data.data(), data.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cHardware)->RangeMultiplier(8)->Range(64, 1 << 20);

void BM_Crc32cTable(benchmark::State& state) {
  std::string data(state.range(0), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(util::crc32c::extend_table(0, data.data(), data.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cTable)->RangeMultiplier(8)->Range(64, 1 << 20);

// A writable file that keeps nothing, so the framing cost is measured alone.
class NullFile final : public util::WritableFile {
 public:
  util::IoStatus append(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  util::IoStatus flush() override { return {}; }
  util::IoStatus sync() override { return {}; }
  util::IoStatus close() override { return {}; }
  uint64_t size() const override { return bytes; }
  uint64_t bytes = 0;
};

void BM_LogWrite(benchmark::State& state) {
  engine::wal::LogWriter writer(std::make_unique<NullFile>());
  std::string record(state.range(0), 'r');
  for (auto _ : state) {
    if (!writer.add_record(record)) state.SkipWithError("append failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LogWrite)->Arg(100)->Arg(4096);

class StringFile final : public util::SequentialFile {
 public:
  explicit StringFile(const std::string* data) : data(data) {}
  util::IoResult<std::string_view> read(size_t n, char* scratch) override {
    n = std::min(n, data->size() - pos);
    std::memcpy(scratch, data->data() + pos, n);
    pos += n;
    return std::string_view(scratch, n);
  }
  util::IoStatus skip(uint64_t n) override {
    pos += n;
    return {};
  }
  const std::string* data;
  size_t pos = 0;
};

void BM_LogRead(benchmark::State& state) {
  engine::wal::LogBufferWriter writer;
  std::string record(state.range(0), 'r');
  const int records = int((8 << 20) / state.range(0));
  for (int i = 0; i < records; ++i) writer.add_record(record);
  const std::string file = writer.buffer();
  int64_t read = 0;
  for (auto _ : state) {
    engine::wal::LogReader reader(std::make_unique<StringFile>(&file));
    while (true) {
      auto r = reader.read_record();
      if (!r || !*r) break;
      ++read;
    }
  }
  state.SetItemsProcessed(read);
  state.SetBytesProcessed(read * state.range(0));
}
BENCHMARK(BM_LogRead)->Arg(100)->Arg(4096);

engine::batch::WriteBatch sample_batch(int entries, size_t value_size) {
  auto b = engine::batch::WriteBatch::with_capacity(entries);
  std::string value(value_size, 'v');
  for (int i = 0; i < entries; ++i) b.put(1, fmt::format("key{:08}", i), value);
  return b;
}

void BM_BatchEncode(benchmark::State& state) {
  auto b = sample_batch(int(state.range(0)), 100);
  for (auto _ : state) benchmark::DoNotOptimize(b.encode());
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BatchEncode)->Arg(1)->Arg(100);

void BM_BatchDecode(benchmark::State& state) {
  const std::string bytes = sample_batch(int(state.range(0)), 100).encode();
  for (auto _ : state) benchmark::DoNotOptimize(engine::batch::WriteBatch::decode(bytes));
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BatchDecode)->Arg(1)->Arg(100);

void BM_BatchValidate(benchmark::State& state) {
  auto b = sample_batch(int(state.range(0)), 100);
  for (auto _ : state) benchmark::DoNotOptimize(b.validate_for_apply());
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BatchValidate)->Arg(1)->Arg(100);

// Skiplist inserts shared by all benchmark threads. Arg: 0 sequential keys,
// 1 random keys.
std::unique_ptr<engine::mem::MemTable> shared_table;
std::atomic<uint64_t> next_seq{0};

void BM_MemTableInsert(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared_table = std::make_unique<engine::mem::MemTable>(1, 0);
    next_seq = 0;
  }
  const bool random = state.range(0) == 1;
  std::mt19937_64 rng(state.thread_index() + 1);
  std::string value(100, 'v');
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t seq = next_seq.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t k = random ? rng() : (uint64_t(state.thread_index()) << 40) | i++;
    char key[16];
    for (int b = 0; b < 8; ++b) key[b] = char(k >> (56 - 8 * b));
    shared_table->skiplist().insert_prefixed(seq, std::string_view(key, 8), std::nullopt, value, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemTableInsert)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

void BM_MemTableGet(benchmark::State& state) {
  static std::unique_ptr<engine::mem::MemTable> table;
  constexpr int kKeys = 1 << 20;
  if (state.thread_index() == 0) {
    table = std::make_unique<engine::mem::MemTable>(1, 0);
    for (int i = 0; i < kKeys; ++i) table->insert(i + 1, fmt::format("key{:08}", i), "value", 0);
  }
  std::mt19937 rng(state.thread_index() + 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->get_raw(kKeys, fmt::format("key{:08}", rng() % kKeys)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemTableGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_MemTableSetApplyBatch(benchmark::State& state) {
  std::vector<engine::ColumnFamilyId> ids = {1};
  engine::mem::MemTableSet set(0, ids, 1);
  auto b = sample_batch(int(state.range(0)), 100);
  uint64_t seq = 1;
  for (auto _ : state) {
    if (!set.apply_batch(seq, b)) state.SkipWithError("apply failed");
    seq += b.count;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemTableSetApplyBatch)->Arg(1)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
