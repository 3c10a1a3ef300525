// Server-streaming and client-streaming calls of GrpcClient against GrpcServer.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network/grpc/client.h"
#include "network/grpc/server.h"
#include "proto/kv.pb.h"

namespace quorvane::network::grpc {
namespace {

using quorvane::v1::GetRequest;
using quorvane::v1::GetResponse;
using quorvane::v1::PingResponse;
using quorvane::v1::PutRequest;

constexpr uint64_t kServerLimit = 1024;
constexpr ClientLimits kClientLimits{64, 64};

// What a server-streaming call delivered: the items' seq numbers and the end.
struct Streamed {
  std::vector<uint64_t> seqs;
  ::grpc::Status status;  // OK for an orderly end
};

class ClientStreamTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{2};
  std::unique_ptr<GrpcServer> server;
  std::atomic<int> handler_runs{0};
  std::atomic<int> handlers_cancelled{0};
  std::atomic<int> items_received{0};  // by the client-streaming handler
  std::atomic<int> sums_answered{0};   // its successful answers
  std::atomic<int> handlers_ended{0};  // Endless and Sum handlers that ended

  // Waits (10 s at most) until `count` reaches `value`; false if it never did.
  static bool wait_for(const std::atomic<int>& count, int value) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count < value && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return count >= value;
  }

  void SetUp() override {
    auto service = std::make_shared<Service>("quorvane.v1.Quorvane", RouteLimits{kServerLimit, kServerLimit});
    // `cf` items with seq 1.., each with a value of `shard_epoch` bytes; then
    // FailedPrecondition when shard_id is 1.
    service->server_stream<GetRequest, GetResponse>(
        "Stream", [this](CallContext&, GetRequest request, ResponseStream<GetResponse>& out) -> asio::awaitable<::grpc::Status> {
          ++handler_runs;
          for (uint32_t i = 1; i <= request.cf(); ++i) {
            GetResponse item;
            item.set_found(true);
            item.set_seq(i);
            item.set_value(std::string(request.shard_epoch(), 'v'));
            if (auto sent = co_await out.write(item); !sent) co_return sent.error();
          }
          if (request.shard_id() == 1) co_return ::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "stream broke");
          co_return ::grpc::Status::OK;
        });
    // Items until the call is gone (a failed write, or the cancellation of
    // the handler's coroutine).
    service->server_stream<GetRequest, GetResponse>(
        "Endless", [this](CallContext&, GetRequest, ResponseStream<GetResponse>& out) -> asio::awaitable<::grpc::Status> {
          ++handler_runs;
          struct Ended {
            std::atomic<int>& count;
            ~Ended() { ++count; }
          } ended{handlers_ended};
          for (uint64_t i = 1;; ++i) {
            GetResponse item;
            item.set_seq(i);
            if (auto sent = co_await out.write(item); !sent) co_return sent.error();
          }
        });
    service->server_stream<GetRequest, GetResponse>(
        "Wait", [this](CallContext& call, GetRequest, ResponseStream<GetResponse>&) -> asio::awaitable<::grpc::Status> {
          ++handler_runs;
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
          try {
            co_await timer.async_wait(asio::use_awaitable);
          } catch (const asio::system_error&) {
            if (call.cancelled()) ++handlers_cancelled;
          }
          co_return ::grpc::Status::OK;
        });
    // Sums the items' cf into seq. An item with cf 999 ends the call with
    // Aborted at once, cf 998 answers at once with the sum so far. The answer
    // is found and carries the value of the last item that had one.
    service->client_stream<PutRequest, GetResponse>(
        "Sum", [this](CallContext&, RequestStream<PutRequest>& in) -> asio::awaitable<CallResult<GetResponse>> {
          ++handler_runs;
          struct Ended {
            std::atomic<int>& count;
            ~Ended() { ++count; }
          } ended{handlers_ended};
          GetResponse answer;
          answer.set_found(true);
          for (;;) {
            auto item = co_await in.read();
            if (!item) co_return std::unexpected(item.error());
            if (!*item) break;
            ++items_received;
            if ((*item)->cf() == 999) co_return std::unexpected(::grpc::Status(::grpc::StatusCode::ABORTED, "stop"));
            if ((*item)->cf() == 998) break;
            answer.set_seq(answer.seq() + (*item)->cf());
            if (!(*item)->value().empty()) answer.set_value((*item)->value());
          }
          ++sums_answered;
          co_return answer;
        });

