#include "metrics/server.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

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

// Runs each connection on a thread of its own that the server's stop does not
// wait for: an idle keep-alive connection (or one that never sends its
// request) would otherwise hold the stop, and the process exit, for the
// library's 5 s time-outs. Each thread keeps the server object alive until
// its connection ends. At most kMaxConnectionThreads run at once; beyond
// that a connection is served on the accepting thread.
class DetachedConnections final : public httplib::TaskQueue {
 public:
  static constexpr int kMaxConnectionThreads = 32;

  explicit DetachedConnections(std::shared_ptr<httplib::Server> server) : server(std::move(server)) {}

  void enqueue(std::function<void()> fn) override {
    if (running->fetch_add(1) >= kMaxConnectionThreads) {
      running->fetch_sub(1);
      fn();
      return;
    }
    std::thread([keep = server, running = running, fn = std::move(fn)] {
      util::set_current_thread_name("qv-metrics-conn");
      fn();
      running->fetch_sub(1);
    }).detach();
  }
  void shutdown() override {}

 private:
  std::shared_ptr<httplib::Server> server;
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

MetricsServer::~MetricsServer() { stop(); }

void MetricsServer::stop() {
  if (!thread.joinable()) return;
  // The library's stop() does nothing until the accept loop has begun: a stop
  // right after start() would let the loop begin afterwards and never end.
  while (!server->is_running() && !serving_ended.load(std::memory_order_acquire)) std::this_thread::yield();
  stopping.store(true, std::memory_order_release);
  server->stop();
  thread.join();
}

std::expected<std::unique_ptr<MetricsServer>, std::string> MetricsServer::start(const std::string& addr) {
  auto hp = util::split_host_port(addr);
  if (!hp) return std::unexpected(hp.error());
  auto addresses = resolve(*hp);
  if (addresses.empty()) return std::unexpected("could not resolve to any address");

  std::unique_ptr<MetricsServer> self(new MetricsServer());
  self->server = std::make_shared<httplib::Server>();
  httplib::Server& svr = *self->server;
  svr.new_task_queue = [weak = std::weak_ptr<httplib::Server>(self->server)] {
    return new DetachedConnections(weak.lock());
  };
  // The library's default adds SO_REUSEPORT, which would let a second process
  // share the port silently; a taken address must fail the bind.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(gather_metrics_text(), "text/plain; charset=utf-8");
  });
  // Every other method on the path, whatever the library makes of it (a
  // bodiless POST, TRACE), and every other path are answered here.
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/metrics") {
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    return httplib::Server::HandlerResponse::Handled;
  });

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
  self->thread = std::thread([srv = self->server.get(), ended = &self->serving_ended,
                              stopping = &self->stopping] {
    util::set_current_thread_name("qv-metrics-http");
    bool served = srv->listen_after_bind();
    if (!served && !stopping->load(std::memory_order_acquire)) {
      QV_LOG_ERROR(kTarget, "Metrics server error: {}", "the listener stopped accepting connections");
    }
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
