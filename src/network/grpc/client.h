// A gRPC client of this layer: one or more channels to one target with its
// own size limits, identity-only compression and an optional request
// time-out, calling methods by path through gRPC's generic stub. Every
// client of the cluster (metadata channel, Raft peers, data nodes) is one.
//
// Requests are encoded and checked against the client's encoding limit before
// anything is sent (a refusal fails the call and nothing is sent). Responses
// are held to the decoding limit (OutOfRange (11) with the decoded-length
// text) and decoded with the same wire check as servers use (Internal (13)
// "failed to decode Protobuf message: ...").
//
// Streaming calls (server-streaming and client-streaming) hold every message
// to the same limits and checks, one message at a time: a writer waits until
// gRPC has taken each item and a reader takes the next answer only when asked,
// so a slow peer slows its partner down instead of filling memory.
//
// Thread safety: a GrpcClient may be shared by any number of concurrent calls.
// A ResponseReader or RequestWriter belongs to one coroutine at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include "network/grpc/async_bridge.h"
#include "network/grpc/client_stream.h"
#include "network/grpc/decode.h"
#include "network/grpc/encode.h"
#include "network/grpc/frame.h"
#include "network/grpc/service.h"
#include "network/grpc/settings.h"
#include "util/error.h"

namespace quorvane::network::grpc {

using ClientLimits = MessageLimits;

// How a GrpcClient reaches its server.
struct ClientOptions {
  ClientOptions(ClientLimits limits, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                size_t connections = 1, bool tls = false)
      : limits(limits), timeout(timeout), connections(connections), tls(tls) {}

  ClientLimits limits;
  // The deadline put on every unary call whose context carries none (the
  // request time-out of the cluster's clients); nullopt: calls without a
  // deadline wait as long as gRPC lets them. Streams (subscriptions, log
  // shipping) live as long as their callers keep them, so they take only
  // the deadline their context carries.
  std::optional<std::chrono::milliseconds> timeout;
  // Separate connections to the one target, used in turn by successive calls
  // (each channel keeps its own connection). Opened lazily, on first use.
  size_t connections = 1;
  // Transport security (https endpoints); plain-text HTTP/2 otherwise.
  bool tls = false;
};

// The answers of a server-streaming call, taken one at a time.
//
// Destroying the reader before the end of the stream cancels the call.
template <class Resp>
class ResponseReader {
 public:
  ResponseReader(std::shared_ptr<StreamCall> call, uint64_t decode_limit)
      : call(std::move(call)), decode_limit(decode_limit) {}
  ResponseReader(ResponseReader&&) noexcept = default;
  ResponseReader& operator=(ResponseReader&&) = delete;
  ~ResponseReader() {
    if (call) call->abandon();
  }

  // The next answer; nullopt once the server ended the stream with OK. An
  // error is the call's final status: the server's, OutOfRange (11) for an
  // answer above the decoding limit or Internal (13) for one that fails the
  // decode check (the call is then cancelled). Once the stream has ended,
  // read() returns its end again.
  asio::awaitable<CallResult<std::optional<Resp>>> read() {
    if (!ended) {
      auto raw = co_await call->read();
      if (!raw) {
        ended = co_await call->finish();
      } else if (auto refusal = check_decoded_length(raw->Length(), decode_limit)) {
        co_await give_up(*refusal);
      } else {
        Resp item;
        auto decoded = decode_message(*raw, item);
        if (decoded) co_return std::optional<Resp>(std::move(item));
        co_await give_up(decoded.error());
      }
    }
    if (!ended->ok()) co_return std::unexpected(*ended);
    co_return std::optional<Resp>();
  }

 private:
  asio::awaitable<void> give_up(::grpc::Status reason) {
    call->cancel();
    co_await call->finish();
    ended = std::move(reason);
  }

  std::shared_ptr<StreamCall> call;
  uint64_t decode_limit;
  std::optional<::grpc::Status> ended;
};

// The sending side of a client-streaming call and its one answer.
//
// Destroying the writer before finish() cancels the call.
template <class Req, class Resp>
class RequestWriter {
 public:
  RequestWriter(std::shared_ptr<StreamCall> call, ClientLimits limits) : call(std::move(call)), limits(limits) {}
  RequestWriter(RequestWriter&&) noexcept = default;
  RequestWriter& operator=(RequestWriter&&) = delete;
  ~RequestWriter() {
    if (call && !finished) call->abandon();
  }

