#include "network/grpc/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "network/grpc/async_bridge.h"
#include "network/grpc/call_executor.h"
#include "network/grpc/core_log.h"
#include "network/grpc/frame.h"
#include "network/grpc/server_builder.h"
#include "util/error.h"
#include "util/log.h"

namespace quorvane::network::grpc {

namespace {

constexpr const char* kLogTarget = "quorvane::network::grpc::server";

::grpc::Status cancelled_status() { return ::grpc::Status(::grpc::StatusCode::CANCELLED, "Cancelled"); }

// The gRPC side of one call: the reactor of a routed call, whichever shape
// gRPC gives it.
class CallPort {
 public:
  virtual ~CallPort() = default;
  // False when the call cannot read further messages (a unary call has read
  // its only one); the read then ends the request stream.
  virtual bool start_read(::grpc::ByteBuffer* into) = 0;
  virtual void start_write(const ::grpc::ByteBuffer* message) = 0;
  virtual void start_head() = 0;
  // Ends the call; `message` (may be null) is sent before the status.
  virtual void finish(const ::grpc::Status& status, ::grpc::ByteBuffer* message) = 0;
};

// The state of one routed call, shared by its reactor (until gRPC's OnDone)
// and its handler coroutine (until it completes).
//
// A unary call arrives with its request message (its method is registered
// with gRPC) and its handler starts in gRPC's method callback; a streaming
// call reads its first message at once and its handler starts from that
// read's OnReadDone. Either way the handler starts on that gRPC thread (see
// CallExecutor), so a unary call whose handler does not wait is answered
// without any thread hand-over.
//
// Invariants:
//  1. At most one gRPC operation (read, write or head) is outstanding; the
//     matching `on_*` callback is set before the operation starts and taken
//     by the reaction that completes it.
//  2. The port (the reactor) is used only under `reactor_mutex` and only before
//     `finished` is set; after Finish, gRPC may delete it at any time. An
//     operation asked for after that completes at once with false.
//  3. The parts of the handler run one at a time, each holding the call's
//     gate (the CallGate base).
class CallState final : public RawCall, public CallGate {
 public:
  CallState(const std::shared_ptr<const Router>* router, Route route, std::string method, Metadata metadata,
            std::string peer, std::chrono::system_clock::time_point deadline,
            ::grpc::ServerContextBase* server_context, asio::any_io_executor executor)
      : router(router),
        route(route),
        call_context(std::move(method), std::move(metadata), std::move(peer), deadline),
        server_context(server_context),
        executor(std::move(executor)) {}

  CallContext& context() override { return call_context; }
  uint64_t encode_limit() const override { return route.service->route_limits().encode_limit; }

  asio::awaitable<CallResult<std::optional<MovableBuffer>>> read_message() override {
    bool ok;
    if (first_read) {
      ok = *first_read;
      first_read.reset();
    } else {
      ok = co_await await_callback<bool>([this](std::function<void(bool)> done) {
        on_read = std::move(done);
        if (!start([&] { return port->start_read(&read_buffer); })) complete(on_read, false);
      });
    }
    if (!ok) {
      // A failed read is either the client's half-close or the end of a
      // cancelled call; a handler must never take the latter for a complete
      // request stream.
      if (call_context.cancelled() || server_context->IsCancelled()) {
        call_context.mark_cancelled();
        co_return std::unexpected(cancelled_status());
      }
      co_return std::optional<MovableBuffer>();
    }
    if (auto refusal = check_decoded_length(read_buffer.Length(), route.service->route_limits().decode_limit)) {
      fail(*refusal);
      read_buffer.Clear();
      co_return std::unexpected(*refusal);
    }
    co_return std::optional<MovableBuffer>(MovableBuffer(std::move(read_buffer)));
  }

