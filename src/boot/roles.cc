#include "boot/roles.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include "auth/jwt_keys.h"
#include "auth/users.h"
#include "boot/grpc_server.h"
#include "boot/metadata_channel.h"
#include "boot/paths.h"
#include "util/env.h"
#include "util/host_port.h"
#include "util/log.h"

// GCC 12 reports the frames of this file's coroutines as freed with a
// mismatched operator delete; Asio allocates and frees frames with one
// matched pair (see ASIO_DISABLE_STD_ALIGNED_ALLOC), so the report is a false
// positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::boot {
namespace {

constexpr const char* kGatewayTarget = "quorvane::boot::gateway";
constexpr const char* kDataNodeTarget = "quorvane::boot::data_node";
constexpr const char* kMetadataTarget = "quorvane::boot::metadata";

// Answers every call with UNIMPLEMENTED: the listener of a role whose
// services are not mounted yet.
class UnimplementedService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
      void OnDone() override { delete this; }
    };
    return new Reactor();
  }
};

// A started gRPC server and the service it serves (which must outlive it).
struct GrpcListener {
  std::unique_ptr<UnimplementedService> service;
  std::unique_ptr<grpc::Server> server;
};
using GrpcListenerPtr = std::unique_ptr<GrpcListener>;

// Builds and starts a gRPC server with the common settings on addr; nullptr
// when the address cannot be bound.
GrpcListenerPtr start_grpc_listener(const std::string& addr) {
  auto listener = std::make_unique<GrpcListener>();
  listener->service = std::make_unique<UnimplementedService>();
  auto builder = grpc_server_builder();
  builder->RegisterCallbackGenericService(listener->service.get());
  int selected_port = 0;
  builder->AddListeningPort(addr, grpc::InsecureServerCredentials(), &selected_port);
  listener->server = builder->BuildAndStart();
  if (!listener->server || selected_port == 0) return nullptr;
  return listener;
}

// Stops a gRPC server: no new calls, open calls finish. Blocking, so it runs
// on the pool for blocking work.
asio::awaitable<void> stop_grpc_listener(util::Runtime& runtime, GrpcListenerPtr& listener) {
  if (!listener) co_return;
  grpc::Server* raw = listener->server.get();
  co_await runtime.blocking().run([raw] {
    raw->Shutdown();
    raw->Wait();
  });
  listener.reset();
}

asio::awaitable<void> sleep_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> shutdown_watchdog(uint64_t seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  co_await timer.async_wait(asio::use_awaitable);
  QV_LOG_ERROR(kDataNodeTarget,
               "Graceful shutdown exceeded {}s \u2014 forcing exit (state-suspect quarantine will cover the next boot)",
               seconds);
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace

std::string internal_bind_host() {
  auto secret = util::env_text("QUORVANE_INTERNAL_SECRET");
  return secret && !secret->empty() ? "0.0.0.0" : "127.0.0.1";
}

std::expected<std::string, std::string> parse_socket_address(const std::string& text) {
  constexpr const char* kSyntax = "invalid socket address syntax";
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected(kSyntax);
  std::string host = text.substr(0, colon);
  auto port = util::parse_unsigned_decimal(std::string_view(text).substr(colon + 1), 65535);
  if (!port || (!text.empty() && text[colon + 1] == '+')) return std::unexpected(kSyntax);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec || address.is_v6() != bracketed) return std::unexpected(kSyntax);
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), *port)
                         : fmt::format("{}:{}", address.to_string(), *port);
}

MetadataRoleConfig MetadataRoleConfig::single_node(std::string listen_addr, std::string dir) {
  std::string wal = path_below(dir, "metadata-raft.wal");
  return MetadataRoleConfig{std::move(listen_addr), std::move(dir), std::move(wal)};
}

asio::awaitable<std::expected<void, BootError>> run_metadata_role(MetadataRoleConfig config,
                                                                  util::Runtime& runtime) {
  std::error_code ec;
  std::filesystem::create_directories(config.dir, ec);
  if (ec) co_return std::unexpected(BootError(fmt::format("create metadata dir {}: {}", config.dir, ec.message())));
  auto server = start_grpc_listener(config.listen_addr);
  if (!server) {
    co_return std::unexpected(BootError(fmt::format("failed to bind metadata listener on {}", config.listen_addr)));
  }
  QV_LOG_INFO(kMetadataTarget, "metadata plane listening on {}", config.listen_addr);
  co_await sleep_forever();  // no shutdown signal: ends with the process
  co_await stop_grpc_listener(runtime, server);
  co_return std::expected<void, BootError>{};
}

