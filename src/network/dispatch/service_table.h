// Method tables of the gRPC services and their binding on the generic server.
//
// A ServiceTable names one service ("quorvane.v1.Quorvane", ...), the message
// limits of its route and its methods in the order of the service
// definition. Each MethodRow carries the method's name, kind, message type
// names (checked against the descriptors by the tests) and two binders: one
// that mounts the handler operation of the row on a grpc::Service, and one
// that mounts a fixed Unimplemented refusal with the row's message types.
//
// build_service() turns a table, a handler and the role's options into the
// grpc::Service that a Router mounts. Before the body of a call is read, the
// service's interceptor checks the internal token (node-to-node listeners
// with a secret; the exempt methods are one list) and answers the refusals
// that a role gives without reading the request. Refusals given after the
// request decoded are bound in place of the handler operation.
//
// A handler interface (QuorvaneHandler, ...) has one virtual operation per
// method whose default answers Unimplemented "<operation> is not
// implemented", so a role overrides only what it serves and every other
// method still answers through its own route.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <google/protobuf/descriptor.h>
#include <grpcpp/support/status.h>

#include "network/grpc/internal_token.h"
#include "network/grpc/service.h"
#include "network/grpc/settings.h"

namespace quorvane::network::dispatch {

using grpc::CallContext;
using grpc::CallResult;
using grpc::MethodKind;
using grpc::RequestStream;
using grpc::ResponseStream;

// Which message limits a service's route takes.
enum class LimitsKind : uint8_t {
  Cluster,      // grpc_message_cap in both directions
  GrpcDefault,  // 4 MiB decoding, no encoding limit
};

grpc::MessageLimits limits_of(LimitsKind kind);

template <class Handler>
struct MethodRow {
  uint32_t index;
  std::string_view name;
  MethodKind kind;
  std::string_view request_type;   // full message name, "quorvane.v1.PingRequest"
  std::string_view response_type;  // full message name (the item type of a server stream)
  void (*bind)(grpc::Service& service, std::string_view method, std::shared_ptr<Handler> handler);
  void (*refuse)(grpc::Service& service, std::string_view method, std::string text);
};

template <class Handler>
struct ServiceTable {
  std::string_view service_name;
  LimitsKind limits;
  std::span<const MethodRow<Handler>> methods;