    auto guarded = std::make_shared<Service>("quorvane.v1.AgentStateService", RouteLimits{kServerLimit, kServerLimit});
    guarded->intercept([](CallContext& call) -> asio::awaitable<CallResult<void>> {
      if (call.metadata_value("authorization") != "Bearer good") {
        co_return std::unexpected(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "invalid token"));
      }
      co_return CallResult<void>();
    });
    guarded->server_stream<GetRequest, GetResponse>(
        "WatchPrefix", [this](CallContext&, GetRequest, ResponseStream<GetResponse>& out) -> asio::awaitable<::grpc::Status> {
          ++handler_runs;
          GetResponse item;
          item.set_seq(42);
          if (auto sent = co_await out.write(item); !sent) co_return sent.error();
          co_return ::grpc::Status::OK;
        });

    Router router;
    router.mount(service).mount(guarded);
    auto started = GrpcServer::start("127.0.0.1:0", std::move(router), pool.get_executor());
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }

  void TearDown() override {
    if (server) server->shutdown();
    pool.join();
  }

  GrpcClient client(ClientLimits limits = kClientLimits) {
    return GrpcClient(fmt::format("127.0.0.1:{}", server->port()), limits);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(pool, std::move(work), asio::use_future).get();
  }

  // Reads a server stream to its end (or its first error).
  template <class Resp = GetResponse>
  Streamed stream(const std::string& path, const GetRequest& request,
                  std::unique_ptr<::grpc::ClientContext> context = nullptr) {
    GrpcClient caller = client();
    return run([&]() -> asio::awaitable<Streamed> {
      Streamed result;
      auto reader = co_await caller.server_stream<GetRequest, Resp>(path, request, std::move(context));
      if (!reader) co_return Streamed{{}, reader.error()};
      for (;;) {
        auto item = co_await reader->read();
        if (!item) {
          result.status = item.error();
          break;
        }
        if (!*item) break;
        if constexpr (std::is_same_v<Resp, GetResponse>) result.seqs.push_back((*item)->seq());
        else result.seqs.push_back(0);
      }
      // The end repeats once reached.
      auto again = co_await reader->read();
      EXPECT_EQ(again.has_value(), result.status.ok());
      if (again) {
        EXPECT_FALSE(again->has_value());
      }
      co_return result;
    }());
  }

  // Sends `items` (stopping at the first refused write) and finishes.
  CallResult<GetResponse> sum(const std::vector<PutRequest>& items, ClientLimits limits = kClientLimits,
                              size_t* accepted = nullptr, const std::string& path = "/quorvane.v1.Quorvane/Sum") {
    GrpcClient caller = client(limits);
    return run([&]() -> asio::awaitable<CallResult<GetResponse>> {
      auto writer = caller.client_stream<PutRequest, GetResponse>(path);
      size_t sent = 0;
      for (const auto& item : items) {
        if (!co_await writer.write(item)) break;
        ++sent;
      }
      if (accepted != nullptr) *accepted = sent;
      co_return co_await writer.finish();
    }());
  }
};

GetRequest stream_request(uint32_t items, uint64_t value_size = 0, bool fail = false) {
  GetRequest request;
  request.set_cf(items);
  request.set_shard_epoch(value_size);
  request.set_shard_id(fail ? 1 : 0);
  return request;
}

PutRequest put(uint32_t cf, std::string key = "", size_t value_size = 0) {
  PutRequest item;
  item.set_cf(cf);
  item.set_key(std::move(key));
  item.set_value(std::string(value_size, 'p'));
  return item;
}

