// The node statistics sampler: at most one refresh per second, figures as
// the reply reports them.
#include "network/grpc_service/node_stats.h"

#include <gtest/gtest.h>

namespace quorvane::network::grpc_service {
namespace {

using namespace std::chrono_literals;

class FakeSource final : public SystemStatsSource {
 public:
  explicit FakeSource(int* refreshes) : refreshes(refreshes) {}
  float cpu_usage_percent() override {
    ++*refreshes;
    return 12.5f + static_cast<float>(*refreshes);
  }
  std::pair<uint64_t, uint64_t> memory() override { return {1000, 300}; }
  std::vector<DiskSpace> disks() override { return disk_list; }
  std::vector<DiskSpace> disk_list;
  int* refreshes;
};

TEST(NodeStatsSampler, RefreshesAtMostOncePerSecond) {
  int refreshes = 0;
  auto source = std::make_unique<FakeSource>(&refreshes);
  source->disk_list = {{500, 100}, {200, 250}};  // the second reports more free than total
  std::chrono::steady_clock::time_point now{};
  NodeStatsSampler sampler(std::move(source), [&] { return now; });

  const NodeSystemStats first = sampler.sample();
  EXPECT_EQ(first, (NodeSystemStats{13.5, 700, 1000, 400, 700}));
  now += 999ms;
  EXPECT_EQ(sampler.sample(), first) << "within the second: the cached figures";
  EXPECT_EQ(refreshes, 1);
  now += 1ms;
  const NodeSystemStats second = sampler.sample();
  EXPECT_EQ(refreshes, 2) << "a whole second after the refresh";
  EXPECT_EQ(second.cpu_usage_percent, 14.5);
  now += 500ms;
  EXPECT_EQ(sampler.sample(), second);
  EXPECT_EQ(refreshes, 2);
}

TEST(NodeStatsSampler, NoDisksReportZero) {
  int refreshes = 0;
  NodeStatsSampler sampler(std::make_unique<FakeSource>(&refreshes), [] { return std::chrono::steady_clock::time_point{}; });
  auto s = sampler.sample();
  EXPECT_EQ(s.disk_used_bytes, 0u);
  EXPECT_EQ(s.disk_total_bytes, 0u);
}

TEST(NodeStatsSampler, ThisMachine) {
  auto a = sample_node_system_stats();
  EXPECT_GT(a.memory_total_bytes, 0u);
  EXPECT_LE(a.memory_used_bytes, a.memory_total_bytes);
  EXPECT_LE(a.disk_used_bytes, a.disk_total_bytes);
  EXPECT_GE(a.cpu_usage_percent, 0.0);
  EXPECT_LE(a.cpu_usage_percent, 100.0);
  EXPECT_EQ(sample_node_system_stats(), a) << "a second call within the second is served from the cache";
}

}  // namespace
}  // namespace quorvane::network::grpc_service
