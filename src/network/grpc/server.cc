#include "network/grpc/server.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "network/grpc/async_bridge.h"
#include "network/grpc/core_log.h"
#include "network/grpc/frame.h"
#include "util/log.h"

namespace quorvane::network::grpc {

namespace {

constexpr const char* kLogTarget = "quorvane::network::grpc::server";

::grpc::Status cancelled_status() { return ::grpc::Status(::grpc::StatusCode::CANCELLED, "Cancelled"); }

// The state of one routed call, shared by its reactor (until gRPC's OnDone)
// and its coroutine (until it completes).
//
// Invariants:
//  1. At most one gRPC operation (read, write or head) is outstanding; the
//     matching `on_*` callback is set before the operation starts and taken
//     by the reaction that completes it.
//  2. `reactor` is used only before `finished` is set; after Finish, gRPC may
//     delete it at any time.
class CallState final : public RawCall, public std::enable_shared_from_this<CallState> {
 public:
  CallState(Route route, std::unique_ptr<CallContext> context, ::grpc::GenericCallbackServerContext* server_context,
            asio::strand<asio::any_io_executor> strand)
      : route(route), call_context(std::move(context)), server_context(server_context), strand(std::move(strand)) {}

  CallContext& context() override { return *call_context; }
  uint64_t encode_limit() const override { return route.service->route_limits().encode_limit; }

  asio::awaitable<CallResult<std::optional<::grpc::ByteBuffer>>> read_message() override {
    bool ok = co_await await_callback<bool>([this](std::function<void(bool)> done) {
      on_read = std::move(done);
      reactor->StartRead(&read_buffer);
    });
    if (!ok) {
      // A failed read is either the client's half-close or the end of a
      // cancelled call; a handler must never take the latter for a complete
      // request stream.
      if (call_context->cancelled() || server_context->IsCancelled()) {
        call_context->mark_cancelled();
        co_return std::unexpected(cancelled_status());
      }
      co_return std::optional<::grpc::ByteBuffer>();
    }
    if (auto refusal = check_decoded_length(read_buffer.Length(), route.service->route_limits().decode_limit)) {
      fail(*refusal);
      read_buffer.Clear();
      co_return std::unexpected(*refusal);
    }
    ::grpc::ByteBuffer message;
    message.Swap(&read_buffer);
    co_return std::optional<::grpc::ByteBuffer>(std::move(message));
  }

  asio::awaitable<CallResult<void>> write_message(::grpc::ByteBuffer message) override {
    write_buffer = std::move(message);
    head_sent = true;
    bool ok = co_await await_callback<bool>([this](std::function<void(bool)> done) {
      on_write = std::move(done);
      reactor->StartWrite(&write_buffer);
    });
    write_buffer.Clear();
    if (!ok) co_return std::unexpected(cancelled_status());
    co_return CallResult<void>();
  }

  asio::awaitable<void> send_head() override {
    if (head_sent) co_return;
    head_sent = true;
    co_await await_callback<bool>([this](std::function<void(bool)> done) {
      on_head = std::move(done);
      reactor->StartSendInitialMetadata();
    });
  }

  void fail(::grpc::Status status) override {
    if (!forced_status) forced_status = std::move(status);
  }

  // Ends the call once; later calls do nothing.
  void finish(CallOutcome outcome) {
    if (finished.exchange(true)) return;
    ::grpc::Status status = forced_status ? *forced_status : std::move(outcome.status);
    if (status.ok() && outcome.message) {
      write_buffer = std::move(*outcome.message);
      reactor->StartWriteAndFinish(&write_buffer, ::grpc::WriteOptions(), status);
    } else {
      reactor->Finish(status);
    }
  }

  void on_cancel() {
    call_context->mark_cancelled();
    asio::post(strand, [self = shared_from_this()] { self->cancel_signal.emit(asio::cancellation_type::terminal); });
  }

  static void complete(std::function<void(bool)>& slot, bool ok) {
    auto done = std::move(slot);
    slot = nullptr;
    if (done) done(ok);
  }

  Route route;
  std::unique_ptr<CallContext> call_context;
  // gRPC's context of the call; valid until the reactor's OnDone, which
  // cannot come while a read is outstanding.
  ::grpc::GenericCallbackServerContext* server_context;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel_signal;
  ::grpc::ServerGenericBidiReactor* reactor = nullptr;
  ::grpc::ByteBuffer read_buffer;
  ::grpc::ByteBuffer write_buffer;
  std::function<void(bool)> on_read;
  std::function<void(bool)> on_write;
  std::function<void(bool)> on_head;