  asio::awaitable<CallResult<void>> write_message(MovableBuffer message) override {
    write_buffer.Clear();
    write_buffer.Swap(&*message);
    head_sent = true;
    bool ok = co_await await_callback<bool>([this](std::function<void(bool)> done) {
      on_write = std::move(done);
      if (!start([&] { port->start_write(&write_buffer); return true; })) complete(on_write, false);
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
      if (!start([&] { port->start_head(); return true; })) complete(on_head, false);
    });
  }

  void fail(::grpc::Status status) override {
    if (!forced_status) forced_status = std::move(status);
  }

  // Ends the call once; later calls do nothing.
  void finish(CallOutcome outcome) {
    std::lock_guard lock(reactor_mutex);
    if (finished) return;
    finished = true;
    ::grpc::Status status = forced_status ? *forced_status : std::move(outcome.status);
    if (status.ok() && outcome.message) {
      write_buffer.Clear();
      write_buffer.Swap(&**outcome.message);
      port->finish(status, &write_buffer);
    } else {
      port->finish(status, nullptr);
    }
  }

  // The call is gone (peer cancel, deadline, server shutdown past its
  // grace): the handler's pending Asio operations are cancelled, and the
  // call ends now rather than when the handler notices.
  void cancel() {
    call_context.mark_cancelled();
    asio::post(call_executor(),
               [self = shared_from_this()] { self->cancel_signal.emit(asio::cancellation_type::terminal); });
    std::lock_guard lock(reactor_mutex);
    if (finished) return;
    // The handler may outlive its call from here on, and with it the
    // server: it keeps its route. (An unfinished call keeps the server up,
    // so the router is still there to be shared.)
    router_keepalive = *router;
    finished = true;
    port->finish(cancelled_status(), nullptr);
  }

  static void complete(std::function<void(bool)>& slot, bool ok) {
    auto done = std::move(slot);
    slot = nullptr;
    if (done) done(ok);
  }

  std::shared_ptr<CallState> shared_from_this() { return std::static_pointer_cast<CallState>(self.lock()); }
  CallExecutor call_executor() { return CallExecutor(executor, shared_from_this()); }

  // The server's routes. Until the call has finished the server cannot be
  // gone; a handler that runs on past a cancelled call holds them through
  // router_keepalive (no shared count is touched per call otherwise, which
  // every thread of the server would contend on).
  const std::shared_ptr<const Router>* router;
  std::shared_ptr<const Router> router_keepalive;
  Route route;
  CallContext call_context;
  // gRPC's context of the call; valid until the reactor's OnDone, which
  // cannot come while a read is outstanding.
  ::grpc::ServerContextBase* server_context;
  // The server's executor, which the handler's parts run on.
  asio::any_io_executor executor;
  asio::cancellation_signal cancel_signal;
  CallPort* port = nullptr;
  ::grpc::ByteBuffer read_buffer;
  ::grpc::ByteBuffer write_buffer;
  // The outcome of the read started with the call, until the handler takes it.
  std::optional<bool> first_read;
  std::function<void(bool)> on_read;
  std::function<void(bool)> on_write;
  std::function<void(bool)> on_head;
  std::weak_ptr<CallGate> self;
  // Links of LiveCalls, guarded by the mutex of the call's shard.
  CallState* live_prev = nullptr;
  CallState* live_next = nullptr;

 private:
  // Starts a gRPC operation unless the call has ended.
  template <class Start>
  bool start(Start&& op) {
    std::lock_guard lock(reactor_mutex);
    if (finished) return false;
    return op();
  }

