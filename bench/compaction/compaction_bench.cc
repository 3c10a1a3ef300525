// Compaction throughput.
//
//   BM_Compact/<tables>/<subcompactions>   merge <tables> overlapping input
//       tables of 50k entries each (16-byte user keys, 100-byte values, every
//       key overwritten in each table) into level 1; bytes/s of input. Outputs
//       are removed after each iteration.
//   BM_Accumulator/<operands>              fold one key's operands over a Put
//       with a concatenating merge operator (no table I/O).
//
// Files live in a temporary directory removed at exit.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>
#include <unistd.h>

#include "engine/sst/file_io.h"
#include "engine/sst/table_builder.h"
#include "engine/version/compaction/executor.h"

namespace {

using namespace quorvane::engine;
using namespace quorvane::engine::version;
using namespace quorvane::engine::version::compaction;

constexpr int kEntriesPerTable = 50000;
constexpr size_t kValueSize = 100;

class Concat final : public quorvane::db::MergeOperator {
 public:
  std::optional<std::string> full_merge(std::string_view, std::optional<std::string_view> base,
                                        const std::vector<std::string>& ops) const override {
    std::string out(base.value_or(std::string_view()));
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) out += *it;
    return out;
  }
  std::optional<std::string> partial_merge(std::string_view, std::string_view newer,
                                           std::string_view older) const override {
    return std::string(older) + std::string(newer);
  }
};

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<quorvane::util::FileSystem> fs = quorvane::util::default_file_system();
  DbPaths paths;
  ColumnFamilyPtr cf;
  std::atomic<uint64_t> next_file{0};
  LevelFiles inputs;
  uint64_t input_bytes = 0;

  explicit Fixture(int tables) {
    dir = std::filesystem::temp_directory_path() / fmt::format("qv_compaction_bench_{}_{}", ::getpid(), tables);
    std::filesystem::remove_all(dir);
    paths = DbPaths::for_directory(dir.string());
    std::filesystem::create_directories(paths.sst_dir);
    cf = open_column_family(1, ColumnFamilyType::User, "bench", nullptr, nullptr);
    cf->install(Version::empty(std::nullopt, nullptr));
    const std::string value(kValueSize, 'v');
    for (int t = 0; t < tables; ++t) {
      const uint64_t number = ++next_file;
      const std::string path = table_file_path(paths, number, sst::FileType::Sst, std::nullopt);
      auto tmp = sst::atomic_write_tmp_path(*fs, path);
      sst::TableBuilder builder(number, std::move(tmp->file), 4096, 16, nullptr, sst::CompressionType::NoCompression);
      for (int i = 0; i < kEntriesPerTable; ++i) {
        const uint64_t seq = static_cast<uint64_t>(t) * kEntriesPerTable + i + 1;
        (void)builder.add(make_internal_key(fmt::format("user{:012}", i), seq, ValueType::Put), value);
      }
      auto built = builder.finish();
      (void)sst::atomic_write(*fs, std::move(built->writer), tmp->tmp_path, path);
      input_bytes += built->meta.file_size;
      inputs.push_back(std::make_shared<sst::FileMetaData>(built->meta));
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

void BM_Compact(benchmark::State& state) {
  Fixture fx(static_cast<int>(state.range(0)));
  CompactionJob job;
  job.cf = fx.cf;
  job.fs = fx.fs;
  job.paths = fx.paths;
  job.new_file_number = [&fx] { return ++fx.next_file; };
  job.kv_table_options.compression = sst::CompressionType::NoCompression;
  job.target_file_size = 2 << 20;
  job.max_subcompactions = static_cast<uint64_t>(state.range(1));
  CompactionExecutor executor(job);
  CompactionPlan plan;
  plan.upper_files.assign(fx.inputs.begin(), fx.inputs.end() - 1);
  plan.lower_files = {fx.inputs.back()};
  plan.upper_level = 0;
  plan.lower_level = 1;
  plan.output_level = 1;
  for (auto _ : state) {
    auto result = executor.run_level_compaction(plan);
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    for (const auto& f : result->new_files) {
      (void)fx.fs->remove_file(table_file_path(fx.paths, f->file_number, sst::FileType::Sst, std::nullopt));
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fx.input_bytes));
}
BENCHMARK(BM_Compact)->Args({2, 1})->Args({4, 1})->Args({4, 4})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Accumulator(benchmark::State& state) {
  Concat concat;
  MergeArena arena;
  class NullSink final : public EntrySink {
   public:
    DbResult<void> add(std::string_view, std::string_view) override { return {}; }
  } sink;
  const int operands = static_cast<int>(state.range(0));
  std::string op;
  op.append(8, '\0');
  op.append("xy");
  for (auto _ : state) {
    CompactionAccumulator acc("key", {}, std::numeric_limits<uint64_t>::max(), [] { return uint64_t{1000}; });
    for (int i = 0; i < operands; ++i) acc.push({"key", uint64_t(1000 - i), ValueType::Merge}, op, true);
    acc.push({"key", 1, ValueType::Put}, "base", true);
    benchmark::DoNotOptimize(acc.flush(arena, &concat, sink, true, true));
  }
  state.SetItemsProcessed(state.iterations() * (operands + 1));
}
BENCHMARK(BM_Accumulator)->Arg(1)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
