#include "network/grpc/server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "hex.h"
#include "network/grpc/client.h"
#include "network/grpc/internal_token.h"
#include "network/grpc/settings.h"
#include "proto/common.pb.h"
#include "proto/kv.pb.h"

namespace quorvane::network::grpc {
namespace {

using quorvane::v1::EmptyResponse;
using quorvane::v1::GetRequest;
using quorvane::v1::GetResponse;
using quorvane::v1::PutRequest;
using testing::hex_bytes;

constexpr uint64_t kLimit = 64;
constexpr uint64_t kMetadataLimit = 32;

::grpc::ByteBuffer buffer_of(const std::string& bytes) {
  ::grpc::Slice slice(bytes);
  return ::grpc::ByteBuffer(&slice, 1);
}

std::string bytes_of(const ::grpc::ByteBuffer& buffer) {
  if (buffer.Length() == 0) return {};
  ::grpc::Slice slice;
  EXPECT_TRUE(buffer.DumpToSingleSlice(&slice).ok());
  return std::string(reinterpret_cast<const char*>(slice.begin()), slice.size());
}

struct Claims {
  std::string user;
};

// What the streaming helper saw: the items and the final status.
struct StreamResult {
  std::vector<std::string> items;
  ::grpc::Status status;
};

class GrpcServerTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{2};
  std::unique_ptr<GrpcServer> server;
  std::atomic<int> handler_runs{0};
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> release_stubborn{false};

