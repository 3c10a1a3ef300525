// A gRPC listener serving a Router through gRPC's generic callback service.
//
// Every request path reaches our reactor, which looks the path up in the
// router: no route -> Unimplemented (12), no text, empty body. Otherwise the
// first request message is read at once; when it has come, the route's
// interceptor (if any) runs before the message is decoded, then the method's
// handler runs as a coroutine. (On a streaming route with an interceptor the
// interceptor runs first and nothing of the body is received before it has
// admitted the call; a unary method's request is taken in by gRPC with the
// call, bounded by the receive limit, and still checked before decoding.) It starts on the gRPC thread that delivered
// the message, so a handler that does not wait answers without a thread
// hand-over; once it waits, it resumes on the given Asio executor (normally
// util::Runtime::executor()). The parts of one call's handler never overlap.
// gRPC's callback threads are never blocked by a waiting handler.
// Each call finishes exactly once, also when it is cancelled; a cancelled
// call (peer, deadline, shutdown) ends at once, whatever its handler does.
//
// The listener takes the common settings (server_builder.h): stream limit,
// 2 MiB stream window, keep-alive, no SO_REUSEPORT.
//
// Wire settings: compression is identity only (gzip and deflate are refused
// by gRPC with Unimplemented); gRPC's receive limit is the largest route
// decoding limit + 1, so that each route's own limit answers with its
// OutOfRange text and memory stays bounded; sending is bounded by each route's
// encoding limit, checked by the encode path.
//
// Lifetime: shutdown() (also run by the destructor) ends the calls in flight
// after a grace period. Handlers keep their service and route alive, so one
// may end after the server is gone; the executor must run until they have.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "network/grpc/service.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace quorvane::network::grpc {

class Dispatcher;

class GrpcServer {
 public:
  // Binds `address` ("127.0.0.1:0" picks a free port) and starts serving.
  // Error: "failed to start gRPC server on {address}".
  [[nodiscard]] static std::expected<std::unique_ptr<GrpcServer>, std::string> start(
      const std::string& address, Router router, asio::any_io_executor executor);

  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // The bound port.
  int port() const { return bound_port; }

  // Stops accepting calls and lets those in flight run for `grace`; then
  // every call still open ends with Cancelled and its handler sees the
  // cancellation (CallContext::cancelled(), aborted Asio operations). Returns
  // once every call has ended; a handler that ignores the cancellation may
  // still run on, but its call is over. Blocking; idempotent.
  void shutdown(std::chrono::milliseconds grace);
  // The same with kDefaultShutdownGrace.
  void shutdown();

  static constexpr std::chrono::milliseconds kDefaultShutdownGrace{5000};

 private:
  GrpcServer() = default;

  int bound_port = 0;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<::grpc::Server> server;
};

}  // namespace quorvane::network::grpc