  // Encodes and sends one item, returning once gRPC has taken it. False when
  // the call can take no more: the item was above the encoding limit (it is
  // not sent and the call is cancelled) or the call has ended (the server
  // answered or failed early). finish() then tells the outcome.
  asio::awaitable<bool> write(const Req& item) {
    if (stopped) co_return false;
    auto encoded = encode_message(item, limits.encode_limit);
    if (!encoded) {
      refusal = encoded.error();
      stopped = true;
      call->cancel();
      co_return false;
    }
    if (!co_await call->write(std::move(*encoded))) stopped = true;
    co_return !stopped;
  }

  // Closes the sending side and returns the answer, checked against the
  // decoding limit and decoded; or the call's status: the server's, the
  // refusal of an item (see write()), OutOfRange (11) or Internal (13) for an
  // answer that fails the checks, Internal (13) "Missing response message."
  // when the server ended with OK but sent nothing. Call once.
  asio::awaitable<CallResult<Resp>> finish() {
    QV_INVARIANT(!finished, "finish() called twice on a client stream");
    finished = true;
    std::optional<::grpc::ByteBuffer> raw;
    if (!refusal) {
      if (!stopped) co_await call->writes_done();
      raw = co_await call->read();
    }
    ::grpc::Status status = co_await call->finish();
    if (refusal) co_return std::unexpected(*refusal);
    if (!status.ok()) co_return std::unexpected(status);
    if (!raw) co_return std::unexpected(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing response message."));
    if (auto too_large = check_decoded_length(raw->Length(), limits.decode_limit)) co_return std::unexpected(*too_large);
    Resp response;
    if (auto decoded = decode_message(*raw, response); !decoded) co_return std::unexpected(decoded.error());
    co_return response;
  }

 private:
  std::shared_ptr<StreamCall> call;
  ClientLimits limits;
  std::optional<::grpc::Status> refusal;
  bool stopped = false;
  bool finished = false;
};

class GrpcClient {
 public:
  // `target` is a gRPC target such as "127.0.0.1:7000"; plain-text HTTP/2,
  // one connection, no request time-out.
  GrpcClient(const std::string& target, ClientLimits limits);
  GrpcClient(const std::string& target, const ClientOptions& options);

  const ClientLimits& limits() const { return client_limits; }
  const std::optional<std::chrono::milliseconds>& timeout() const { return request_timeout; }
  size_t connections() const { return channels.size(); }

  // The next connection in turn (the one the next call would take).
  std::shared_ptr<::grpc::Channel> pick_channel();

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

  // A server-streaming call: sends `request` and returns the reader of the
  // answers. The call owns `context` (metadata, deadline; a fresh one when
  // null). A request above the encoding limit fails here and nothing is sent.
  template <class Req, class Resp>
  asio::awaitable<CallResult<ResponseReader<Resp>>> server_stream(const std::string& path, const Req& request,
                                                                  std::unique_ptr<::grpc::ClientContext> context = nullptr) {
    auto encoded = encode_message(request, client_limits.encode_limit);
    if (!encoded) co_return std::unexpected(encoded.error());
    std::shared_ptr<StreamCall> call = open_stream(path, std::move(context));
    ResponseReader<Resp> reader(call, client_limits.decode_limit);
    // A failed send shows as the end of the answers, with the call's status.
    co_await call->write(std::move(*encoded), /*last=*/true);
    co_return std::move(reader);
  }

  // A client-streaming call: the writer of its requests, whose finish()
  // returns the answer. The call owns `context` (a fresh one when null).
  template <class Req, class Resp>
  RequestWriter<Req, Resp> client_stream(const std::string& path,
                                         std::unique_ptr<::grpc::ClientContext> context = nullptr) {
    return RequestWriter<Req, Resp>(open_stream(path, std::move(context)), client_limits);
  }

 private:
  std::shared_ptr<StreamCall> open_stream(const std::string& path, std::unique_ptr<::grpc::ClientContext> context);
  // The stub of the next connection in turn.
  ::grpc::GenericStub& next_stub();
  // Puts the request time-out on a context without a deadline.
  void apply_timeout(::grpc::ClientContext& context) const;

  ClientLimits client_limits;
  std::optional<std::chrono::milliseconds> request_timeout;
  std::vector<std::shared_ptr<::grpc::Channel>> channels;
  std::vector<std::unique_ptr<::grpc::GenericStub>> stubs;
  std::atomic<size_t> next{0};
};

}  // namespace quorvane::network::grpc