  void SetUp() override {
    auto quorvane = std::make_shared<Service>("quorvane.v1.Quorvane", RouteLimits{kLimit, kLimit});
    quorvane->unary<PutRequest, EmptyResponse>("Put", [this](CallContext&, PutRequest) -> asio::awaitable<CallResult<EmptyResponse>> {
      ++handler_runs;
      co_return EmptyResponse();
    });
    // Answers with a value of `cf` bytes; cf 999 is a missing key; the
    // internal token, when sent, is echoed as the value.
    quorvane->unary<GetRequest, GetResponse>("Get", [this](CallContext& call, GetRequest request) -> asio::awaitable<CallResult<GetResponse>> {
      ++handler_runs;
      if (request.cf() == 999) co_return std::unexpected(::grpc::Status(::grpc::StatusCode::NOT_FOUND, "no such key"));
      GetResponse response;
      response.set_found(true);
      if (auto token = call.metadata_value(kInternalTokenHeader)) {
        response.set_value(std::string(*token));
      } else {
        response.set_value(std::string(request.cf(), 'v'));
      }
      co_return response;
    });
    // Where the handler runs: found = on the pool at its start, seq = 1 when
    // on the pool after a wait.
    quorvane->unary<GetRequest, GetResponse>("Where", [this](CallContext&, GetRequest) -> asio::awaitable<CallResult<GetResponse>> {
      GetResponse response;
      response.set_found(pool.get_executor().running_in_this_thread());
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
      response.set_seq(pool.get_executor().running_in_this_thread() ? 1 : 0);
      co_return response;
    });
    // A unary handler that waits 60 s unless its call is cancelled.
    quorvane->unary<GetRequest, GetResponse>("Sleep", [this](CallContext& call, GetRequest) -> asio::awaitable<CallResult<GetResponse>> {
      ++handler_runs;
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const asio::system_error&) {
        saw_cancel = call.cancelled();
      }
      co_return GetResponse();
    });
    quorvane->unary<GetRequest, GetResponse>("Throw", [this](CallContext&, GetRequest) -> asio::awaitable<CallResult<GetResponse>> {
      ++handler_runs;
      throw std::runtime_error("handler bug");
      co_return GetResponse();
    });
    // `cf` items with seq 1.., item `shard_epoch` (1-based) too large to send;
    // then an error when shard_id is 1.
    quorvane->server_stream<GetRequest, GetResponse>(
        "Stream", [this](CallContext&, GetRequest request, ResponseStream<GetResponse>& out) -> asio::awaitable<::grpc::Status> {
          ++handler_runs;
          for (uint32_t i = 1; i <= request.cf(); ++i) {
            GetResponse item;
            item.set_seq(i);
            if (i == request.shard_epoch()) item.set_value(std::string(kLimit, 'x'));
            auto sent = co_await out.write(item);
            if (!sent) co_return sent.error();
          }
          if (request.shard_id() == 1) co_return ::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, "stream broke");
          co_return ::grpc::Status::OK;
        });
    quorvane->server_stream<GetRequest, GetResponse>(
        "Wait", [this](CallContext& call, GetRequest, ResponseStream<GetResponse>&) -> asio::awaitable<::grpc::Status> {
          ++handler_runs;
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(60));
          try {
            co_await timer.async_wait(asio::use_awaitable);
          } catch (const asio::system_error&) {
            saw_cancel = call.cancelled();
          }
          co_return ::grpc::Status::OK;
        });
    // Takes no Asio cancellation and keeps waiting until released (or 30 s):
    // a subscription waiting on something that cannot be cancelled.
    quorvane->server_stream<GetRequest, GetResponse>(
        "Stubborn", [this](CallContext& call, GetRequest, ResponseStream<GetResponse>&) -> asio::awaitable<::grpc::Status> {
          ++handler_runs;
          co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
          co_await asio::this_coro::throw_if_cancelled(false);
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!release_stubborn && std::chrono::steady_clock::now() < until) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
            std::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (call.cancelled()) saw_cancel = true;
          }
          co_return ::grpc::Status::OK;
        });
    quorvane->client_stream<PutRequest, GetResponse>(
        "Sum", [this](CallContext&, RequestStream<PutRequest>& in) -> asio::awaitable<CallResult<GetResponse>> {
          ++handler_runs;
          uint64_t sum = 0;
          for (;;) {
            auto item = co_await in.read();
            if (!item) co_return std::unexpected(::grpc::Status(::grpc::StatusCode::ABORTED, "handler saw the fault"));
            if (!*item) break;
            sum += (*item)->cf();
          }
          GetResponse response;
          response.set_seq(sum);
          co_return response;
        });

    auto agent_state = std::make_shared<Service>("quorvane.v1.AgentStateService", RouteLimits{kLimit, kLimit});
    agent_state->intercept([](CallContext& call) -> asio::awaitable<CallResult<void>> {
      auto header = call.metadata_value("authorization");
      if (!header) co_return std::unexpected(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "missing Authorization header"));
      if (!header->starts_with("Bearer ")) {
        co_return std::unexpected(
            ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "Authorization header must start with 'Bearer '"));
      }
      call.extensions().insert(Claims{std::string(header->substr(7))});
      co_return CallResult<void>();
    });
    agent_state->unary<GetRequest, GetResponse>("Get", [this](CallContext& call, GetRequest) -> asio::awaitable<CallResult<GetResponse>> {
      ++handler_runs;
      GetResponse response;
      const Claims* claims = call.extensions().get<Claims>();
      response.set_value(claims != nullptr ? claims->user : "no claims");
      co_return response;
    });

    auto metadata = std::make_shared<Service>("quorvane.v1.MetadataService", RouteLimits{kMetadataLimit, kNoEncodeLimit});
    metadata->unary<PutRequest, EmptyResponse>("Report", [this](CallContext&, PutRequest) -> asio::awaitable<CallResult<EmptyResponse>> {
      ++handler_runs;
      co_return EmptyResponse();
    });

    Router router;
    router.mount(quorvane).mount(agent_state).mount(metadata);
    auto started = GrpcServer::start("127.0.0.1:0", std::move(router), pool.get_executor());
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }

  void TearDown() override {
    if (server) server->shutdown();
    release_stubborn = true;
    pool.join();
  }

  std::string target() const { return fmt::format("127.0.0.1:{}", server->port()); }

  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(pool, std::move(work), asio::use_future).get();
  }

  CallResult<std::string> call_raw(const std::string& path, const std::string& request,
                                   ClientLimits limits = {kDefaultMessageCap, kDefaultMessageCap}) {
    GrpcClient client(target(), limits);
    ::grpc::ClientContext context;
    auto answer = run(client.unary_raw(path, buffer_of(request), context));
    if (!answer) return std::unexpected(answer.error());
    return bytes_of(*answer);
  }

  // A call of any shape through gRPC's generic stub: sends `requests`, closes
  // the sending side, reads every answer.
  StreamResult call_stream(const std::string& path, const std::vector<std::string>& requests,
                           ::grpc::ClientContext* context = nullptr,
                           std::shared_ptr<::grpc::Channel> channel = nullptr) {
    if (!channel) channel = ::grpc::CreateChannel(target(), ::grpc::InsecureChannelCredentials());
    ::grpc::ClientContext own_context;
    if (context == nullptr) context = &own_context;
    ::grpc::GenericStub stub(channel);
    ::grpc::CompletionQueue queue;
    auto next = [&queue] {
      void* tag = nullptr;
      bool ok = false;
      EXPECT_TRUE(queue.Next(&tag, &ok));
      return ok;
    };
    auto call = stub.PrepareCall(context, path, &queue);
    call->StartCall(reinterpret_cast<void*>(1));
    next();
    for (const auto& request : requests) {
      call->Write(buffer_of(request), reinterpret_cast<void*>(2));
      if (!next()) break;
    }
    call->WritesDone(reinterpret_cast<void*>(3));
    next();
    StreamResult result;
    for (;;) {
      ::grpc::ByteBuffer item;
      call->Read(&item, reinterpret_cast<void*>(4));
      if (!next()) break;
      result.items.push_back(bytes_of(item));
    }
    call->Finish(&result.status, reinterpret_cast<void*>(5));
    next();
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
    return result;
  }
};