TEST_F(ClientStreamTest, ServerStreamsDeliverEveryItemThenTheirEnd) {
  struct Case {
    const char* name;
    GetRequest request;
    std::vector<uint64_t> seqs;
    ::grpc::StatusCode code;
    std::string text;
  };
  // A GetResponse {found, value of n bytes, seq < 128} is 6 + n bytes; the
  // client's decoding limit is 64.
  const Case cases[] = {
      {"three items", stream_request(3), {1, 2, 3}, ::grpc::StatusCode::OK, ""},
      {"no items", stream_request(0), {}, ::grpc::StatusCode::OK, ""},
      {"three items then an error", stream_request(3, 0, true), {1, 2, 3}, ::grpc::StatusCode::FAILED_PRECONDITION,
       "stream broke"},
      {"items at the decoding limit", stream_request(2, 58), {1, 2}, ::grpc::StatusCode::OK, ""},
      {"items above the decoding limit", stream_request(2, 59), {}, ::grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 65 bytes, the limit is: 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streamed result = stream("/quorvane.v1.Quorvane/Stream", c.request);
    EXPECT_EQ(result.seqs, c.seqs);
    EXPECT_EQ(result.status.error_code(), c.code);
    EXPECT_EQ(result.status.error_message(), c.text);
  }
}

TEST_F(ClientStreamTest, ServerStreamRefusals) {
  // Unknown path: the end of the answers carries Unimplemented.
  Streamed unknown = stream("/quorvane.v1.Quorvane/NoSuchStream", stream_request(1));
  EXPECT_TRUE(unknown.seqs.empty());
  EXPECT_EQ(unknown.status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);

  // An answer that fails the decode check as the reader's type.
  Streamed undecodable = stream<PingResponse>("/quorvane.v1.Quorvane/Stream", stream_request(1));
  EXPECT_TRUE(undecodable.seqs.empty());
  EXPECT_EQ(undecodable.status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(undecodable.status.error_message(),
            "failed to decode Protobuf message: PingResponse.message: invalid wire type: Varint (expected LengthDelimited)");

  // A request above the client's encoding limit is never sent.
  GetRequest large;
  large.set_key(std::string(70, 'k'));
  Streamed too_large = stream("/quorvane.v1.Quorvane/Stream", large);
  EXPECT_EQ(too_large.status.error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(too_large.status.error_message(),
            "Error, encoded message length too large: found 72 bytes, the limit is: 64 bytes");
  EXPECT_EQ(handler_runs, 1);  // only the undecodable answer's stream
}

TEST_F(ClientStreamTest, ServerStreamCarriesTheCallersContext) {
  struct Case {
    const char* name;
    const char* authorization;
    std::vector<uint64_t> seqs;
    ::grpc::StatusCode code;
  };
  const Case cases[] = {
      {"admitted", "Bearer good", {42}, ::grpc::StatusCode::OK},
      {"refused", "Bearer bad", {}, ::grpc::StatusCode::UNAUTHENTICATED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = std::make_unique<::grpc::ClientContext>();
    context->AddMetadata("authorization", c.authorization);
    Streamed result = stream("/quorvane.v1.AgentStateService/WatchPrefix", GetRequest(), std::move(context));
    EXPECT_EQ(result.seqs, c.seqs);
    EXPECT_EQ(result.status.error_code(), c.code);
  }

  auto context = std::make_unique<::grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  Streamed late = stream("/quorvane.v1.Quorvane/Wait", GetRequest(), std::move(context));
  EXPECT_EQ(late.status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  server->shutdown();  // waits for the handler
  EXPECT_EQ(handlers_cancelled, 1);
}

TEST_F(ClientStreamTest, DroppingAReaderCancelsTheServersStream) {
  GrpcClient caller = client();
  std::vector<uint64_t> seqs = run([&]() -> asio::awaitable<std::vector<uint64_t>> {
    std::vector<uint64_t> seen;
    auto reader = co_await caller.server_stream<GetRequest, GetResponse>("/quorvane.v1.Quorvane/Endless", GetRequest());
    EXPECT_TRUE(reader.has_value());
    for (int i = 0; i < 3; ++i) {
      auto item = co_await reader->read();
      EXPECT_TRUE(item.has_value() && item->has_value());
      if (item && *item) seen.push_back((*item)->seq());
    }
    co_return seen;  // the reader goes here, before the stream's end
  }());
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3}));
  // The handler ends without the server shutting down.
  EXPECT_TRUE(wait_for(handlers_ended, 1));
  EXPECT_EQ(handler_runs, 1);
}

TEST_F(ClientStreamTest, ClientStreamsSendEveryItemAndReadTheAnswer) {
  struct Case {
    const char* name;
    std::vector<PutRequest> items;
    ClientLimits limits;
    uint64_t sum;                   // when the call succeeds
    ::grpc::StatusCode code;
    std::string text;
  };
  const Case cases[] = {
      {"three items", {put(1), put(2), put(4)}, kClientLimits, 7, ::grpc::StatusCode::OK, ""},
      {"no items", {}, kClientLimits, 0, ::grpc::StatusCode::OK, ""},
      {"server answers early", {put(1), put(998), put(4)}, kClientLimits, 1, ::grpc::StatusCode::OK, ""},
      {"server fails early", {put(1), put(999), put(4)}, kClientLimits, 0, ::grpc::StatusCode::ABORTED, "stop"},
      // GetResponse {found, value of n bytes, seq 1} is 6 + n bytes.
      {"answer at the decoding limit", {put(1, "", 58)}, kClientLimits, 1, ::grpc::StatusCode::OK, ""},
      {"answer above the decoding limit", {put(1, "", 59)}, kClientLimits, 0, ::grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 65 bytes, the limit is: 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = sum(c.items, c.limits);
    if (c.code == ::grpc::StatusCode::OK) {
      ASSERT_TRUE(answer.has_value()) << answer.error().error_message();
      EXPECT_EQ(answer->seq(), c.sum);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().error_code(), c.code);
      EXPECT_EQ(answer.error().error_message(), c.text);
    }
  }
}

TEST_F(ClientStreamTest, ClientStreamRefusals) {
  // An item above the encoding limit is not sent; the call is cancelled.
  // PutRequest {cf 1, value of 70 bytes} is 2 + 2 + 70 bytes.
  size_t accepted = 0;
  auto refused = sum({put(1), put(1, "", 70), put(2)}, kClientLimits, &accepted);
  EXPECT_EQ(accepted, 1u);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(refused.error().error_message(), "Error, encoded message length too large: found 74 bytes, the limit is: 64 bytes");

  auto unknown = sum({put(1)}, kClientLimits, nullptr, "/quorvane.v1.Quorvane/NoSuchMethod");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().error_code(), ::grpc::StatusCode::UNIMPLEMENTED);

  // The answer read as the wrong type fails the decode check.
  GrpcClient caller = client();
  auto mistyped = run([&]() -> asio::awaitable<CallResult<PingResponse>> {
    auto writer = caller.client_stream<PutRequest, PingResponse>("/quorvane.v1.Quorvane/Sum");
    EXPECT_TRUE(co_await writer.write(put(5)));
    co_return co_await writer.finish();
  }());
  ASSERT_FALSE(mistyped.has_value());
  EXPECT_EQ(mistyped.error().error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(mistyped.error().error_message(),
            "failed to decode Protobuf message: PingResponse.message: invalid wire type: Varint (expected LengthDelimited)");
}

TEST_F(ClientStreamTest, DroppingAWriterCancelsTheCall) {
  GrpcClient caller = client();
  {
    using Writer = RequestWriter<PutRequest, GetResponse>;
    auto writer = run([&]() -> asio::awaitable<std::optional<Writer>> {
      Writer writer = caller.client_stream<PutRequest, GetResponse>("/quorvane.v1.Quorvane/Sum");
      EXPECT_TRUE(co_await writer.write(put(1)));
      co_return std::optional<Writer>(std::move(writer));
    }());
    // The handler has the item and waits for the next one.
    ASSERT_TRUE(wait_for(items_received, 1));
  }  // the writer goes here, unfinished
  // The handler ends without the server shutting down.
  EXPECT_TRUE(wait_for(handlers_ended, 1));
  EXPECT_EQ(handler_runs, 1);
  // The handler saw a cancelled call, never the end of a complete request
  // stream, so it did not answer.
  EXPECT_EQ(sums_answered, 0);
}

}  // namespace
}  // namespace quorvane::network::grpc
