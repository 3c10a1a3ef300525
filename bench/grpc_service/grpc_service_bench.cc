// Hybrid-search helpers on sizes a handler meets: BM25 over a few posting
// lists, fusion of two ranked lists, and the sparse merge operator folding
// many one-entry posting operands.
#include <random>

#include <benchmark/benchmark.h>

#include "network/grpc_service/fusion.h"
#include "network/grpc_service/sparse_merge.h"
#include "network/grpc_service/sparse_rows.h"

namespace qs = quorvane::network::grpc_service;

static void BM_ScoreBm25(benchmark::State& state) {
  const int docs = static_cast<int>(state.range(0));
  std::mt19937_64 rng(1);
  std::unordered_map<std::string, float> query;
  std::unordered_map<std::string, std::vector<qs::Posting>> postings;
  std::unordered_map<uint64_t, uint32_t> lengths;
  for (int t = 0; t < 5; ++t) {
    const std::string term = "t" + std::to_string(t);
    query[term] = 1;
    for (int d = 0; d < docs; ++d) postings[term].push_back({rng() % (docs * 4), 1.0f + (rng() % 5)});
  }
  for (int d = 0; d < docs * 4; ++d) lengths[d] = 10 + rng() % 90;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qs::score_sparse_bm25(query, postings, lengths, docs * 4, 50.0f, 1.2f, 0.75f, 100));
  }
  state.SetItemsProcessed(state.iterations() * 5 * docs);
}
BENCHMARK(BM_ScoreBm25)->Arg(1000)->Arg(10000);

static void BM_FuseReciprocalRank(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  qs::RankedList dense, sparse;
  for (size_t i = 0; i < n; ++i) {
    dense.push_back({i, static_cast<float>(i)});
    sparse.push_back({i * 3, static_cast<float>(n - i)});
  }
  const auto params = qs::fusion_params(std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(qs::fuse_hybrid_results(dense, sparse, params, 100));
  state.SetItemsProcessed(state.iterations() * 2 * n);
}
BENCHMARK(BM_FuseReciprocalRank)->Arg(100)->Arg(1000);

static void BM_PostingFullMerge(benchmark::State& state) {
  const int operands = static_cast<int>(state.range(0));
  std::vector<qs::Posting> base;
  for (int d = 0; d < 1000; ++d) base.push_back({static_cast<uint64_t>(d), 1.0f});
  const std::string base_bytes = qs::encode_postings(base);
  std::vector<std::string> ops;
  for (int i = 0; i < operands; ++i) ops.push_back(qs::encode_postings({{static_cast<uint64_t>(900 + i), 2.0f}}));
  qs::SparseIndexMergeOperator op;
  for (auto _ : state) benchmark::DoNotOptimize(op.full_merge("sx:pl:idx:t", base_bytes, ops));
  state.SetItemsProcessed(state.iterations() * (1000 + operands));
}
BENCHMARK(BM_PostingFullMerge)->Arg(10)->Arg(200);

BENCHMARK_MAIN();
