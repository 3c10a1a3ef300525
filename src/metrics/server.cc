#include "metrics/server.h"

#include <cstring>

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "metrics/exposition.h"
#include "metrics/families.h"
#include "util/env.h"
#include "util/host_port.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace quorvane::metrics {
namespace {

constexpr const char* kTarget = "quorvane::metrics";

struct ResolvedAddress {
  std::string ip;
  int family;
  sockaddr_storage storage;
  socklen_t length;
};

std::vector<ResolvedAddress> resolve(const util::HostPort& hp) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string port = std::to_string(hp.port);
  if (getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &list) != 0) return {};
  std::vector<ResolvedAddress> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char ip[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    ResolvedAddress r{ip, ai->ai_family, {}, static_cast<socklen_t>(ai->ai_addrlen)};
    std::memcpy(&r.storage, ai->ai_addr, ai->ai_addrlen);
    out.push_back(std::move(r));
  }
  freeaddrinfo(list);
  return out;
}

// httplib reports a failed bind as a bare false; repeat the bind on a probe
// socket (with the same SO_REUSEADDR) to learn the operating system's reason.
std::string bind_error_text(const ResolvedAddress& r) {
  int fd = ::socket(r.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  std::string text = "address not available";
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&r.storage), r.length) != 0) {
    text = fmt::format("{} (os error {})", std::strerror(errno), errno);
  }
  ::close(fd);
  return text;
}

}  // namespace

MetricsServer::~MetricsServer() { stop(); }

void MetricsServer::stop() {
  if (!thread.joinable()) return;
  // The library's stop() does nothing until the accept loop has begun: a stop
  // right after start() would let the loop begin afterwards and never end.
  while (!server->is_running() && !serving_ended.load(std::memory_order_acquire)) std::this_thread::yield();
  server->stop();
  thread.join();
}

std::expected<std::unique_ptr<MetricsServer>, std::string> MetricsServer::start(const std::string& addr) {
  auto hp = util::split_host_port(addr);
  if (!hp) return std::unexpected(hp.error());
  auto addresses = resolve(*hp);
  if (addresses.empty()) return std::unexpected("could not resolve to any address");

  std::unique_ptr<MetricsServer> self(new MetricsServer());
  self->server = std::make_unique<httplib::Server>();
  httplib::Server& svr = *self->server;
  // The library's default adds SO_REUSEPORT, which would let a second process
  // share the port silently; a taken address must fail the bind.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(gather_metrics_text(), "text/plain; charset=utf-8");
  });
  auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
  };
  svr.Post("/metrics", not_allowed);
  svr.Put("/metrics", not_allowed);
  svr.Delete("/metrics", not_allowed);
  svr.Patch("/metrics", not_allowed);
  svr.Options("/metrics", not_allowed);

  std::string last_error;
  for (const auto& r : addresses) {
    int port = hp->port == 0 ? svr.bind_to_any_port(r.ip) : (svr.bind_to_port(r.ip, hp->port) ? hp->port : -1);
    if (port > 0) {
      self->bound_port = port;
      last_error.clear();
      break;
    }
    last_error = bind_error_text(r);
  }
  if (!last_error.empty()) return std::unexpected(last_error);
  self->thread = std::thread([srv = self->server.get(), ended = &self->serving_ended] {
    util::set_current_thread_name("qv-metrics-http");
    srv->listen_after_bind();
    ended->store(true, std::memory_order_release);
  });
  return self;
}

std::unique_ptr<MetricsServer> serve_metrics(const std::string& default_addr) {
  preregister_endpoint_metrics();
  std::string addr = util::env_text("METRICS_ADDR").value_or(default_addr);
  QV_LOG_INFO(kTarget, "Prometheus metrics server listening on http://{}/metrics", addr);
  auto server = MetricsServer::start(addr);
  if (!server) {
    QV_LOG_ERROR(kTarget,
                 "Failed to bind metrics server on {}: {} \u2014 Prometheus /metrics endpoint will not be "
                 "available. Set METRICS_ADDR to an unused address to fix this.",
                 addr, server.error());
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace quorvane::metrics
