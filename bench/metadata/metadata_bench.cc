// Registry hot paths: key routing, snapshot encoding and decoding, and the
// JSON form of operations.
//
//   BM_ShardForKey/N       N shards of one family (contiguous ranges over
//                          8-byte big-endian keys), one lookup per iteration
//   BM_StateEncode/N       MessagePack encoding of a registry of N shards
//   BM_StateDecode/N       decoding the same bytes (range index rebuilt)
//   BM_OpJsonRoundTrip     CreateShard written and read back as JSON
#include <benchmark/benchmark.h>

#include <random>

#include "metadata/json/json_codec.h"
#include "metadata/router/metadata_router.h"
#include "metadata/state/metadata_state.h"
#include "util/log.h"

using namespace quorvane::metadata;

namespace {

state::Bytes be_key(uint64_t v) {
  state::Bytes k(8);
  for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return k;
}

state::MetadataState registry_with_shards(uint64_t n) {
  quorvane::util::set_log_filter("off");
  state::MetadataState s = state::MetadataState::initial();
  const uint64_t step = ~uint64_t{0} / n;
  for (uint64_t i = 0; i < n; ++i) {
    state::ShardInfo sh;
    sh.id = i + 1;
    sh.cf = "cf_user";
    if (i > 0) sh.start_key = be_key(i * step);
    if (i + 1 < n) sh.end_key = be_key((i + 1) * step);
    sh.replicas = {1, 2, 3};
    sh.leader_node = 1;
    s.shards[sh.id] = sh;  // (CreateShard checks overlaps against every shard: quadratic here)
  }
  s.rebuild_shard_range_index();
  return s;
}

void BM_ShardForKey(benchmark::State& st) {
  auto g = std::make_shared<state::GuardedMetadataState>();
  g->state = registry_with_shards(static_cast<uint64_t>(st.range(0)));
  router::MetadataRouter r(g);
  std::mt19937_64 rng(1);
  for (auto _ : st) {
    auto s = r.shard_for_key("cf_user", be_key(rng()));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ShardForKey)->Arg(16)->Arg(1024)->Arg(65536);

void BM_StateEncode(benchmark::State& st) {
  auto s = registry_with_shards(static_cast<uint64_t>(st.range(0)));
  size_t bytes = 0;
  for (auto _ : st) {
    auto out = s.serialize();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes * st.iterations()));
}
BENCHMARK(BM_StateEncode)->Arg(1024)->Arg(65536);

void BM_StateDecode(benchmark::State& st) {
  const auto bytes = registry_with_shards(static_cast<uint64_t>(st.range(0))).serialize();
  for (auto _ : st) {
    auto s = state::MetadataState::deserialize(bytes);
    s->rebuild_shard_range_index();
    benchmark::DoNotOptimize(s);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes.size() * st.iterations()));
}
BENCHMARK(BM_StateDecode)->Arg(1024)->Arg(65536);

void BM_OpJsonRoundTrip(benchmark::State& st) {
  state::ShardInfo sh{7, "cf_user", be_key(1), be_key(2), 1, {1, 2, 3}, {3}, state::ShardStatus::Normal, 4};
  const state::MetadataOp op = state::op::CreateShard{sh};
  for (auto _ : st) {
    auto text = json::serialize_op(op);
    auto back = json::deserialize_op(text);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_OpJsonRoundTrip);

}  // namespace

BENCHMARK_MAIN();