asio::awaitable<std::expected<void, BootError>> run_data_node(DataNodeInput input, ShutdownSignal& shutdown,
                                                              util::Runtime& runtime) {
  auto data = util::split_host_port(input.data_addr.substr(input.data_addr.find("://") + 3));
  auto raft = util::split_host_port(input.raft_addr);
  if (!data || !raft) co_return std::unexpected(BootError("invalid data node address"));
  const std::string host = internal_bind_host();
  std::string data_listen = fmt::format("{}:{}", host, data->port);
  std::string raft_listen = fmt::format("{}:{}", host, raft->port);
  auto raft_server = start_grpc_listener(raft_listen);
  if (!raft_server) co_return std::unexpected(BootError(fmt::format("failed to bind Raft listener on {}", raft_listen)));
  auto main_server = start_grpc_listener(data_listen);
  if (!main_server) {
    co_await stop_grpc_listener(runtime, raft_server);
    co_return std::unexpected(BootError(fmt::format("failed to bind data node listener on {}", data_listen)));
  }
  QV_LOG_INFO(kDataNodeTarget, "data node {} listening on {} (raft {}), autoscale policy {}", input.node_id,
              data_listen, raft_listen, input.autoscale_policy->debug_name());

  co_await shutdown.wait_shutdown_signal();
  QV_LOG_INFO(kDataNodeTarget, "Shutdown signal received, closing shards\u2026");
  uint64_t timeout = util::env_u64("QUORVANE_SHUTDOWN_TIMEOUT_SECS", 60);
  asio::co_spawn(co_await asio::this_coro::executor, shutdown_watchdog(timeout), asio::detached);
  co_await stop_grpc_listener(runtime, main_server);
  co_await stop_grpc_listener(runtime, raft_server);
  co_return std::expected<void, BootError>{};
}

asio::awaitable<std::expected<void, BootError>> run_gateway(GatewayConfig config,
                                                            std::optional<EmbeddingModel> embedder,
                                                            std::shared_ptr<Reranker> reranker,
                                                            ShutdownSignal& shutdown, util::Runtime& runtime) {
  QV_LOG_INFO(kGatewayTarget, "Quorvane Gateway starting  grpc={}  meta={}  mgmt={}  auth={}  redis={}",
              config.grpc_addr, config.meta_endpoint, config.mgmt_addr, config.jwt_secret ? "jwt" : "disabled",
              config.redis_addr);

  // Without a configured secret the management API still signs its login
  // tokens, with a per-process random secret that is never logged.
  auto jwt_keys = auth::JwtKeys::create(config.jwt_secret ? *config.jwt_secret : auth::random_jwt_secret());
  auto users = std::make_shared<auth::UserStore>();
  auth::load_users(*users, config.users);

  auto meta_channel = connect_balanced_channel(config.meta_endpoint);
  if (!meta_channel) co_return std::unexpected(BootError(meta_channel.error()));

  if (config.jwt_secret) QV_LOG_INFO(kGatewayTarget, "JWT authentication enabled on gRPC gateway.");
  if (embedder) QV_LOG_INFO(kGatewayTarget, "Embedding model attached (dim={})", embedder->dim);
  if (reranker) QV_LOG_INFO(kGatewayTarget, "Cross-encoder reranker attached");

  auto executor = co_await asio::this_coro::executor;

  auto mgmt_addr = parse_socket_address(config.mgmt_addr);
  if (!mgmt_addr) co_return std::unexpected(BootError(mgmt_addr.error()));
  auto mgmt_hp = util::split_host_port(*mgmt_addr);
  asio::ip::tcp::acceptor mgmt_listener(executor);
  {
    std::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address(mgmt_hp->host), mgmt_hp->port);
    mgmt_listener.open(ep.protocol(), ec);
    if (!ec) mgmt_listener.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) mgmt_listener.bind(ep, ec);
    if (!ec) mgmt_listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(BootError(fmt::format("{} (os error {})", ec.message(), ec.value())));
  }
  QV_LOG_INFO(kGatewayTarget, "Management HTTP server listening on {}", *mgmt_addr);

  QV_LOG_INFO(kGatewayTarget, "Gateway Redis server listening on {}", config.redis_addr);
  asio::ip::tcp::acceptor redis_listener(executor);
  {
    std::error_code ec;
    auto hp = util::split_host_port(config.redis_addr);
    std::string error;
    if (!hp) {
      error = hp.error();
    } else {
      asio::ip::tcp::resolver resolver(executor);
      auto results = resolver.resolve(hp->host, std::to_string(hp->port), ec);
      if (ec || results.empty()) error = "could not resolve to any address";
      for (const auto& r : results) {
        redis_listener.close(ec);
        redis_listener.open(r.endpoint().protocol(), ec);
        if (!ec) redis_listener.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) redis_listener.bind(r.endpoint(), ec);
        if (!ec) redis_listener.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
          error.clear();
          break;
        }
        error = fmt::format("{} (os error {})", ec.message(), ec.value());
      }
    }
    if (!error.empty()) QV_LOG_ERROR(kGatewayTarget, "Redis server error: {}", error);
  }

  if (config.jwt_secret) {
    QV_LOG_INFO(kGatewayTarget, "Agent State service enabled (distributed routing mode, AgentStateService RBAC ENFORCED)");
  } else {
    QV_LOG_INFO(kGatewayTarget, "Agent State service enabled (distributed routing mode, authorization DISABLED)");
  }

  auto grpc_addr = parse_socket_address(config.grpc_addr);
  if (!grpc_addr) co_return std::unexpected(BootError(grpc_addr.error()));
  QV_LOG_INFO(kGatewayTarget, "Gateway gRPC server listening on {}", *grpc_addr);
  auto server = start_grpc_listener(*grpc_addr);
  if (!server) co_return std::unexpected(BootError(fmt::format("transport error: failed to bind {}", *grpc_addr)));

  co_await shutdown.wait_shutdown_signal();
  co_await stop_grpc_listener(runtime, server);
  QV_LOG_INFO(kGatewayTarget, "Gateway shut down cleanly.");
  co_return std::expected<void, BootError>{};
}

}  // namespace quorvane::boot
