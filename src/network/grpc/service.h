// Route tables of the gRPC servers.
//
// A Service is one mounted gRPC service ("quorvane.v1.Quorvane", ...): its
// method table, the decoding and encoding limits of its route, and an
// optional interceptor. A Router maps request paths "/<service>/<method>" to
// them; every path without a route is answered with Unimplemented (12), no
// text and an empty body.
//
// Handlers are C++20 coroutines on the server's Asio executor. Three shapes:
//   unary:          (CallContext&, Req)                     -> CallResult<Resp>
//   server stream:  (CallContext&, Req, ResponseStream<Resp>&) -> ::grpc::Status
//   client stream:  (CallContext&, RequestStream<Req>&)     -> CallResult<Resp>
// Requests reach a handler only after they passed the route's size limit and
// the decode check; responses are checked against the encoding limit. A
// refusal from either ends the call with its status whatever the handler
// returns afterwards, so each call finishes exactly once.
//
// Routes are built before the server starts and never change afterwards;
// lookups are then safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "network/grpc/call.h"
#include "network/grpc/decode.h"
#include "network/grpc/encode.h"
#include "network/grpc/movable_buffer.h"
#include "network/grpc/settings.h"

namespace quorvane::network::grpc {

template <class T>
using CallResult = std::expected<T, ::grpc::Status>;

// The server's side of one call, as the typed adapters below use it. One
// operation at a time: the adapters never overlap a read with a write.
class RawCall {
 public:
  virtual ~RawCall() = default;
  virtual CallContext& context() = 0;
  virtual uint64_t encode_limit() const = 0;
  // The next request message, nullopt at the end of the request stream.
  // Errors: OutOfRange (11) above the route's decoding limit, Cancelled when
  // the call is gone. A returned error also becomes the call's final status.
  virtual asio::awaitable<CallResult<std::optional<MovableBuffer>>> read_message() = 0;
  // Sends one stream item; Cancelled when the call is gone.
  virtual asio::awaitable<CallResult<void>> write_message(MovableBuffer message) = 0;
  // Sends the response head (HTTP 200, content-type) now.
  virtual asio::awaitable<void> send_head() = 0;
  // Makes `status` the call's final status, whatever the handler returns.
  virtual void fail(::grpc::Status status) = 0;
};

// How a call ends: a status and, for a successful unary call, its message.
struct CallOutcome {
  ::grpc::Status status;
  std::optional<MovableBuffer> message;
};

template <class Resp>
class ResponseStream {
 public:
  explicit ResponseStream(RawCall& call) : call(call) {}
  // Encodes and sends one item, returning once gRPC has taken it (so a slow
  // reader slows the handler down). Each item leaves as its own write: gRPC
  // allows one write at a time per call, and a write marked for buffering
  // completes only once a later unbuffered write flushes it, so small items
  // cannot be gathered into larger chunks without giving up this wait. An error ends the stream: an item above
  // the encoding limit (OutOfRange (11), no frame sent) or a call that is gone
  // (Cancelled); the handler should stop and return.
  asio::awaitable<CallResult<void>> write(const Resp& item) {
    auto bytes = encode_message(item, call.encode_limit());
    if (!bytes) {
      call.fail(bytes.error());
      co_return std::unexpected(bytes.error());
    }
    co_return co_await call.write_message(MovableBuffer(std::move(*bytes)));
  }

 private:
  RawCall& call;
};

template <class Req>
class RequestStream {
 public:
  explicit RequestStream(RawCall& call) : call(call) {}
  // The next decoded item, nullopt once the client closed its side. An error
  // (size limit, decode fault, call gone) ends the call with that status.
  asio::awaitable<CallResult<std::optional<Req>>> read() {
    auto raw = co_await call.read_message();
    if (!raw) co_return std::unexpected(raw.error());
    if (!*raw) co_return std::optional<Req>();
    Req item;
    if (auto decoded = decode_message(***raw, item); !decoded) {
      call.fail(decoded.error());
      co_return std::unexpected(decoded.error());
    }
    co_return std::optional<Req>(std::move(item));
  }

