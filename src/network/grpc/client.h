// A gRPC client of this layer: a channel with its own size limits and
// identity-only compression, calling methods by path through gRPC's generic
// stub.
//
// Requests are encoded and checked against the client's encoding limit before
// anything is sent (a refusal fails the call and nothing is sent). Responses
// are held to the decoding limit (OutOfRange (11) with the decoded-length
// text) and decoded with the same wire check as servers use (Internal (13)
// "failed to decode Protobuf message: ...").
//
// Thread safety: a GrpcClient may be shared by any number of concurrent calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include "network/grpc/async_bridge.h"
#include "network/grpc/decode.h"
#include "network/grpc/encode.h"
#include "network/grpc/frame.h"
#include "network/grpc/service.h"
#include "network/grpc/settings.h"

namespace quorvane::network::grpc {

using ClientLimits = MessageLimits;

class GrpcClient {
 public:
  // `target` is a gRPC target such as "127.0.0.1:7000"; plain-text HTTP/2.
  GrpcClient(const std::string& target, ClientLimits limits);

  const ClientLimits& limits() const { return client_limits; }

  // One unary call to `path` ("/<service>/<method>"). `context` carries the
  // caller's metadata and deadline and must not be reused for another call.
  template <class Req, class Resp>
  asio::awaitable<CallResult<Resp>> unary(const std::string& path, const Req& request, ::grpc::ClientContext& context) {
    auto encoded = encode_message(request, client_limits.encode_limit);
    if (!encoded) co_return std::unexpected(encoded.error());
    auto raw = co_await unary_raw(path, std::move(*encoded), context);
    if (!raw) co_return std::unexpected(raw.error());
    Resp response;
    if (auto decoded = decode_message(*raw, response); !decoded) co_return std::unexpected(decoded.error());
    co_return response;
  }

  // The same with the request already encoded; the answer is returned as
  // received, after the decoding-limit check.
  asio::awaitable<CallResult<::grpc::ByteBuffer>> unary_raw(const std::string& path, ::grpc::ByteBuffer request,
                                                           ::grpc::ClientContext& context);

 private:
  ClientLimits client_limits;
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::grpc::GenericStub> stub;
};

}  // namespace quorvane::network::grpc
