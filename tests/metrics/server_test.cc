#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>

#include "metrics/families.h"
#include "metrics/server.h"

namespace quorvane::metrics {
namespace {

TEST(MetricsServer, AnswersMetricsPathOnly) {
  preregister_storage_metrics();
  auto server = MetricsServer::start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error();
  ASSERT_GT((*server)->port(), 0);
  httplib::Client client("127.0.0.1", (*server)->port());

  auto get = client.Get("/metrics");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(get->body.find("# TYPE quorvane_wal_bytes_written_total counter\n"), std::string::npos);

  auto head = client.Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());

  auto post = client.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");

  auto root = client.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 404);
}

// One request written as raw bytes; the answer as received until the server
// closes or the head (and its body, if any) is in.
std::string raw_exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

TEST(MetricsServer, EveryOtherMethodIsNotAllowed) {
  auto server = MetricsServer::start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error();
  const char* requests[] = {
      "POST /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",  // no body, no length
      "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx",
      "PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      "DELETE /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "PATCH /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      "OPTIONS /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "TRACE /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
  };
  for (const char* request : requests) {
    std::string answer = raw_exchange((*server)->port(), request);
    std::string method(request, std::string_view(request).find(' '));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 405 ")) << method << ":\n" << answer;
    EXPECT_NE(answer.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << method << ":\n" << answer;
  }
  // Other paths keep their 404, whatever the method.
  EXPECT_TRUE(raw_exchange((*server)->port(), "TRACE / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 404 "));
}

// A client that connects and sends nothing must not hold the stop (and so the
// process's exit) for the library's read and keep-alive time-outs.
TEST(MetricsServer, IdleConnectionDoesNotDelayTheStop) {
  auto server = MetricsServer::start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>((*server)->port()));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The connection is accepted and its handler waits for a request.
  httplib::Client client("127.0.0.1", (*server)->port());
  ASSERT_TRUE(client.Get("/metrics"));

  auto started = std::chrono::steady_clock::now();
  server->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ::close(fd);
}

TEST(MetricsServer, BindFailuresCarryTheReason) {
  auto first = MetricsServer::start("127.0.0.1:0");
  ASSERT_TRUE(first);
  std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
  struct Case {
    std::string addr;
    std::string error_part;
  };
  const Case cases[] = {
      {taken, "Address already in use"},
      {"", "invalid socket address"},
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:99999", "invalid port value"},
  };
  for (const auto& c : cases) {
    auto r = MetricsServer::start(c.addr);
    ASSERT_FALSE(r) << c.addr;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.addr << ": " << r.error();
  }
}

// A server dropped at once, before its thread has begun accepting, must still
// stop: the stop may not be lost on a loop that starts after it.
TEST(MetricsServer, StopRightAfterStartEnds) {
  // Shared with the worker, which outlives this test if a stop hangs.
  auto done = std::make_shared<std::promise<std::string>>();
  auto finished = done->get_future();
  std::thread([done] {
    for (int i = 0; i < 50; ++i) {
      auto server = MetricsServer::start("127.0.0.1:0");
      if (!server) return done->set_value(server.error());
    }
    done->set_value("");
  }).detach();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a stopped metrics server kept its thread running";
  EXPECT_EQ(finished.get(), "") << "every start binds";
}

TEST(MetricsServer, ServeMetricsPrefersMetricsAddr) {
  setenv("METRICS_ADDR", "127.0.0.1:0", 1);
  auto server = serve_metrics("127.0.0.1:1");  // the default would need privileges
  unsetenv("METRICS_ADDR");
  ASSERT_NE(server, nullptr);
  httplib::Client client("127.0.0.1", server->port());
  auto get = client.Get("/metrics");
  ASSERT_TRUE(get);
  EXPECT_NE(get->body.find("quorvane_triple_dict_total{outcome=\"miss\"} 0"), std::string::npos)
      << "the endpoint registers its families when it starts";
}

}  // namespace
}  // namespace quorvane::metrics
