// A gRPC server for the interoperability tests: serves a few key-value
// methods and test routes with small limits, prints "PORT <n>" on standard
// output, and stops when its standard input closes.
//
//   quorvane.v1.Quorvane           limits 64/64: Put -> EmptyResponse;
//                                  Get -> {found, "ab", seq 1} for key "k",
//                                  else {found, value of `cf` bytes}
//   quorvane.v1.AgentStateService  bearer check ("Bearer good"); Get
//   quorvane.test.Interop          Stream: `cf` items (seq 1..), then the
//                                  error FailedPrecondition "stream broke"
//                                  when shard_id is 1; Runs: PingResponse
//                                  "runs=<n>", the AgentStateService handler runs
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>

#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "network/grpc/server.h"
#include "proto/common.pb.h"
#include "proto/kv.pb.h"

using namespace quorvane::network::grpc;
using quorvane::v1::EmptyResponse;
using quorvane::v1::GetRequest;
using quorvane::v1::GetResponse;
using quorvane::v1::PingRequest;
using quorvane::v1::PingResponse;
using quorvane::v1::PutRequest;

namespace {
std::atomic<int> agent_state_runs{0};

Router build_router() {
  auto kv = std::make_shared<Service>("quorvane.v1.Quorvane", RouteLimits{64, 64});
  kv->unary<PutRequest, EmptyResponse>("Put", [](CallContext&, PutRequest) -> asio::awaitable<CallResult<EmptyResponse>> {
    co_return EmptyResponse();
  });
  kv->unary<GetRequest, GetResponse>("Get", [](CallContext&, GetRequest request) -> asio::awaitable<CallResult<GetResponse>> {
    GetResponse response;
    response.set_found(true);
    if (request.key() == "k") {
      response.set_value("ab");
      response.set_seq(1);
    } else {
      response.set_value(std::string(request.cf(), 'v'));
    }
    co_return response;
  });

  auto agent_state = std::make_shared<Service>("quorvane.v1.AgentStateService", RouteLimits{64, 64});
  agent_state->intercept([](CallContext& call) -> asio::awaitable<CallResult<void>> {
    auto header = call.metadata_value("authorization");
    if (!header) co_return std::unexpected(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "missing Authorization header"));
    if (*header != "Bearer good") co_return std::unexpected(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "invalid token"));
    co_return CallResult<void>();
  });
  agent_state->unary<GetRequest, GetResponse>("Get", [](CallContext&, GetRequest) -> asio::awaitable<CallResult<GetResponse>> {
    ++agent_state_runs;
    GetResponse response;
    response.set_found(true);
    co_return response;
  });

  auto interop = std::make_shared<Service>("quorvane.test.Interop", RouteLimits{64, 64});
  interop->server_stream<GetRequest, GetResponse>(
      "Stream", [](CallContext&, GetRequest request, ResponseStream<GetResponse>& out) -> asio::awaitable<::grpc::Status> {
        for (uint32_t i = 1; i <= request.cf(); ++i) {
          GetResponse item;
          item.set_seq(i);
          auto sent = co_await out.write(item);
          if (!sent) co_return sent.error();
        }
        if (request.shard_id() == 1) co_return ::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "stream broke");
        co_return ::grpc::Status::OK;
      });
  interop->unary<PingRequest, PingResponse>("Runs", [](CallContext&, PingRequest) -> asio::awaitable<CallResult<PingResponse>> {
    PingResponse response;
    response.set_message(fmt::format("runs={}", agent_state_runs.load()));
    co_return response;
  });

  Router router;
  router.mount(kv).mount(agent_state).mount(interop);
  return router;
}
}  // namespace

int main() {
  asio::thread_pool pool(2);
  auto server = GrpcServer::start("127.0.0.1:0", build_router(), pool.get_executor());
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  std::cout << "PORT " << (*server)->port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->shutdown();
  pool.join();
  return 0;
}
