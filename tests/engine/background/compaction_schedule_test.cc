#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/background/background_worker.h"
#include "engine/background/compaction_scan.h"
#include "engine/background/fake_compaction_host.h"

namespace quorvane::engine::background {
namespace {

using testing::FakeCompactionHost;
using testing::FakePlan;
using Events = std::vector<std::string>;

// A worker whose threads are gone: submitted jobs stay queued, so the test
// sees exactly what each pool received.
std::shared_ptr<BackgroundWorker> stopped_worker() {
  auto w = BackgroundWorker::create(1, 2);
  w->shutdown();
  return w;
}

std::unique_ptr<FakePlan> plan(FakeCompactionHost& h, std::string id, bool accept = true,
                               std::vector<GraphInputFile> first = {}, std::vector<GraphInputFile> second = {}) {
  return std::make_unique<FakePlan>(std::move(id), accept, h.log, std::move(first), std::move(second));
}

TEST(ScheduleCompactions, KvPathQueuesUpToTheLimitOfDisjointPlans) {
  struct Case {
    const char* name;
    uint64_t max_compactions;
    std::vector<bool> plans;  // accepted by registration?
    size_t queued;
    Events events;
  };
  const Case cases[] = {
      {"limit 0 still queues one", 0, {true, true}, 1, {"register:p0"}},
      {"limit 3 of five plans", 3, {true, true, true, true, true}, 3, {"register:p0", "register:p1", "register:p2"}},
      {"no plan", 4, {}, 0, {}},
      {"first plan refused", 4, {false, true}, 0, {"refused:p0"}},
      {"refusal stops the loop", 4, {true, false, true}, 1, {"register:p0", "refused:p1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeCompactionHost>();
    host->add(7, {});
    host->max_compactions = c.max_compactions;
    for (size_t i = 0; i < c.plans.size(); ++i) host->kv_plans.push_back(plan(*host, "p" + std::to_string(i), c.plans[i]));
    auto worker = stopped_worker();
    worker->schedule_compactions(host, full_range_request(7));
    EXPECT_EQ(worker->kv().queue_len(), c.queued);
    EXPECT_EQ(worker->graph().queue_len(), 0u);
    EXPECT_EQ(host->log->snapshot(), c.events);
  }
}

TEST(ScheduleCompactions, KvPathSkipsDroppedFamiliesAndUniversalStyle) {
  auto host = std::make_shared<FakeCompactionHost>();
  host->kv_plans.push_back(plan(*host, "p0"));
  auto worker = stopped_worker();
  worker->schedule_compactions(host, full_range_request(99));  // no such family
  EXPECT_EQ(worker->kv().queue_len(), 0u);
  EXPECT_EQ(host->kv_requests, (std::vector<ColumnFamilyId>{99}));

  host->add(3, {});
  host->universal = true;
  worker->schedule_compactions(host, full_range_request(3));
  EXPECT_EQ(worker->kv().queue_len(), 0u);
  EXPECT_EQ(host->kv_requests.size(), 1u) << "Universal style never builds key-value objects";
  EXPECT_TRUE(host->log->snapshot().empty());
}

TEST(ScheduleCompactions, GraphPlansAreRoutedByTheirInputs) {
  const GraphInputFile sst{false, std::nullopt};
  const GraphInputFile gsst{true, std::nullopt};
  const GraphInputFile shared3{true, 3};
  auto host = std::make_shared<FakeCompactionHost>();
  host->add(9, {.graph = true, .group = "g"});
  host->max_compactions = 4;
  host->sub_index_configs.insert(shared_sub_index_name("g", 3));
  std::vector<std::unique_ptr<FakePlan>> pass;
  pass.push_back(plan(*host, "leveled", true, {sst, sst}, {sst}));
  pass.push_back(plan(*host, "no-inputs", true));
  pass.push_back(plan(*host, "mixed", true, {sst}, {gsst}));
  pass.push_back(plan(*host, "shared", true, {shared3, gsst}));
  pass.push_back(plan(*host, "conflict", false, {gsst}));
  host->graph_passes.push_back(std::move(pass));

  auto worker = stopped_worker();
  worker->schedule_compactions(host, full_range_request(9));
  EXPECT_EQ(worker->kv().queue_len(), 1u);
  EXPECT_EQ(worker->graph().queue_len(), 3u);
  ASSERT_EQ(host->graph_jobs.size(), 3u);
  EXPECT_EQ(host->graph_jobs[0].first, "no-inputs");
  EXPECT_FALSE(host->graph_jobs[0].second.sub_index_name.has_value());
  EXPECT_EQ(host->graph_jobs[1].first, "mixed");
  EXPECT_EQ(host->graph_jobs[2].first, "shared");
  EXPECT_EQ(host->graph_jobs[2].second.sub_index_name, std::optional<std::string>(std::string("g\x1f" "3")));
  EXPECT_EQ(host->graph_jobs[2].second.sub_index, std::optional<uint32_t>(3));
  // A second pass found no plans and ended the loop.
  EXPECT_TRUE(host->graph_passes.empty());
}

TEST(ScheduleCompactions, GraphPlansThatCannotBeQueuedAreReleased) {
  const GraphInputFile shared5{true, 5};
  const GraphInputFile sst{false, std::nullopt};
  struct Case {
    const char* name;
    std::optional<std::string> group;
    bool sub_config;
    bool kv_family_exists;
    std::vector<GraphInputFile> first;
    Events events;
  };
  const Case cases[] = {
      {"group name lost", std::nullopt, true, true, {shared5}, {"register:p", "release:p"}},
      {"no sub-index config", "g", false, true, {shared5}, {"register:p", "release:p"}},
      {"leveled without key-value objects", "g", true, false, {sst}, {"register:p", "release:p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeCompactionHost>();
    host->add(4, {.graph = true, .group = c.group});
    if (c.sub_config) host->sub_index_configs.insert(shared_sub_index_name("g", 5));
    if (!c.kv_family_exists) host->universal = true;
    std::vector<std::unique_ptr<FakePlan>> pass;
    pass.push_back(plan(*host, "p", true, c.first));
    host->graph_passes.push_back(std::move(pass));
    auto worker = stopped_worker();
    worker->schedule_compactions(host, full_range_request(4));
    EXPECT_EQ(worker->kv().queue_len() + worker->graph().queue_len(), 0u);
    EXPECT_EQ(host->log->snapshot(), c.events);
  }
}

TEST(ScheduleCompactions, GraphFamilyWithoutConfigurationOrTriggersIsSkipped) {
  for (bool config : {false, true}) {
    auto host = std::make_shared<FakeCompactionHost>();
    host->add(4, {.graph = true, .flush_config = config, .graph_settings = false});
    std::vector<std::unique_ptr<FakePlan>> pass;
    pass.push_back(plan(*host, "p", true, {{true, std::nullopt}}));
    host->graph_passes.push_back(std::move(pass));
    auto worker = stopped_worker();
    worker->schedule_compactions(host, full_range_request(4));
    EXPECT_EQ(worker->graph().queue_len(), 0u);
    EXPECT_EQ(host->graph_passes.size(), 1u) << "the picker is not asked";
  }
}

TEST(ScheduleCompactions, GraphPassesRepeatUpToTheLimit) {
  auto host = std::make_shared<FakeCompactionHost>();
  host->add(4, {.graph = true});
  host->max_compactions = 2;
  for (int p = 0; p < 3; ++p) {
    std::vector<std::unique_ptr<FakePlan>> pass;
    pass.push_back(plan(*host, "pass" + std::to_string(p), true, {{true, std::nullopt}}));
    host->graph_passes.push_back(std::move(pass));
  }
  auto worker = stopped_worker();
  worker->schedule_compactions(host, full_range_request(4));
  EXPECT_EQ(worker->graph().queue_len(), 2u);
  EXPECT_EQ(host->graph_passes.size(), 1u);
}

TEST(ScheduleCompactions, QueuedJobsRunOnTheirPools) {
  auto host = std::make_shared<FakeCompactionHost>();
  host->add(1, {});
  host->max_compactions = 2;
  host->kv_plans.push_back(plan(*host, "a"));
  host->kv_plans.push_back(plan(*host, "b"));
  auto worker = BackgroundWorker::create(1, 2);
  worker->schedule_compactions(host, full_range_request(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto ran = [&] {
    int n = 0;
    for (const auto& e : host->log->snapshot()) n += e.starts_with("run:");
    return n;
  };
  while (ran() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ran(), 2);
  worker->shutdown();
}

TEST(CompactionScan, SchedulesDueFamiliesByScoreInTableOrderForTies) {
  auto host = std::make_shared<FakeCompactionHost>();
  host->trigger = 4;
  host->stop = 4;
  host->add(10, {.l0_files = 6, .l0_bytes = 600});   // 1.5
  host->add(11, {.l0_files = 12, .l0_bytes = 1200});  // 3.0
  host->add(12, {.l0_files = 3});                      // below the trigger
  host->add(13, {.l0_files = 6, .l0_bytes = 60});     // 1.5
  auto worker = stopped_worker();
  auto result = compaction_scan(host, *worker, "tick");
  ASSERT_EQ(result.scheduled.size(), 3u);
  EXPECT_EQ(result.scheduled[0].cf_id, 11u);
  EXPECT_DOUBLE_EQ(result.scheduled[0].score, 3.0);
  EXPECT_EQ(result.scheduled[1].cf_id, 10u);
  EXPECT_EQ(result.scheduled[2].cf_id, 13u);
  EXPECT_EQ(result.scheduled[2].l0_bytes, 60u);
  EXPECT_EQ(result.awaiting, 0u);
  EXPECT_EQ(host->kv_requests, (std::vector<ColumnFamilyId>{11, 10, 13}));
}

TEST(CompactionScan, NothingDueSchedulesNothing) {
  auto host = std::make_shared<FakeCompactionHost>();
  host->add(1, {.l0_files = 1});
  host->add(2, {.graph = true, .l0_files = 0, .picker_would_pick = false});
  auto worker = stopped_worker();
  auto result = compaction_scan(host, *worker, "startup");
  EXPECT_TRUE(result.scheduled.empty());
  EXPECT_EQ(result.awaiting, 0u);
  EXPECT_TRUE(host->kv_requests.empty());
}

TEST(CompactionScanCandidate, GraphFamiliesAndDivisors) {
  struct Case {
    const char* name;
    FakeCompactionHost::Family family;
    uint64_t trigger;
    uint64_t stop;
    std::optional<double> score;
    uint64_t awaiting;
    bool noted;
    bool cleared;
  };
  const Case cases[] = {
      {"kv due, stop 0 divides by trigger", {.l0_files = 8}, 4, 0, 2.0, 0, false, false},
      {"kv due, trigger 0 and stop 0", {.l0_files = 3}, 0, 0, 3.0, 0, false, false},
      {"graph due without settings awaits", {.graph = true, .l0_files = 8, .graph_settings = false}, 4, 8,
       std::nullopt, 1, false, false},
      {"graph due, picker idle: frozen", {.graph = true, .l0_files = 8, .picker_would_pick = false}, 4, 8,
       std::nullopt, 0, true, false},
      {"graph due, picker ready", {.graph = true, .l0_files = 8}, 4, 8, 1.0, 0, false, true},
      {"graph below trigger, picker ready", {.graph = true, .l0_files = 1}, 4, 8, 0.0, 0, false, false},
      {"graph below trigger without settings", {.graph = true, .l0_files = 1, .graph_settings = false}, 4, 8,
       std::nullopt, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCompactionHost host;
    host.add(5, c.family);
    ScanContext context{&host, c.trigger, c.stop, "tick", 0};
    auto candidate = compaction_scan_candidate(context, 5);
    ASSERT_EQ(candidate.has_value(), c.score.has_value());
    if (candidate) {
      EXPECT_DOUBLE_EQ(candidate->score, *c.score);
      EXPECT_EQ(candidate->l0_files, c.family.l0_files);
    }
    EXPECT_EQ(context.awaiting, c.awaiting);
    EXPECT_EQ(host.frozen_noted.size(), c.noted ? 1u : 0u);
    EXPECT_EQ(host.frozen_cleared.size(), c.cleared ? 1u : 0u);
  }
  FakeCompactionHost empty;
  ScanContext context{&empty, 1, 1, "tick", 0};
  EXPECT_FALSE(compaction_scan_candidate(context, 77).has_value()) << "a dropped family yields nothing";
}

TEST(CompactionScan, ReturnsTheCountOfGraphFamiliesAwaitingConfiguration) {
  auto host = std::make_shared<FakeCompactionHost>();
  host->add(1, {.graph = true, .l0_files = 9, .graph_settings = false});
  host->add(2, {.l0_files = 9});
  auto worker = stopped_worker();
  auto result = compaction_scan(host, *worker, "startup");
  EXPECT_EQ(result.awaiting, 1u);
  ASSERT_EQ(result.scheduled.size(), 1u);
  EXPECT_EQ(result.scheduled[0].cf_id, 2u);
}

TEST(SharedSubIndexName, JoinsGroupAndNumberWithUnitSeparator) {
  EXPECT_EQ(shared_sub_index_name("g", 3), std::string("g\x1f" "3"));
  EXPECT_EQ(shared_sub_index_name("", 4294967295u), std::string("\x1f" "4294967295"));
}

}  // namespace
}  // namespace quorvane::engine::background
