// The Prometheus endpoint: a small HTTP server answering GET and HEAD on
// "/metrics" with gather_metrics_text().
//
//   GET  /metrics      200, content-type "text/plain; charset=utf-8"
//   HEAD /metrics      the same without the body
//   other methods      405 with "Allow: GET, HEAD" (any method, also a
//                      bodiless POST or TRACE)
//   other paths        404
//
// The server runs on a thread of its own and stops when the handle goes away;
// open connections do not hold the stop (each runs on a detached thread). A
// failure to bind is logged and leaves the rest of the process running; a
// listener that stops serving on its own logs "Metrics server error: {}".
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace quorvane::metrics {

class MetricsServer {
 public:
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Binds "host:port" (a host name is resolved; each resolved address is
  // tried in turn) and starts serving. The error is the text of the last
  // failed attempt, or "could not resolve to any address".
  [[nodiscard]] static std::expected<std::unique_ptr<MetricsServer>, std::string> start(const std::string& addr);

  // The port actually bound (useful with port 0).
  int port() const { return bound_port; }
  void stop();

 private:
  MetricsServer() = default;

  // Shared with the connection threads, which may end after stop().
  std::shared_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> serving_ended{false};  // set by the thread when its loop returns
  std::atomic<bool> stopping{false};       // set by stop(): the loop's end is no error
  int bound_port = 0;
};

// The endpoint task: registers the endpoint's families, takes the address
// from METRICS_ADDR (when set and valid UTF-8) or else default_addr, logs
// "Prometheus metrics server listening on http://{}/metrics", binds and
// serves. A bind failure is logged at error level and yields nullptr; the
// returned server must be kept for as long as it should serve.
std::unique_ptr<MetricsServer> serve_metrics(const std::string& default_addr);

}  // namespace quorvane::metrics
