// Streams over loopback between GrpcServer and GrpcClient: items per second of
// a server stream read by ResponseReader and of a client stream written by
// RequestWriter, each item awaited before the next (one gRPC write per item).
//
//   BM_ServerStream/<n>  one call streaming n items of 100-byte values
//   BM_ClientStream/<n>  one call sending n PutRequests of 100-byte values
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "network/grpc/client.h"
#include "network/grpc/server.h"
#include "proto/kv.pb.h"

namespace {

using namespace quorvane::network::grpc;
using quorvane::v1::GetRequest;
using quorvane::v1::GetResponse;
using quorvane::v1::PutRequest;

struct Loopback {
  asio::thread_pool pool{4};
  std::unique_ptr<GrpcServer> server;
  std::unique_ptr<GrpcClient> client;

  Loopback() {
    auto service = std::make_shared<Service>("quorvane.v1.Quorvane", cluster_message_limits());
    service->server_stream<GetRequest, GetResponse>(
        "Stream", [](CallContext&, GetRequest request, ResponseStream<GetResponse>& out) -> asio::awaitable<::grpc::Status> {
          GetResponse item;
          item.set_found(true);
          item.set_value(std::string(100, 'v'));
          for (uint32_t i = 1; i <= request.cf(); ++i) {
            item.set_seq(i);
            if (auto sent = co_await out.write(item); !sent) co_return sent.error();
          }
          co_return ::grpc::Status::OK;
        });
    service->client_stream<PutRequest, GetResponse>(
        "Sum", [](CallContext&, RequestStream<PutRequest>& in) -> asio::awaitable<CallResult<GetResponse>> {
          GetResponse answer;
          for (;;) {
            auto item = co_await in.read();
            if (!item) co_return std::unexpected(item.error());
            if (!*item) break;
            answer.set_seq(answer.seq() + 1);
          }
          co_return answer;
        });
    Router router;
    router.mount(service);
    server = std::move(*GrpcServer::start("127.0.0.1:0", std::move(router), pool.get_executor()));
    client = std::make_unique<GrpcClient>(fmt::format("127.0.0.1:{}", server->port()), cluster_message_limits());
  }
  ~Loopback() {
    server->shutdown();
    pool.join();
  }
};

void BM_ServerStream(benchmark::State& state) {
  Loopback loop;
  GetRequest request;
  request.set_cf(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto received = asio::co_spawn(loop.pool, [&]() -> asio::awaitable<int64_t> {
      int64_t count = 0;
      auto reader = co_await loop.client->server_stream<GetRequest, GetResponse>("/quorvane.v1.Quorvane/Stream", request);
      if (!reader) co_return -1;
      for (;;) {
        auto item = co_await reader->read();
        if (!item || !*item) break;
        ++count;
      }
      co_return count;
    }, asio::use_future).get();
    if (received != state.range(0)) state.SkipWithError("stream ended early");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ServerStream)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClientStream(benchmark::State& state) {
  Loopback loop;
  PutRequest item;
  item.set_key("key");
  item.set_value(std::string(100, 'v'));
  for (auto _ : state) {
    auto answer = asio::co_spawn(loop.pool, [&]() -> asio::awaitable<CallResult<GetResponse>> {
      auto writer = loop.client->client_stream<PutRequest, GetResponse>("/quorvane.v1.Quorvane/Sum");
      for (int64_t i = 0; i < state.range(0); ++i) {
        if (!co_await writer.write(item)) break;
      }
      co_return co_await writer.finish();
    }, asio::use_future).get();
    if (!answer || static_cast<int64_t>(answer->seq()) != state.range(0)) state.SkipWithError("stream refused");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ClientStream)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