 private:
  std::optional<::grpc::Status> forced_status;
  bool head_sent = false;
  std::atomic<bool> finished{false};
};

class CallReactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  explicit CallReactor(std::shared_ptr<CallState> state) : state(std::move(state)) { this->state->reactor = this; }

  void OnSendInitialMetadataDone(bool ok) override { CallState::complete(state->on_head, ok); }
  void OnReadDone(bool ok) override { CallState::complete(state->on_read, ok); }
  void OnWriteDone(bool ok) override { CallState::complete(state->on_write, ok); }
  void OnCancel() override { state->on_cancel(); }
  void OnDone() override { delete this; }

 private:
  std::shared_ptr<CallState> state;
};

// Answers a path without a route: Unimplemented, no text, empty body.
class UnroutedReactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  UnroutedReactor() { Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

asio::awaitable<CallOutcome> run_call(std::shared_ptr<CallState> state) {
  if (const Interceptor& interceptor = state->route.service->interceptor()) {
    CallResult<void> admitted = co_await interceptor(state->context());
    if (!admitted) co_return CallOutcome{admitted.error(), std::nullopt};
  }
  co_return co_await state->route.method->run(*state);
}

Metadata copy_metadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& source) {
  Metadata metadata;
  for (const auto& [key, value] : source) {
    metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return metadata;
}

}  // namespace

class Dispatcher final : public ::grpc::CallbackGenericService {
 public:
  Dispatcher(Router router, asio::any_io_executor executor)
      : router(std::move(router)), executor(std::move(executor)) {}

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
    std::optional<Route> route = router.find(ctx->method());
    if (!route) return new UnroutedReactor();

    auto context = std::make_unique<CallContext>(ctx->method(), copy_metadata(ctx->client_metadata()), ctx->peer(),
                                                 ctx->deadline());
    auto state = std::make_shared<CallState>(*route, std::move(context), ctx, asio::make_strand(executor));
    auto* reactor = new CallReactor(state);
    // Operations started before gRPC binds the reactor are queued by gRPC.
    asio::co_spawn(state->strand, run_call(state),
                   asio::bind_cancellation_slot(
                       state->cancel_signal.slot(), [state](std::exception_ptr failure, CallOutcome outcome) {
                         if (failure) {
                           outcome = CallOutcome{::grpc::Status(::grpc::StatusCode::INTERNAL, "internal server error"),
                                                 std::nullopt};
                           try {
                             std::rethrow_exception(failure);
                           } catch (const asio::system_error& e) {
                             if (e.code() == asio::error::operation_aborted) outcome.status = cancelled_status();
                             else QV_LOG_ERROR(kLogTarget, "handler of {} failed: {}", state->context().method(), e.what());
                           } catch (const std::exception& e) {
                             QV_LOG_ERROR(kLogTarget, "handler of {} failed: {}", state->context().method(), e.what());
                           } catch (...) {
                             QV_LOG_ERROR(kLogTarget, "handler of {} failed", state->context().method());
                           }
                         }
                         state->finish(std::move(outcome));
                       }));
    return reactor;
  }

 private:
  Router router;
  asio::any_io_executor executor;
};

std::expected<std::unique_ptr<GrpcServer>, std::string> GrpcServer::start(const std::string& address, Router router,
                                                                         asio::any_io_executor executor) {
  route_grpc_core_logs();
  const uint64_t largest = router.largest_decode_limit();
  const int receive_limit = static_cast<int>(std::min<uint64_t>(largest, INT_MAX - 1) + 1);

  std::unique_ptr<GrpcServer> result(new GrpcServer());
  result->dispatcher = std::make_unique<Dispatcher>(std::move(router), std::move(executor));

  ::grpc::ServerBuilder builder;
  builder.AddListeningPort(address, ::grpc::InsecureServerCredentials(), &result->bound_port);
  builder.RegisterCallbackGenericService(result->dispatcher.get());
  builder.SetMaxReceiveMessageSize(receive_limit);
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  result->server = builder.BuildAndStart();
  if (!result->server || result->bound_port == 0) {
    result->server.reset();
    return std::unexpected(fmt::format("failed to start gRPC server on {}", address));
  }
  QV_LOG_DEBUG(kLogTarget, "gRPC server listening on port {}", result->bound_port);
  return result;
}

GrpcServer::~GrpcServer() { shutdown(); }

void GrpcServer::shutdown() {
  if (!server) return;
  server->Shutdown();
  server->Wait();
  server.reset();
}

}  // namespace quorvane::network::grpc
