// Distance kernels (L2, inner product, cosine; 128 and 768 dimensions) in
// vectors per second: one query against a block of 1024 stored vectors, as a
// graph or partition scan does. With FAISS installed the same loop runs
// over FAISS's kernels (fvec_L2sqr, fvec_inner_product, and for cosine the
// inner product with a stored-vector norm, the query norm computed once).
// Quantizer encode speed: sq8, pq (default geometry) and rabitq on 128 and
// 768 dimensions, beside FAISS's 8-bit scalar and 8-bit product quantizers.
//
//   build/bench/vector/vector_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/vector/distance.h"
#include "engine/vector/quantizer.h"

#ifdef QV_HAVE_FAISS
#include <faiss/impl/ScalarQuantizer.h>
#include <faiss/impl/ProductQuantizer.h>
#include <faiss/utils/distances.h>
#endif

namespace {

using quorvane::engine::vector::DistanceMetric;
using quorvane::engine::vector::FloatView;

constexpr size_t kBlock = 1024;

struct Data {
  size_t dim;
  std::vector<float> base;  // kBlock x dim
  std::vector<float> query;
  explicit Data(size_t dim) : dim(dim), base(kBlock * dim), query(dim) {
    std::mt19937 rng(static_cast<uint32_t>(dim));
    std::normal_distribution<float> g(0, 1);
    for (auto& x : base) x = g(rng);
    for (auto& x : query) x = g(rng);
  }
  const float* row(size_t i) const { return base.data() + i * dim; }
};

const Data& data(size_t dim) {
  static const Data d128(128), d768(768);
  return dim == 128 ? d128 : d768;
}

template <class F>
void scan(benchmark::State& state, F&& distance) {
  const Data& d = data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    float acc = 0;
    for (size_t i = 0; i < kBlock; ++i) acc += distance(d, i);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_Ours_L2(benchmark::State& state) {
  scan(state, [](const Data& d, size_t i) {
    return quorvane::engine::vector::metric_distance(DistanceMetric::L2, d.query, FloatView(d.row(i), d.dim));
  });
}
void BM_Ours_InnerProduct(benchmark::State& state) {
  scan(state, [](const Data& d, size_t i) {
    return quorvane::engine::vector::metric_distance(DistanceMetric::InnerProduct, d.query,
                                                     FloatView(d.row(i), d.dim));
  });
}
void BM_Ours_Cosine(benchmark::State& state) {
  scan(state, [](const Data& d, size_t i) {
    return quorvane::engine::vector::metric_distance(DistanceMetric::Cosine, d.query, FloatView(d.row(i), d.dim));
  });
}
BENCHMARK(BM_Ours_L2)->Arg(128)->Arg(768);
BENCHMARK(BM_Ours_InnerProduct)->Arg(128)->Arg(768);
BENCHMARK(BM_Ours_Cosine)->Arg(128)->Arg(768);

#ifdef QV_HAVE_FAISS
void BM_Faiss_L2(benchmark::State& state) {
  scan(state, [](const Data& d, size_t i) { return faiss::fvec_L2sqr(d.query.data(), d.row(i), d.dim); });
}
void BM_Faiss_InnerProduct(benchmark::State& state) {
  scan(state, [](const Data& d, size_t i) { return -faiss::fvec_inner_product(d.query.data(), d.row(i), d.dim); });
}
void BM_Faiss_Cosine(benchmark::State& state) {
  const Data& d = data(static_cast<size_t>(state.range(0)));
  const float nq = faiss::fvec_norm_L2sqr(d.query.data(), d.dim);
  scan(state, [nq](const Data& d, size_t i) {
    const float ip = faiss::fvec_inner_product(d.query.data(), d.row(i), d.dim);
    const float nx = faiss::fvec_norm_L2sqr(d.row(i), d.dim);
    return 1.0f - ip / std::sqrt(nq * nx);
  });
}
BENCHMARK(BM_Faiss_L2)->Arg(128)->Arg(768);
BENCHMARK(BM_Faiss_InnerProduct)->Arg(128)->Arg(768);
BENCHMARK(BM_Faiss_Cosine)->Arg(128)->Arg(768);
#endif

// ---- quantizer encoding ----

quorvane::engine::vector::Quantizer trained(uint8_t kind, const Data& d) {
  std::vector<FloatView> sample;
  for (size_t i = 0; i < kBlock; ++i) sample.emplace_back(d.row(i), d.dim);
  return *quorvane::engine::vector::Quantizer::create(kind, d.dim, DistanceMetric::L2, sample, 1);
}

void encode_bench(benchmark::State& state, uint8_t kind) {
  const Data& d = data(static_cast<size_t>(state.range(0)));
  const auto q = trained(kind, d);
  for (auto _ : state) {
    size_t bytes = 0;
    for (size_t i = 0; i < kBlock; ++i) bytes += q.encode(FloatView(d.row(i), d.dim)).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_Ours_EncodeSq8(benchmark::State& state) { encode_bench(state, 1); }
void BM_Ours_EncodePq(benchmark::State& state) { encode_bench(state, 2); }
void BM_Ours_EncodeRabitq(benchmark::State& state) { encode_bench(state, 3); }
BENCHMARK(BM_Ours_EncodeSq8)->Arg(128)->Arg(768);
BENCHMARK(BM_Ours_EncodePq)->Arg(128)->Arg(768);
BENCHMARK(BM_Ours_EncodeRabitq)->Arg(128)->Arg(768);

#ifdef QV_HAVE_FAISS
// One vector per call, as an index encodes on insert.
void BM_Faiss_EncodeSq8(benchmark::State& state) {
  const Data& d = data(static_cast<size_t>(state.range(0)));
  faiss::ScalarQuantizer sq(d.dim, faiss::ScalarQuantizer::QT_8bit);
  sq.train(kBlock, d.base.data());
  std::vector<uint8_t> code(sq.code_size);
  for (auto _ : state) {
    for (size_t i = 0; i < kBlock; ++i) sq.compute_codes(d.row(i), code.data(), 1);
    benchmark::DoNotOptimize(code.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
void BM_Faiss_EncodePq(benchmark::State& state) {
  const Data& d = data(static_cast<size_t>(state.range(0)));
  // The same geometry as ours: sub-vectors of 8 (128) or 12 (768) floats.
  const size_t m = d.dim == 128 ? 16 : 64;
  faiss::ProductQuantizer pq(d.dim, m, 8);
  pq.cp.niter = 10;
  pq.cp.min_points_per_centroid = 1;
  pq.verbose = false;
  pq.train(kBlock, d.base.data());
  std::vector<uint8_t> code(pq.code_size);
  for (auto _ : state) {
    for (size_t i = 0; i < kBlock; ++i) pq.compute_code(d.row(i), code.data());
    benchmark::DoNotOptimize(code.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_Faiss_EncodeSq8)->Arg(128)->Arg(768);
BENCHMARK(BM_Faiss_EncodePq)->Arg(128)->Arg(768);
#endif

}  // namespace

BENCHMARK_MAIN();