  std::optional<::grpc::Status> forced_status;
  bool head_sent = false;
  std::mutex reactor_mutex;
  bool finished = false;
};

asio::awaitable<void> run_call(std::shared_ptr<CallState> state) {
  CallOutcome outcome;
  bool admitted = true;
  if (const Interceptor& interceptor = state->route.service->interceptor()) {
    CallResult<void> passed = co_await interceptor(state->context());
    if (!passed) {
      outcome = CallOutcome{passed.error(), std::nullopt};
      admitted = false;
    }
  }
  if (admitted) outcome = co_await state->route.method->run(*state);
  state->finish(std::move(outcome));
}

void spawn_handler(const std::shared_ptr<CallState>& state, const CallExecutor& executor) {
  // The completion only releases the call (or reports a failure), so it runs
  // wherever the handler ended instead of being posted.
  auto completion = asio::bind_executor(executor.immediate(), [state](std::exception_ptr failure) {
    if (!failure) return;
    CallOutcome outcome{::grpc::Status(::grpc::StatusCode::INTERNAL, "internal server error"), std::nullopt};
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
    state->finish(std::move(outcome));
  });
  asio::co_spawn(executor, run_call(state),
                 asio::bind_cancellation_slot(state->cancel_signal.slot(), std::move(completion)));
}

// The calls in flight, so that a shutdown can end those that outlive its
// grace (gRPC itself leaves callback calls running). Intrusive lists, no
// allocation per call, spread over a few locks so that gRPC's threads adding
// and removing calls at once do not queue on one.
class LiveCalls {
 public:
  void add(CallState* state) {
    Shard& shard = shard_of(state);
    std::lock_guard lock(shard.mutex);
    state->live_next = shard.head;
    state->live_prev = nullptr;
    if (shard.head != nullptr) shard.head->live_prev = state;
    shard.head = state;
  }
  void remove(CallState* state) {
    Shard& shard = shard_of(state);
    std::lock_guard lock(shard.mutex);
    if (state->live_prev != nullptr) state->live_prev->live_next = state->live_next;
    else shard.head = state->live_next;
    if (state->live_next != nullptr) state->live_next->live_prev = state->live_prev;
    state->live_prev = state->live_next = nullptr;
  }
  void cancel_all() {
    std::vector<std::shared_ptr<CallState>> live;
    for (Shard& shard : shards) {
      std::lock_guard lock(shard.mutex);
      for (CallState* state = shard.head; state != nullptr; state = state->live_next) {
        if (auto owned = state->shared_from_this()) live.push_back(std::move(owned));
      }
    }
    for (auto& state : live) state->cancel();
  }

 private:
  struct alignas(64) Shard {
    std::mutex mutex;
    CallState* head = nullptr;
  };
  static constexpr size_t kShards = 16;

  Shard& shard_of(const CallState* state) {
    return shards[(reinterpret_cast<uintptr_t>(state) >> 6) % kShards];
  }

  std::array<Shard, kShards> shards;
};

// A call that reached the generic service: streaming methods.
class CallReactor final : public ::grpc::ServerGenericBidiReactor, public CallPort {
 public:
  CallReactor(std::shared_ptr<CallState> state, LiveCalls& live)
      : state(std::move(state)), executor(this->state->call_executor()), live(live) {
    this->state->port = this;
    live.add(this->state.get());
    if (this->state->route.service->interceptor()) {
      // A route with an interceptor (the internal-token check) is checked
      // before anything of its body is received: the handler starts now and
      // reads its first message itself once admitted.
      started = true;
      CallGate::Enter entered(*this->state);
      spawn_handler(this->state, executor);
      return;
    }
    // Queued by gRPC until the reactor is bound to its call.
    StartRead(&this->state->read_buffer);
  }

  // The handler resumes here, on this gRPC thread, rather than being posted
  // to a worker (see CallExecutor).
  void OnSendInitialMetadataDone(bool ok) override {
    CallGate::Enter entered(*state);
    CallState::complete(state->on_head, ok);
  }
  void OnReadDone(bool ok) override {
    if (started) {
      CallGate::Enter entered(*state);
      CallState::complete(state->on_read, ok);
      return;
    }
    started = true;
    state->first_read = ok;
    CallGate::Enter entered(*state);
    spawn_handler(state, executor);
  }
  void OnWriteDone(bool ok) override {
    CallGate::Enter entered(*state);
    CallState::complete(state->on_write, ok);
  }
  void OnCancel() override { state->cancel(); }
  void OnDone() override {
    live.remove(state.get());
    delete this;
  }