  // "/<service>/<method>"
  std::string path(const MethodRow<Handler>& row) const {
    std::string p;
    p.reserve(service_name.size() + row.name.size() + 2);
    p.append("/").append(service_name).append("/").append(row.name);
    return p;
  }
  grpc::MessageLimits message_limits() const { return limits_of(limits); }
  const MethodRow<Handler>* find(std::string_view method) const {
    for (const auto& row : methods) {
      if (row.name == method) return &row;
    }
    return nullptr;
  }
};

// Where a fixed refusal is answered.
enum class RefusalPoint : uint8_t {
  BeforeBody,   // the request is not read
  AfterDecode,  // the request must decode first; a broken one gets its decode status
};

// A method that a role never serves: Unimplemented (12) with `text`.
struct Refusal {
  std::string_view method;
  std::string_view text;
  RefusalPoint point;
};

// Verifies one x-quorvane-internal-token value under the keys.
using InternalTokenVerifier = std::function<bool(const grpc::InternalTokenKeys& keys, std::string_view token)>;

// The internal-token check of a node-to-node listener.
struct InternalTokenCheck {
  grpc::InternalTokenKeys keys;
  InternalTokenVerifier verify;
  // Methods admitted without a token.
  std::span<const std::string_view> exempt;
};

struct ServiceOptions {
  std::span<const Refusal> refusals;
  // Absent: every call is admitted (client-facing listeners, or no secret set).
  std::optional<InternalTokenCheck> token_check;
};

// The token check for `keys` (nullopt without keys, so an unset
// QUORVANE_INTERNAL_SECRET admits every call).
std::optional<InternalTokenCheck> make_token_check(const std::optional<grpc::InternalTokenKeys>& keys,
                                                   InternalTokenVerifier verify,
                                                   std::span<const std::string_view> exempt = {});

// The descriptor of a service of proto/quorvane.proto ("quorvane.v1.Quorvane"),
// nullptr for an unknown name. Links the file's descriptors in.
const google::protobuf::ServiceDescriptor* service_descriptor(std::string_view full_name);

// The method name of a request path "/<service>/<method>".
std::string_view method_of_path(std::string_view path);

// Unimplemented (12) "<operation> is not implemented": the answer of a method
// whose handler operation the role does not provide.
::grpc::Status not_implemented(std::string_view operation);
// Unauthenticated (16) "<Method>: valid x-quorvane-internal-token required".
::grpc::Status token_required(std::string_view method);

// The interceptor of a service: token check first, then the refusals given
// before the body is read. nullptr when there is nothing to check.
grpc::Interceptor make_interceptor(std::span<const Refusal> refusals, std::optional<InternalTokenCheck> token_check);

template <class Handler>
std::shared_ptr<grpc::Service> build_service(const ServiceTable<Handler>& table, std::shared_ptr<Handler> handler,
                                             ServiceOptions options = {}) {
  auto service = std::make_shared<grpc::Service>(std::string(table.service_name), table.message_limits());
  for (const auto& row : table.methods) {
    const Refusal* refusal = nullptr;
    for (const auto& r : options.refusals) {
      if (r.method == row.name) refusal = &r;
    }
    if (refusal != nullptr) {
      row.refuse(*service, row.name, std::string(refusal->text));
    } else {
      row.bind(*service, row.name, handler);
    }
  }
  if (auto interceptor = make_interceptor(options.refusals, std::move(options.token_check))) {
    service->intercept(std::move(interceptor));
  }
  return service;
}

// Binders of the three kinds, for a handler operation `Op` of `Handler`.
template <class Handler, class Req, class Resp, auto Op>
void bind_unary(grpc::Service& service, std::string_view method, std::shared_ptr<Handler> handler) {
  service.unary<Req, Resp>(std::string(method),
                           [handler = std::move(handler)](CallContext& call, Req request)
                               -> asio::awaitable<CallResult<Resp>> {
                             co_return co_await ((*handler).*Op)(call, std::move(request));
                           });
}

template <class Handler, class Req, class Resp, auto Op>
void bind_server_stream(grpc::Service& service, std::string_view method, std::shared_ptr<Handler> handler) {
  service.server_stream<Req, Resp>(
      std::string(method),
      [handler = std::move(handler)](CallContext& call, Req request,
                                     ResponseStream<Resp>& items) -> asio::awaitable<::grpc::Status> {
        co_return co_await ((*handler).*Op)(call, std::move(request), items);
      });
}

template <class Handler, class Req, class Resp, auto Op>
void bind_client_stream(grpc::Service& service, std::string_view method, std::shared_ptr<Handler> handler) {
  service.client_stream<Req, Resp>(std::string(method),
                                   [handler = std::move(handler)](CallContext& call, RequestStream<Req>& items)
                                       -> asio::awaitable<CallResult<Resp>> {
                                     co_return co_await ((*handler).*Op)(call, items);
                                   });
}

// Refusers: the request (single message kinds) decodes first, then the fixed status.
template <class Req, class Resp>
void refuse_unary(grpc::Service& service, std::string_view method, std::string text) {
  service.unary<Req, Resp>(std::string(method),
                           [text = std::move(text)](CallContext&, Req) -> asio::awaitable<CallResult<Resp>> {
                             co_return std::unexpected(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, text));
                           });
}

template <class Req, class Resp>
void refuse_server_stream(grpc::Service& service, std::string_view method, std::string text) {
  service.server_stream<Req, Resp>(
      std::string(method),
      [text = std::move(text)](CallContext&, Req, ResponseStream<Resp>&) -> asio::awaitable<::grpc::Status> {
        co_return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, text);
      });
}