 private:
  RawCall& call;
};

template <class Req, class Resp>
using UnaryHandler = std::function<asio::awaitable<CallResult<Resp>>(CallContext&, Req)>;
template <class Req, class Resp>
using ServerStreamHandler = std::function<asio::awaitable<::grpc::Status>(CallContext&, Req, ResponseStream<Resp>&)>;
template <class Req, class Resp>
using ClientStreamHandler = std::function<asio::awaitable<CallResult<Resp>>(CallContext&, RequestStream<Req>&)>;

// Runs before the request body is read; an error ends the call with that
// status and the handler never runs. May place values in the extensions.
using Interceptor = std::function<asio::awaitable<CallResult<void>>(CallContext&)>;

enum class MethodKind { Unary, ServerStream, ClientStream };

struct Method {
  std::string name;
  MethodKind kind;
  std::function<asio::awaitable<CallOutcome>(RawCall&)> run;
};

// The decoding limit bounds each received message, the encoding limit each sent one.
using RouteLimits = MessageLimits;

namespace detail {
// The single request of a unary or server-streaming call.
template <class Req>
asio::awaitable<CallResult<Req>> read_single_request(RawCall& call) {
  auto raw = co_await call.read_message();
  if (!raw) co_return std::unexpected(raw.error());
  if (!*raw) co_return std::unexpected(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing request message."));
  Req request;
  if (auto decoded = decode_message(***raw, request); !decoded) co_return std::unexpected(decoded.error());
  co_return request;
}

template <class Resp>
asio::awaitable<CallOutcome> finish_with(RawCall& call, CallResult<Resp> result) {
  if (!result) co_return CallOutcome{result.error(), std::nullopt};
  auto bytes = encode_message(*result, call.encode_limit());
  if (!bytes) {
    // The head goes out before the refusal, as it would before a frame.
    co_await call.send_head();
    co_return CallOutcome{bytes.error(), std::nullopt};
  }
  co_return CallOutcome{::grpc::Status::OK, MovableBuffer(std::move(*bytes))};
}
}  // namespace detail

class Service {
 public:
  Service(std::string full_name, RouteLimits limits) : full_name(std::move(full_name)), limits(limits) {}

  const std::string& name() const { return full_name; }
  const RouteLimits& route_limits() const { return limits; }
  const Interceptor& interceptor() const { return call_interceptor; }

  Service& intercept(Interceptor interceptor) {
    call_interceptor = std::move(interceptor);
    return *this;
  }

  template <class Req, class Resp>
  Service& unary(std::string method, UnaryHandler<Req, Resp> handler) {
    return add(std::move(method), MethodKind::Unary,
               [handler = std::move(handler)](RawCall& call) -> asio::awaitable<CallOutcome> {
                 auto request = co_await detail::read_single_request<Req>(call);
                 if (!request) co_return CallOutcome{request.error(), std::nullopt};
                 CallResult<Resp> result = co_await handler(call.context(), std::move(*request));
                 co_return co_await detail::finish_with<Resp>(call, std::move(result));
               });
  }

  template <class Req, class Resp>
  Service& server_stream(std::string method, ServerStreamHandler<Req, Resp> handler) {
    return add(std::move(method), MethodKind::ServerStream,
               [handler = std::move(handler)](RawCall& call) -> asio::awaitable<CallOutcome> {
                 auto request = co_await detail::read_single_request<Req>(call);
                 if (!request) co_return CallOutcome{request.error(), std::nullopt};
                 co_await call.send_head();
                 ResponseStream<Resp> stream(call);
                 ::grpc::Status status = co_await handler(call.context(), std::move(*request), stream);
                 co_return CallOutcome{std::move(status), std::nullopt};
               });
  }

  template <class Req, class Resp>
  Service& client_stream(std::string method, ClientStreamHandler<Req, Resp> handler) {
    return add(std::move(method), MethodKind::ClientStream,
               [handler = std::move(handler)](RawCall& call) -> asio::awaitable<CallOutcome> {
                 RequestStream<Req> stream(call);
                 CallResult<Resp> result = co_await handler(call.context(), stream);
                 co_return co_await detail::finish_with<Resp>(call, std::move(result));
               });
  }

  // Every method, in name order.
  std::vector<const Method*> method_list() const {
    std::vector<const Method*> list;
    for (const auto& [name, method] : methods) list.push_back(&method);
    return list;
  }

  // nullptr when the service has no such method.
  const Method* find(std::string_view method) const {
    auto it = methods.find(method);
    return it == methods.end() ? nullptr : &it->second;
  }

 private:
  std::string full_name;
  RouteLimits limits;
  Interceptor call_interceptor;
  std::map<std::string, Method, std::less<>> methods;

  Service& add(std::string method, MethodKind kind, std::function<asio::awaitable<CallOutcome>(RawCall&)> run);
};

struct Route {
  const Service* service;
  const Method* method;
};

class Router {
 public:
  // Mounts a service under "/<service name>/*rest". Mounting a name twice is
  // a broken invariant.
  Router& mount(std::shared_ptr<const Service> service);

  // The route of a request path; nullopt for every path that no mounted
  // service and method serves.
  std::optional<Route> find(std::string_view path) const;

  // The largest decoding limit among the mounted services (0 when empty).
  uint64_t largest_decode_limit() const;

  // Every route with its request path "/<service>/<method>".
  std::vector<std::pair<std::string, Route>> routes() const;

 private:
  std::map<std::string, std::shared_ptr<const Service>, std::less<>> services;
};

}  // namespace quorvane::network::grpc