  bool start_read(::grpc::ByteBuffer* into) override {
    StartRead(into);
    return true;
  }
  void start_write(const ::grpc::ByteBuffer* message) override { StartWrite(message); }
  void start_head() override { StartSendInitialMetadata(); }
  void finish(const ::grpc::Status& status, ::grpc::ByteBuffer* message) override {
    if (message != nullptr) StartWriteAndFinish(message, ::grpc::WriteOptions(), status);
    else Finish(status);
  }

 private:
  std::shared_ptr<CallState> state;
  CallExecutor executor;
  LiveCalls& live;
  bool started = false;
};

// A unary call: gRPC delivers it with its request message, as it does for
// a generated service, which spares the separate read of the generic path.
class UnaryCallReactor final : public ::grpc::ServerUnaryReactor, public CallPort {
 public:
  UnaryCallReactor(std::shared_ptr<CallState> state, ::grpc::ByteBuffer* response, LiveCalls& live)
      : state(std::move(state)), response(response), live(live) {
    this->state->port = this;
    live.add(this->state.get());
  }

  // Every reaction below is short and never blocks, so gRPC may run them in
  // place instead of handing them to its executor thread (a hand-over per
  // call for OnDone otherwise). Ending a cancelled call starts a gRPC
  // operation, which is left to the Asio executor.
  bool InternalInlineable() override { return true; }
  void OnSendInitialMetadataDone(bool ok) override {
    // Inline reaction: the handler resumes on the worker, never in here.
    asio::post(state->executor, [state = state, ok] { CallState::complete(state->on_head, ok); });
  }
  void OnCancel() override {
    asio::post(state->executor, [state = state] { state->cancel(); });
  }
  void OnDone() override {
    live.remove(state.get());
    delete this;
  }

  bool start_read(::grpc::ByteBuffer*) override { return false; }
  void start_write(const ::grpc::ByteBuffer*) override {
    QV_INVARIANT(false, "a unary call writes its answer with finish");
  }
  void start_head() override { StartSendInitialMetadata(); }
  void finish(const ::grpc::Status& status, ::grpc::ByteBuffer* message) override {
    if (message != nullptr) response->Swap(message);
    Finish(status);
  }

 private:
  std::shared_ptr<CallState> state;
  ::grpc::ByteBuffer* response;
  LiveCalls& live;
};

// Answers a path without a route: Unimplemented, no text, empty body.
class UnroutedReactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  UnroutedReactor() { Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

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
      : router(std::make_shared<const Router>(std::move(router))), executor(std::move(executor)) {
    for (const auto& [path, route] : this->router->routes()) {
      if (route.method->kind != MethodKind::Unary) continue;
      unary_methods.add(path, [this, path = path, route = route](::grpc::CallbackServerContext* ctx,
                                                                   const ::grpc::ByteBuffer* request,
                                                                   ::grpc::ByteBuffer* response) {
        return start_unary(ctx, path, route, request, response);
      });
    }
  }

  // The unary methods, registered with gRPC by path.
  ::grpc::Service& unary_service() { return unary_methods; }
  bool has_unary_methods() const { return unary_methods.size() > 0; }

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
    std::optional<Route> route = router->find(ctx->method());
    if (!route) return new UnroutedReactor();

    auto state = std::make_shared<CallState>(&router, *route, ctx->method(), copy_metadata(ctx->client_metadata()),
                                             ctx->peer(), ctx->deadline(), ctx, executor);
    state->self = state;
    return new CallReactor(std::move(state), live);
  }

  void cancel_all() { live.cancel_all(); }

 private:
  using UnaryEntry = std::function<::grpc::ServerUnaryReactor*(::grpc::CallbackServerContext*,
                                                               const ::grpc::ByteBuffer*, ::grpc::ByteBuffer*)>;