TEST_F(GrpcServerTest, PathsWithoutRouteAreUnimplementedWithoutText) {
  const char* paths[] = {"/quorvane.v1.RaftService/AppendEntries", "/quorvane.v1.Quorvane/NoSuchMethod",
                         "/quorvane.v1.Quorvane/put", "/quorvane.v1.Quorvane/Put/extra", "/nonsense"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    auto answer = call_raw(path, "");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(answer.error().error_message(), "");
  }
  EXPECT_EQ(handler_runs, 0);
}

TEST_F(GrpcServerTest, UnaryCallsAnswerTheirMessagesAndStatuses) {
  auto put = call_raw("/quorvane.v1.Quorvane/Put", hex_bytes("08 01 12 01 6b 1a 01 76"));
  ASSERT_TRUE(put.has_value()) << put.error().error_message();
  EXPECT_EQ(*put, "");  // EmptyResponse: a frame of length 0

  auto get = call_raw("/quorvane.v1.Quorvane/Get", hex_bytes("08 02"));
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(*get, hex_bytes("08 01 12 02 76 76"));

  auto missing = call_raw("/quorvane.v1.Quorvane/Get", hex_bytes("08 e7 07"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error().error_message(), "no such key");
  EXPECT_EQ(handler_runs, 3);
}

TEST_F(GrpcServerTest, UndecodableRequestNeverReachesTheHandler) {
  auto answer = call_raw("/quorvane.v1.Quorvane/Put", hex_bytes("10 01"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(answer.error().error_message(),
            "failed to decode Protobuf message: PutRequest.key: invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_EQ(handler_runs, 0);
}

TEST_F(GrpcServerTest, DecodingLimitsArePerRoute) {
  // A PutRequest whose only field is `value` (key 1a) of n bytes: 2 + n bytes.
  auto put_of_size = [](size_t size) { return "\x1a" + std::string(1, static_cast<char>(size - 2)) + std::string(size - 2, 'p'); };
  struct Case {
    const char* path;
    size_t size;
    ::grpc::StatusCode code;
    std::string text;
  };
  const Case cases[] = {
      {"/quorvane.v1.Quorvane/Put", kLimit, ::grpc::StatusCode::OK, ""},
      {"/quorvane.v1.Quorvane/Put", kLimit + 1, ::grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 65 bytes, the limit is: 64 bytes"},
      // Beyond the largest route limit + 1, gRPC itself refuses.
      {"/quorvane.v1.Quorvane/Put", kLimit + 2, ::grpc::StatusCode::RESOURCE_EXHAUSTED, ""},
      {"/quorvane.v1.MetadataService/Report", kMetadataLimit, ::grpc::StatusCode::OK, ""},
      {"/quorvane.v1.MetadataService/Report", kMetadataLimit + 1, ::grpc::StatusCode::OUT_OF_RANGE,
       "Error, decoded message length too large: found 33 bytes, the limit is: 32 bytes"},
  };
  int expected_runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.path, c.size));
    auto answer = call_raw(c.path, put_of_size(c.size));
    if (c.code == ::grpc::StatusCode::OK) {
      EXPECT_TRUE(answer.has_value());
      ++expected_runs;
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error_code(), c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(answer.error().error_message(), c.text);
    }
  }
  EXPECT_EQ(handler_runs, expected_runs);
}

TEST_F(GrpcServerTest, EncodingLimitRefusesTheAnswer) {
  // GetResponse {found, value of n bytes} is 4 + n bytes.
  auto at_limit = call_raw("/quorvane.v1.Quorvane/Get", hex_bytes("08 3c"));  // n = 60
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), kLimit);
  auto above = call_raw("/quorvane.v1.Quorvane/Get", hex_bytes("08 3d"));  // n = 61
  ASSERT_FALSE(above.has_value());
  EXPECT_EQ(above.error().error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(above.error().error_message(), "Error, encoded message length too large: found 65 bytes, the limit is: 64 bytes");
}

TEST_F(GrpcServerTest, ServerStreamsDeliverItemsBeforeTheirEnd) {
  struct Case {
    const char* name;
    std::string request;
    size_t items;
    ::grpc::StatusCode code;
    std::string text;
  };
  const Case cases[] = {
      {"three items then an error", hex_bytes("08 03 18 01"), 3, ::grpc::StatusCode::FAILED_PRECONDITION, "stream broke"},
      {"three items then the end", hex_bytes("08 03"), 3, ::grpc::StatusCode::OK, ""},
      {"no items", "", 0, ::grpc::StatusCode::OK, ""},
      {"second item too large", hex_bytes("08 03 20 02"), 1, ::grpc::StatusCode::OUT_OF_RANGE,
       "Error, encoded message length too large: found 68 bytes, the limit is: 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamResult result = call_stream("/quorvane.v1.Quorvane/Stream", {c.request});
    ASSERT_EQ(result.items.size(), c.items);
    for (size_t i = 0; i < result.items.size(); ++i) {
      EXPECT_EQ(result.items[i], std::string("\x18") + static_cast<char>(i + 1));
    }
    EXPECT_EQ(result.status.error_code(), c.code);
    EXPECT_EQ(result.status.error_message(), c.text);
  }
}

TEST_F(GrpcServerTest, ClientStreamsReadEveryItem) {
  StreamResult sum = call_stream("/quorvane.v1.Quorvane/Sum", {hex_bytes("08 01"), hex_bytes("08 02"), hex_bytes("08 04")});
  ASSERT_TRUE(sum.status.ok()) << sum.status.error_message();
  ASSERT_EQ(sum.items.size(), 1u);
  EXPECT_EQ(sum.items[0], hex_bytes("18 07"));

  StreamResult none = call_stream("/quorvane.v1.Quorvane/Sum", {});
  ASSERT_TRUE(none.status.ok());
  ASSERT_EQ(none.items.size(), 1u);
  EXPECT_EQ(none.items[0], "");

  // A faulty item ends the call with the decode status, whatever the handler answers.
  StreamResult faulty = call_stream("/quorvane.v1.Quorvane/Sum", {hex_bytes("08 01"), hex_bytes("12 05 61")});
  EXPECT_EQ(faulty.status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(faulty.status.error_message(), "failed to decode Protobuf message: PutRequest.key: buffer underflow");
  EXPECT_TRUE(faulty.items.empty());
}

TEST_F(GrpcServerTest, UnaryWithoutRequestMessage) {
  StreamResult result = call_stream("/quorvane.v1.Quorvane/Put", {});
  EXPECT_EQ(result.status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(result.status.error_message(), "Missing request message.");
  EXPECT_EQ(handler_runs, 0);
}

TEST_F(GrpcServerTest, InterceptorRunsBeforeTheHandler) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    ::grpc::StatusCode code;
    std::string text;  // the refusal, or the value the handler answers
  };
  const Case cases[] = {
      {"missing", std::nullopt, ::grpc::StatusCode::UNAUTHENTICATED, "missing Authorization header"},
      {"not bearer", "Basic abc", ::grpc::StatusCode::UNAUTHENTICATED, "Authorization header must start with 'Bearer '"},
      {"bearer", "Bearer alice", ::grpc::StatusCode::OK, "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int runs_before = handler_runs;
    GrpcClient client(target(), {kDefaultMessageCap, kDefaultMessageCap});
    ::grpc::ClientContext context;
    if (c.authorization) context.AddMetadata("authorization", *c.authorization);
    auto answer = run(client.unary<GetRequest, GetResponse>("/quorvane.v1.AgentStateService/Get", GetRequest(), context));
    if (c.code == ::grpc::StatusCode::OK) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->value(), c.text);
      EXPECT_EQ(handler_runs, runs_before + 1);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().error_code(), c.code);
      EXPECT_EQ(answer.error().error_message(), c.text);
      EXPECT_EQ(handler_runs, runs_before);
    }
  }
  // The interceptor guards its own service only.
  EXPECT_TRUE(call_raw("/quorvane.v1.Quorvane/Get", hex_bytes("08 01")).has_value());
}

