// Cost of the decode check and of the encode path of the gRPC layer.
//
//   BM_CheckBatchWrite/<n>   wire check alone of a BatchWriteRequest of n
//                            entries (16-byte keys, 100-byte values)
//   BM_DecodeBatchWrite/<n>  check + generated parse + unknown-field drop
//   BM_ParseOnlyBatchWrite/<n> the generated parse alone, for comparison
//   BM_EncodeGetResponse/<v> encode of a GetResponse with a v-byte value
#include <string>

#include <benchmark/benchmark.h>

#include "network/grpc/decode.h"
#include "network/grpc/encode.h"
#include "network/grpc/settings.h"
#include "proto/kv.pb.h"

namespace {

using namespace quorvane::network::grpc;

std::string batch_write_bytes(int entries) {
  quorvane::v1::BatchWriteRequest batch;
  for (int i = 0; i < entries; ++i) {
    auto* entry = batch.add_entries();
    entry->set_cf(1);
    entry->set_key(std::string(16, static_cast<char>('a' + i % 26)));
    entry->set_value(std::string(100, 'v'));
    entry->set_expire_at(1700000000000ULL + i);
  }
  batch.set_shard_id(7);
  return batch.SerializeAsString();
}

void BM_CheckBatchWrite(benchmark::State& state) {
  std::string bytes = batch_write_bytes(static_cast<int>(state.range(0)));
  const auto* type = quorvane::v1::BatchWriteRequest::descriptor();
  for (auto _ : state) benchmark::DoNotOptimize(check_message(*type, bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CheckBatchWrite)->Arg(1)->Arg(100)->Arg(1000);

void BM_DecodeBatchWrite(benchmark::State& state) {
  std::string bytes = batch_write_bytes(static_cast<int>(state.range(0)));
  quorvane::v1::BatchWriteRequest out;
  for (auto _ : state) benchmark::DoNotOptimize(decode_message(bytes, out));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeBatchWrite)->Arg(1)->Arg(100)->Arg(1000);

void BM_ParseOnlyBatchWrite(benchmark::State& state) {
  std::string bytes = batch_write_bytes(static_cast<int>(state.range(0)));
  quorvane::v1::BatchWriteRequest out;
  for (auto _ : state) benchmark::DoNotOptimize(out.ParseFromString(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseOnlyBatchWrite)->Arg(1)->Arg(100)->Arg(1000);

void BM_EncodeGetResponse(benchmark::State& state) {
  quorvane::v1::GetResponse response;
  response.set_found(true);
  response.set_value(std::string(static_cast<size_t>(state.range(0)), 'v'));
  response.set_seq(42);
  for (auto _ : state) benchmark::DoNotOptimize(encode_message(response, kDefaultMessageCap));
}
BENCHMARK(BM_EncodeGetResponse)->Arg(16)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
