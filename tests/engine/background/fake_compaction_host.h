// A CompactionHost whose families, plans and answers are set by the test, and
// which records what the worker did with them.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/background/compaction_host.h"

namespace quorvane::engine::background::testing {

struct PlanLog {
  std::mutex lock;
  std::vector<std::string> events;  // "register:<id>", "refused:<id>", "release:<id>", "run:<id>"
  void add(std::string e) {
    std::lock_guard held(lock);
    events.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard held(lock);
    return events;
  }
};

class FakePlan final : public GraphCompactionPlan {
 public:
  FakePlan(std::string id, bool accept, std::shared_ptr<PlanLog> log, std::vector<GraphInputFile> first = {},
           std::vector<GraphInputFile> second = {})
      : id(std::move(id)), accept(accept), log(std::move(log)), first(std::move(first)), second(std::move(second)) {}
  bool try_register() override {
    log->add((accept ? "register:" : "refused:") + id);
    return accept;
  }
  void release() override { log->add("release:" + id); }
  std::vector<GraphInputFile> first_inputs() const override { return first; }
  std::vector<GraphInputFile> second_inputs() const override { return second; }

  const std::string id;
  const bool accept;
  std::shared_ptr<PlanLog> log;
  std::vector<GraphInputFile> first;
  std::vector<GraphInputFile> second;
};

class FakeKvCompaction final : public KvCompaction {
 public:
  FakeKvCompaction(std::deque<std::unique_ptr<FakePlan>>* plans, std::shared_ptr<PlanLog> log)
      : plans(plans), log(std::move(log)) {}
  std::unique_ptr<CompactionPlan> pick(const std::optional<std::string>&, const std::optional<std::string>&) override {
    if (plans->empty()) return nullptr;
    auto p = std::move(plans->front());
    plans->pop_front();
    return p;
  }
  CompactionJob make_job(std::unique_ptr<CompactionPlan> plan) override {
    std::string id = static_cast<FakePlan&>(*plan).id;
    return [log = log, id] { log->add("run:" + id); };
  }

 private:
  std::deque<std::unique_ptr<FakePlan>>* plans;
  std::shared_ptr<PlanLog> log;
};

class FakeCompactionHost final : public CompactionHost {
 public:
  struct Family {
    bool graph = false;
    uint64_t l0_files = 0;
    uint64_t l0_bytes = 0;
    bool flush_config = true;
    bool graph_settings = true;
    bool picker_would_pick = true;
    std::optional<std::string> group;
  };

  std::shared_ptr<PlanLog> log = std::make_shared<PlanLog>();
  std::vector<ColumnFamilyId> order;
  std::map<ColumnFamilyId, Family> families;
  uint64_t max_compactions = 1;
  bool universal = false;
  uint64_t trigger = 4;
  uint64_t stop = 20;
  std::deque<std::unique_ptr<FakePlan>> kv_plans;
  std::deque<std::vector<std::unique_ptr<FakePlan>>> graph_passes;
  std::set<std::string> sub_index_configs;
  // Records
  std::vector<ColumnFamilyId> kv_requests;
  std::vector<std::pair<std::string, GraphJobConfig>> graph_jobs;
  std::vector<ColumnFamilyId> frozen_noted;
  std::vector<ColumnFamilyId> frozen_cleared;

  void add(ColumnFamilyId id, Family f) {
    order.push_back(id);
    families[id] = std::move(f);
  }

  bool is_graph_cf(ColumnFamilyId cf) override { return families.count(cf) && families[cf].graph; }
  uint64_t max_background_compactions() override { return max_compactions; }
  bool universal_compaction_style() override { return universal; }
  std::unique_ptr<KvCompaction> kv_compaction(const CompactionRequest& request) override {
    kv_requests.push_back(request.cf_id);
    if (!families.count(request.cf_id)) return nullptr;
    return std::make_unique<FakeKvCompaction>(&kv_plans, log);
  }
  bool has_graph_flush_config(ColumnFamilyId cf) override { return families[cf].flush_config; }
  bool has_graph_compaction_settings(ColumnFamilyId cf) override { return families[cf].graph_settings; }
  std::vector<std::unique_ptr<GraphCompactionPlan>> pick_graph(ColumnFamilyId) override {
    std::vector<std::unique_ptr<GraphCompactionPlan>> out;
    if (graph_passes.empty()) return out;
    for (auto& p : graph_passes.front()) out.push_back(std::move(p));
    graph_passes.pop_front();
    return out;
  }
  std::optional<std::string> graph_group_name(ColumnFamilyId cf) override { return families[cf].group; }
  bool has_sub_index_flush_config(const std::string& name) override { return sub_index_configs.count(name) > 0; }
  CompactionJob make_graph_job(ColumnFamilyId, std::unique_ptr<GraphCompactionPlan> plan,
                               const GraphJobConfig& config) override {
    std::string id = static_cast<FakePlan&>(*plan).id;
    graph_jobs.emplace_back(id, config);
    return [log = log, id] { log->add("run:" + id); };
  }
  std::vector<ColumnFamilyId> scan_cf_ids() override { return order; }
  std::optional<Level0> level0(ColumnFamilyId cf) override {
    if (!families.count(cf)) return std::nullopt;
    return Level0{families[cf].l0_files, families[cf].l0_bytes};
  }
  uint64_t level0_file_num_compaction_trigger() override { return trigger; }
  uint64_t level0_stop_writes_trigger() override { return stop; }
  bool graph_picker_would_pick(ColumnFamilyId cf) override { return families[cf].picker_would_pick; }
  void note_frozen_l0(ColumnFamilyId cf, uint64_t, uint64_t, bool, const std::string&) override {
    frozen_noted.push_back(cf);
  }
  void clear_frozen_l0(ColumnFamilyId cf) override { frozen_cleared.push_back(cf); }
};

}  // namespace quorvane::engine::background::testing