template <class Req, class Resp>
void refuse_client_stream(grpc::Service& service, std::string_view method, std::string text) {
  service.client_stream<Req, Resp>(
      std::string(method),
      [text = std::move(text)](CallContext&, RequestStream<Req>&) -> asio::awaitable<CallResult<Resp>> {
        co_return std::unexpected(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, text));
      });
}

}  // namespace quorvane::network::dispatch

// Helpers for the X-macro lists of method_lists.h.
#define QV_DISPATCH_KIND_Unary Unary
#define QV_DISPATCH_KIND_ServerStream ServerStream
#define QV_DISPATCH_KIND_ClientStream ClientStream
#define QV_DISPATCH_BINDER_Unary bind_unary
#define QV_DISPATCH_BINDER_ServerStream bind_server_stream
#define QV_DISPATCH_BINDER_ClientStream bind_client_stream
#define QV_DISPATCH_REFUSER_Unary refuse_unary
#define QV_DISPATCH_REFUSER_ServerStream refuse_server_stream
#define QV_DISPATCH_REFUSER_ClientStream refuse_client_stream

// One MethodRow of `Handler` from a list entry.
#define QV_DISPATCH_ROW(Handler, index, Name, op, Req, Resp, kind)                                  \
  ::quorvane::network::dispatch::MethodRow<Handler>{                                                \
      index,                                                                                        \
      #Name,                                                                                        \
      ::quorvane::network::grpc::MethodKind::kind,                                                  \
      "quorvane.v1." #Req,                                                                          \
      "quorvane.v1." #Resp,                                                                         \
      &::quorvane::network::dispatch::QV_DISPATCH_BINDER_##kind<Handler, ::quorvane::v1::Req,       \
                                                                ::quorvane::v1::Resp, &Handler::op>, \
      &::quorvane::network::dispatch::QV_DISPATCH_REFUSER_##kind<::quorvane::v1::Req, ::quorvane::v1::Resp>},

// Handler operation declarations (with a default that answers not_implemented).
#define QV_DISPATCH_DECLARE_Unary(op, Req, Resp) \
  virtual asio::awaitable<CallResult<::quorvane::v1::Resp>> op(CallContext& call, ::quorvane::v1::Req request);
#define QV_DISPATCH_DECLARE_ServerStream(op, Req, Resp)                                           \
  virtual asio::awaitable<::grpc::Status> op(CallContext& call, ::quorvane::v1::Req request, \
                                             ResponseStream<::quorvane::v1::Resp>& items);
#define QV_DISPATCH_DECLARE_ClientStream(op, Req, Resp) \
  virtual asio::awaitable<CallResult<::quorvane::v1::Resp>> op(CallContext& call,  \
                                                                RequestStream<::quorvane::v1::Req>& items);
#define QV_DISPATCH_DECLARE(index, Name, op, Req, Resp, kind) QV_DISPATCH_DECLARE_##kind(op, Req, Resp)

#define QV_DISPATCH_DEFINE_Unary(Handler, op, Req, Resp)                                                      \
  asio::awaitable<CallResult<::quorvane::v1::Resp>> Handler::op(CallContext&, ::quorvane::v1::Req) {       \
    co_return std::unexpected(not_implemented(#op));                                                         \
  }
#define QV_DISPATCH_DEFINE_ServerStream(Handler, op, Req, Resp)                                        \
  asio::awaitable<::grpc::Status> Handler::op(CallContext&, ::quorvane::v1::Req,                  \
                                              ResponseStream<::quorvane::v1::Resp>&) {            \
    co_return not_implemented(#op);                                                                   \
  }
#define QV_DISPATCH_DEFINE_ClientStream(Handler, op, Req, Resp)                                                   \
  asio::awaitable<CallResult<::quorvane::v1::Resp>> Handler::op(CallContext&, RequestStream<::quorvane::v1::Req>&) { \
    co_return std::unexpected(not_implemented(#op));                                                             \
  }
