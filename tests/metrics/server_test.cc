#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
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
