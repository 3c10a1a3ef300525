#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/registry.h"
#include "util/error.h"

namespace quorvane::metrics {
namespace {

TEST(Registry, TextExpositionFixture) {
  Registry r;
  Family& requests = r.register_family("qv_requests_total", "Requests by route", MetricKind::counter,
                                       {"route", "code"});
  Family& depth = r.register_family("qv_depth", "Queue depth", MetricKind::gauge, {});
  Family& latency = r.register_family("qv_latency_seconds", "Latency", MetricKind::histogram, {"rpc"},
                                      {0.0001, 0.5, 1});
  r.register_family("qv_unused_total", "Never touched", MetricKind::counter, {"cf"});
  requests.counter({"put", "ok"}).inc(3);
  requests.counter({"get", "ok"}).inc();
  requests.counter({"get", "err"});
  depth.gauge().set(-2);
  Histogram& h = latency.histogram({"search"});
  h.observe(0.00005);
  h.observe(0.5);  // on a bound: counted in that bucket
  h.observe(7);

  // Families by name; series by label pairs sorted by label name ("code"
  // before "route"); empty families left out; `le` last.
  const std::string expected =
      "# HELP qv_depth Queue depth\n"
      "# TYPE qv_depth gauge\n"
      "qv_depth -2\n"
      "# HELP qv_latency_seconds Latency\n"
      "# TYPE qv_latency_seconds histogram\n"
      "qv_latency_seconds_bucket{rpc=\"search\",le=\"0.0001\"} 1\n"
      "qv_latency_seconds_bucket{rpc=\"search\",le=\"0.5\"} 2\n"
      "qv_latency_seconds_bucket{rpc=\"search\",le=\"1\"} 2\n"
      "qv_latency_seconds_bucket{rpc=\"search\",le=\"+Inf\"} 3\n"
      "qv_latency_seconds_sum{rpc=\"search\"} 7.50005\n"
      "qv_latency_seconds_count{rpc=\"search\"} 3\n"
      "# HELP qv_requests_total Requests by route\n"
      "# TYPE qv_requests_total counter\n"
      "qv_requests_total{code=\"err\",route=\"get\"} 0\n"
      "qv_requests_total{code=\"ok\",route=\"get\"} 1\n"
      "qv_requests_total{code=\"ok\",route=\"put\"} 3\n";
  EXPECT_EQ(r.encode(), expected);
}

TEST(Registry, EscapingAndNumbers) {
  Registry r;
  Family& f = r.register_family("qv_esc", "a \\ help\nline", MetricKind::counter, {"v"});
  f.counter({"q\"b\\s\nn"}).inc(18446744073709551615ull);
  EXPECT_EQ(r.encode(),
            "# HELP qv_esc a \\\\ help\\nline\n"
            "# TYPE qv_esc counter\n"
            "qv_esc{v=\"q\\\"b\\\\s\\nn\"} 18446744073709551615\n");
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {{0, "0"}, {5, "5"}, {0.0005, "0.0005"}, {2.5, "2.5"}, {-1, "-1"},
                        {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"}};
  for (const auto& c : cases) EXPECT_EQ(format_sample_value(c.v), c.text);
}

TEST(Registry, SecondFamilyOfSameNameIsFatal) {
  Registry r;
  r.register_family("qv_dup", "x", MetricKind::gauge, {});
  try {
    r.register_family("qv_dup", "y", MetricKind::counter, {});
    FAIL() << "expected a fatal error";
  } catch (const util::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "failed to register qv_dup");
  }
}

TEST(Registry, WrongLabelCountOrKindIsBrokenInvariant) {
  Registry r;
  Family& f = r.register_family("qv_labels", "x", MetricKind::counter, {"a", "b"});
  EXPECT_THROW(f.counter({"only-one"}), util::InvariantViolation);
  EXPECT_THROW(f.gauge({"a", "b"}), util::InvariantViolation);
  EXPECT_EQ(f.series_count(), 0u);
}

TEST(Registry, SameLabelsGiveSameSeriesAndUpdatesAreAtomic) {
  Registry r;
  Family& f = r.register_family("qv_hits_total", "x", MetricKind::counter, {"shard"});
  Family& g = r.register_family("qv_level", "x", MetricKind::gauge, {});
  EXPECT_EQ(&f.counter({"1"}), &f.counter({"1"}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        f.counter({"1"}).inc();
        g.gauge().inc();
        g.gauge().dec();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.counter({"1"}).value(), 80000u);
  EXPECT_EQ(g.gauge().value(), 0);
}

// Scrapes taken while other threads observe still show a histogram whose
// +Inf bucket equals its count and whose buckets never decrease.
TEST(Registry, HistogramScrapedDuringObservationsStaysConsistent) {
  Registry r;
  Family& f = r.register_family("qv_rows", "x", MetricKind::histogram, {}, {1, 10});
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) f.histogram().observe(double((i + t) % 20));
    });
  }
  auto value_of = [](const std::string& text, const std::string& series) {
    size_t at = text.find(series + " ");
    EXPECT_NE(at, std::string::npos) << series;
    return std::stoull(text.substr(at + series.size() + 1));
  };
  for (int scrape = 0; scrape < 2000; ++scrape) {
    std::string text = r.encode();
    uint64_t le1 = value_of(text, "qv_rows_bucket{le=\"1\"}");
    uint64_t le10 = value_of(text, "qv_rows_bucket{le=\"10\"}");
    uint64_t inf = value_of(text, "qv_rows_bucket{le=\"+Inf\"}");
    uint64_t count = value_of(text, "qv_rows_count");
    ASSERT_LE(le1, le10);
    ASSERT_LE(le10, inf);
    ASSERT_EQ(inf, count) << "scrape " << scrape;
  }
  stop = true;
  for (auto& w : writers) w.join();
}

}  // namespace
}  // namespace quorvane::metrics
