// A gRPC listener serving a Router through gRPC's generic callback service.
//
// Every request path reaches our reactor, which looks the path up in the
// router: no route -> Unimplemented (12), no text, empty body. Otherwise the
// route's interceptor (if any) runs before the request body is read, then
// the method's handler runs as a coroutine on the given Asio executor
// (normally util::Runtime::executor(); each call on a strand of its own); gRPC's callback threads are never blocked.
// Each call finishes exactly once, also when it is cancelled.
//
// Wire settings: compression is identity only (gzip and deflate are refused
// by gRPC with Unimplemented); gRPC's receive limit is the largest route
// decoding limit + 1, so that each route's own limit answers with its
// OutOfRange text and memory stays bounded; sending is bounded by each route's
// encoding limit, checked by the encode path.
//
// Lifetime: shutdown() (also run by the destructor) cancels the calls in
// flight and waits until each has finished, so the executor must keep
// running until it returns.
#pragma once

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

  // Stops accepting calls, cancels those in flight and waits for them.
  // Idempotent.
  void shutdown();

 private:
  GrpcServer() = default;

  int bound_port = 0;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<::grpc::Server> server;
};

}  // namespace quorvane::network::grpc