TEST_F(GrpcServerTest, CancelledCallsFinishAndWakeTheirHandler) {
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  StreamResult result = call_stream("/quorvane.v1.Quorvane/Wait", {""}, &context);
  EXPECT_EQ(result.status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // The call ends at its deadline; its handler sees the cancellation on its
  // executor, which may come just after the call (and the shutdown) ended.
  server->shutdown();
  for (int i = 0; i < 2000 && !saw_cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(handler_runs, 1);
}

TEST_F(GrpcServerTest, ShutdownCancelsCallsStillRunningAfterItsGrace) {
  std::promise<::grpc::Status> ended;
  std::thread caller([&] { ended.set_value(call_stream("/quorvane.v1.Quorvane/Stubborn", {""}).status); });
  for (int i = 0; i < 2000 && handler_runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(handler_runs, 1);

  auto started = std::chrono::steady_clock::now();
  server->shutdown(std::chrono::milliseconds(100));
  auto took = std::chrono::steady_clock::now() - started;
  // The handler ignores its call, yet shutdown ends soon after the grace.
  EXPECT_LT(took, std::chrono::seconds(5));
  caller.join();
  EXPECT_NE(ended.get_future().get().error_code(), ::grpc::StatusCode::OK);
  // The handler sees the cancellation on its call.
  for (int i = 0; i < 2000 && !saw_cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(saw_cancel);
}

TEST_F(GrpcServerTest, ClientTimeoutBoundsUnaryCallsWithoutDeadline) {
  // "Wait" never answers before 60 s; the client's request time-out ends it.
  GrpcClient client(target(), ClientOptions{{kDefaultMessageCap, kDefaultMessageCap}, std::chrono::milliseconds(200), 2});
  EXPECT_EQ(client.connections(), 2u);
  ::grpc::ClientContext context;
  auto started = std::chrono::steady_clock::now();
  auto answer = run(client.unary_raw("/quorvane.v1.Quorvane/Wait", buffer_of(""), context));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // A deadline of the caller's own is kept, and both connections serve.
  for (int i = 0; i < 2; ++i) {
    ::grpc::ClientContext own;
    own.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto put = run(client.unary_raw("/quorvane.v1.Quorvane/Put", buffer_of(""), own));
    EXPECT_TRUE(put.has_value()) << put.error().error_message();
  }
}

// A handler starts on the gRPC thread that delivered its request (no hand-over
// for a handler that does not wait) and resumes on the server's executor
// once it waits.
TEST_F(GrpcServerTest, HandlersStartInPlaceAndResumeOnTheExecutor) {
  auto answer = call_raw("/quorvane.v1.Quorvane/Where", "");
  ASSERT_TRUE(answer.has_value()) << answer.error().error_message();
  GetResponse response;
  ASSERT_TRUE(response.ParseFromString(*answer));
  EXPECT_FALSE(response.found()) << "started on a pool thread";
  EXPECT_EQ(response.seq(), 1u) << "did not resume on the pool";
}

TEST_F(GrpcServerTest, CancelledUnaryCallsEndAndWakeTheirHandler) {
  GrpcClient client(target(), {kDefaultMessageCap, kDefaultMessageCap});
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  auto answer = run(client.unary_raw("/quorvane.v1.Quorvane/Sleep", buffer_of(""), context));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  for (int i = 0; i < 2000 && !saw_cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(saw_cancel) << "the handler's wait was not aborted";
  auto started = std::chrono::steady_clock::now();
  server->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(handler_runs, 1);
}

TEST_F(GrpcServerTest, HandlerExceptionBecomesInternal) {
  auto answer = call_raw("/quorvane.v1.Quorvane/Throw", "");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(answer.error().error_message(), "internal server error");
  // The server keeps serving.
  EXPECT_TRUE(call_raw("/quorvane.v1.Quorvane/Put", "").has_value());
}

TEST_F(GrpcServerTest, CompressedRequestsAreRefused) {
  auto channel = ::grpc::CreateChannel(target(), ::grpc::InsecureChannelCredentials());
  ::grpc::ClientContext context;
  context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  StreamResult result = call_stream("/quorvane.v1.Quorvane/Put", {hex_bytes("08 01")}, &context, channel);
  EXPECT_EQ(result.status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(handler_runs, 0);
}

TEST_F(GrpcServerTest, ClientHoldsItsOwnLimits) {
  // Answer of 4 + 40 bytes against a client decoding limit of 43.
  auto too_large = call_raw("/quorvane.v1.Quorvane/Get", hex_bytes("08 28"), {43, kDefaultMessageCap});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(too_large.error().error_message(),
            "Error, decoded message length too large: found 44 bytes, the limit is: 43 bytes");

  // A request above the client's encoding limit is never sent.
  GrpcClient client(target(), {kDefaultMessageCap, 3});
  ::grpc::ClientContext context;
  PutRequest put;
  put.set_key("abcd");
  auto refused = run(client.unary<PutRequest, EmptyResponse>("/quorvane.v1.Quorvane/Put", put, context));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), ::grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(refused.error().error_message(), "Error, encoded message length too large: found 6 bytes, the limit is: 3 bytes");
  EXPECT_EQ(handler_runs, 1);  // only the Get above
}

TEST_F(GrpcServerTest, ClientRefusesUndecodableAnswers) {
  // Get answers {found, value}; read as a PingResponse (string field 2... no:
  // field 1 is `message` string), the varint field 1 has the wrong wire type.
  GrpcClient client(target(), {kDefaultMessageCap, kDefaultMessageCap});
  ::grpc::ClientContext context;
  GetRequest request;
  request.set_cf(1);
  auto answer = run(client.unary<GetRequest, quorvane::v1::PingResponse>("/quorvane.v1.Quorvane/Get", request, context));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(answer.error().error_message(),
            "failed to decode Protobuf message: PingResponse.message: invalid wire type: Varint (expected LengthDelimited)");
}

TEST_F(GrpcServerTest, InternalTokenTravelsOnlyWithKeys) {
  auto mint = [](const InternalTokenKeys& keys, std::string_view principal) {
    return std::expected<std::string, std::string>(fmt::format("token-for-{}", principal));
  };
  GrpcClient client(target(), {kDefaultMessageCap, kDefaultMessageCap});
  GetRequest request;
  request.set_cf(2);
  for (bool with_keys : {true, false}) {
    SCOPED_TRACE(with_keys);
    ::grpc::ClientContext context;
    std::optional<InternalTokenKeys> keys;
    if (with_keys) keys = InternalTokenKeys{"secret", std::chrono::seconds(120)};
    ASSERT_TRUE(attach_internal_token(context, keys, "node-7", mint).has_value());
    auto answer = run(client.unary<GetRequest, GetResponse>("/quorvane.v1.Quorvane/Get", request, context));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value(), with_keys ? "token-for-node-7" : "vv");
  }
}

}  // namespace
}  // namespace quorvane::network::grpc
