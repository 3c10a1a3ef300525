// Picking, registering and queueing compaction plans (BackgroundWorker's
// scheduling side).
#include <algorithm>

#include "engine/background/background_worker.h"
#include "util/log.h"

namespace quorvane::engine::background {
namespace {

constexpr std::string_view kTarget = "quorvane::engine::background::background_worker";

bool all_key_value_tables(const GraphCompactionPlan& plan) {
  auto first = plan.first_inputs();
  auto second = plan.second_inputs();
  if (first.empty() && second.empty()) return false;
  auto is_kv = [](const GraphInputFile& f) { return !f.graph_table; };
  return std::all_of(first.begin(), first.end(), is_kv) && std::all_of(second.begin(), second.end(), is_kv);
}

}  // namespace

void BackgroundWorker::schedule_compactions(const std::shared_ptr<CompactionHost>& db,
                                            const CompactionRequestPtr& request) {
  if (!db || !request) return;
  const uint64_t limit = std::max<uint64_t>(1, db->max_background_compactions());
  if (db->is_graph_cf(request->cf_id)) {
    schedule_graph(*db, *request, limit);
  } else {
    schedule_kv(*db, *request, limit);
  }
}

// build_kv_compaction: nothing for a Universal style or a dropped family.
static std::unique_ptr<KvCompaction> build_kv_compaction(CompactionHost& db, const CompactionRequest& request) {
  if (db.universal_compaction_style()) {
    QV_LOG_ERROR(kTarget,
                 "[BackgroundWorker] Universal compaction style is not implemented; skipping compaction for cf={}",
                 request.cf_id);
    return nullptr;
  }
  return db.kv_compaction(request);
}

void BackgroundWorker::schedule_kv(CompactionHost& db, const CompactionRequest& request, uint64_t limit) {
  const ColumnFamilyId cf = request.cf_id;
  QV_LOG_INFO(kTarget, "[BackgroundWorker] scheduling compaction cf={}", cf);
  auto kv = build_kv_compaction(db, request);
  if (!kv) {
    QV_LOG_INFO(kTarget, "[BackgroundWorker] skipping compaction cf={}: CF dropped before scheduling", cf);
    return;
  }
  uint64_t accepted = 0;
  while (accepted < limit) {
    auto plan = kv->pick(request.begin, request.end);
    if (!plan) break;
    // Registering before the next pick keeps the queued plans disjoint.
    if (!plan->try_register()) break;
    QV_LOG_INFO(kTarget, "[BackgroundWorker] compaction plan accepted cf={} ({})", cf, accepted + 1);
    kv_pool->submit(kv->make_job(std::move(plan)));
    ++accepted;
  }
  if (accepted > 1) {
    QV_LOG_INFO(kTarget, "[BackgroundWorker] scheduled {} disjoint compaction plans cf={}", accepted, cf);
  }
}

void BackgroundWorker::schedule_graph(CompactionHost& db, const CompactionRequest& request, uint64_t limit) {
  const ColumnFamilyId cf = request.cf_id;
  if (!db.has_graph_flush_config(cf)) {
    QV_LOG_WARN(kTarget, "[BackgroundWorker] graph CF {} has no registered flush config, skipping compaction", cf);
    return;
  }
  if (!db.has_graph_compaction_settings(cf)) {
    QV_LOG_WARN(kTarget, "[BackgroundWorker] graph CF {} has no compaction triggers, skipping", cf);
    return;
  }
  uint64_t total = 0;
  for (uint64_t pass = 0; pass < limit; ++pass) {
    auto plans = db.pick_graph(cf);
    if (plans.empty()) break;
    uint64_t queued = 0;
    for (auto& plan : plans) {
      if (!plan->try_register()) {
        QV_LOG_DEBUG(kTarget, "[BackgroundWorker] graph compaction cf={} register conflict, retry next flush", cf);
        continue;
      }
      const auto first = plan->first_inputs();
      if (all_key_value_tables(*plan)) {
        // Leveled route: a graph family's key-value tables compact like any
        // key-value family's, on the "kv" pool.
        auto kv = build_kv_compaction(db, *full_range_request(cf));
        if (!kv) {
          plan->release();
          continue;
        }
        const size_t inputs = first.size() + plan->second_inputs().size();
        QV_LOG_INFO(kTarget, "[BackgroundWorker] graph LEVELED .sst compaction accepted cf={} inputs={} → KV pool",
                    cf, inputs);
        kv_pool->submit(kv->make_job(std::move(plan)));
        ++queued;
        continue;
      }
      // Tiered route.
      GraphJobConfig config;
      if (!first.empty() && first.front().shared_sub_index) {
        const uint32_t sub = *first.front().shared_sub_index;
        auto group = db.graph_group_name(cf);
        if (!group) {
          QV_LOG_WARN(kTarget, "[BackgroundWorker] shared graph CF {} lost its group name, skipping sub={} compaction",
                      cf, sub);
          plan->release();
          continue;
        }
        std::string name = shared_sub_index_name(*group, sub);
        if (!db.has_sub_index_flush_config(name)) {
          QV_LOG_WARN(kTarget, "[BackgroundWorker] no flush config for shared sub-index {} of cf {}, skipping compaction",
                      sub, cf);
          plan->release();
          continue;
        }
        config.sub_index_name = std::move(name);
        config.sub_index = sub;
      }
      QV_LOG_INFO(kTarget, "[BackgroundWorker] graph TIERED .gsst compaction accepted cf={} inputs={} → graph pool",
                  cf, first.size());
      graph_pool->submit(db.make_graph_job(cf, std::move(plan), config));
      ++queued;
    }
    if (queued == 0) break;
    total += queued;
  }
  if (total > 1) {
    QV_LOG_INFO(kTarget, "[BackgroundWorker] scheduled {} disjoint graph compaction plans cf={}", total, cf);
  }
}

}  // namespace quorvane::engine::background