  class UnaryMethods final : public ::grpc::Service {
   public:
    void add(const std::string& path, UnaryEntry entry) {
      // gRPC keeps the name pointer: the strings live as long as the service.
      const std::string& name = names.emplace_back(path);
      AddMethod(new ::grpc::internal::RpcServiceMethod(name.c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC,
                                                       nullptr));
      MarkMethodRawCallback(
          static_cast<int>(names.size() - 1),
          new ::grpc::internal::CallbackUnaryHandler<::grpc::ByteBuffer, ::grpc::ByteBuffer>(std::move(entry)));
    }
    size_t size() const { return names.size(); }

   private:
    std::deque<std::string> names;
  };

  ::grpc::ServerUnaryReactor* start_unary(::grpc::CallbackServerContext* ctx, const std::string& path,
                                          const Route& route, const ::grpc::ByteBuffer* request,
                                          ::grpc::ByteBuffer* response) {
    auto state = std::make_shared<CallState>(&router, route, path, copy_metadata(ctx->client_metadata()), ctx->peer(),
                                             ctx->deadline(), ctx, executor);
    state->self = state;
    // A call without a request message comes with an empty buffer.
    state->first_read = request->Valid();
    // Taken rather than copied (a copy allocates); gRPC only releases the
    // request it handed over once the call has finished.
    if (request->Valid()) const_cast<::grpc::ByteBuffer*>(request)->Swap(&state->read_buffer);
    auto* reactor = new UnaryCallReactor(state, response, live);
    CallExecutor call_executor = state->call_executor();
    CallGate::Enter entered(*state);
    spawn_handler(state, call_executor);
    return reactor;
  }

  std::shared_ptr<const Router> router;
  asio::any_io_executor executor;
  LiveCalls live;
  UnaryMethods unary_methods;
};

std::expected<std::unique_ptr<GrpcServer>, std::string> GrpcServer::start(const std::string& address, Router router,
                                                                         asio::any_io_executor executor) {
  route_grpc_core_logs();
  const uint64_t largest = router.largest_decode_limit();
  const int receive_limit = static_cast<int>(std::min<uint64_t>(largest, INT_MAX - 1) + 1);

  std::unique_ptr<GrpcServer> result(new GrpcServer());
  result->dispatcher = std::make_unique<Dispatcher>(std::move(router), std::move(executor));

  auto builder = common_server_builder();
  builder->AddListeningPort(address, ::grpc::InsecureServerCredentials(), &result->bound_port);
  if (result->dispatcher->has_unary_methods()) builder->RegisterService(&result->dispatcher->unary_service());
  builder->RegisterCallbackGenericService(result->dispatcher.get());
  builder->SetMaxReceiveMessageSize(receive_limit);
  builder->SetMaxSendMessageSize(INT_MAX);
  builder->SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder->SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  result->server = builder->BuildAndStart();
  if (!result->server || result->bound_port == 0) {
    result->server.reset();
    return std::unexpected(fmt::format("failed to start gRPC server on {}", address));
  }
  QV_LOG_DEBUG(kLogTarget, "gRPC server listening on port {}", result->bound_port);
  return result;
}

GrpcServer::~GrpcServer() { shutdown(); }

void GrpcServer::shutdown() { shutdown(kDefaultShutdownGrace); }

void GrpcServer::shutdown(std::chrono::milliseconds grace) {
  if (!server) return;
  // Calls still running at the deadline are cancelled: each ends at once
  // with Cancelled and its handler sees the cancellation (its call is
  // cancelled and its pending Asio operations are aborted).
  std::mutex mutex;
  std::condition_variable drained;
  bool done = false;
  std::thread deadline([&] {
    std::unique_lock lock(mutex);
    if (!drained.wait_for(lock, grace, [&] { return done; })) dispatcher->cancel_all();
  });
  server->Shutdown(std::chrono::system_clock::now() + grace);
  server->Wait();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  drained.notify_all();
  deadline.join();
  server.reset();
}

}  // namespace quorvane::network::grpc
