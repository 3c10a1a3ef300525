// Compaction of the local database: what the background worker asks of the
// database to pick and queue level compactions, the command's install and
// release, and the tick thread's view of the database.
#include <algorithm>

#include <fmt/format.h>

#include "db/cf/vector_passes.h"
#include "db/compaction/compaction_install.h"
#include "db/db_impl.h"
#include "engine/background/compaction_scan.h"
#include "engine/version/compaction/executor.h"
#include "engine/version/compaction_strategy.h"
#include "util/error.h"
#include "util/log.h"

namespace quorvane::db {
namespace {

namespace bg = engine::background;
namespace ver = engine::version;

constexpr std::string_view kCompactionTarget = "quorvane::db::db_impl::compaction";

std::vector<uint64_t> file_numbers(const ver::LevelFiles& files) {
  std::vector<uint64_t> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(f->file_number);
  return out;
}

// The user-key span of a set of files.
std::pair<std::string_view, std::string_view> user_key_span(const ver::LevelFiles& files) {
  std::string_view lo = files.front()->smallest_user_key();
  std::string_view hi = files.front()->largest_user_key();
  for (const auto& f : files) {
    lo = std::min(lo, f->smallest_user_key());
    hi = std::max(hi, f->largest_user_key());
  }
  return {lo, hi};
}

// The files of the output level that share a user key with the plan's
// upper files. Rows of one user key may sit in several files with different
// sequences, so overlap is decided on user keys: a lower file that starts
// with the upper files' last user key (at an older sequence) must be merged
// too, or the outputs would overlap it.
ver::LevelFiles output_level_overlaps(const ver::Version& version, const ver::CompactionPlan& plan) {
  ver::LevelFiles out;
  if (plan.upper_files.empty() || plan.output_level >= static_cast<uint64_t>(engine::version::kNumLevels)) {
    return out;
  }
  auto [lo, hi] = user_key_span(plan.upper_files);
  for (const auto& f : version.files(static_cast<int>(plan.output_level))) {
    if (f->file_type == engine::sst::FileType::GraphSst) continue;
    if (f->largest_user_key() < lo || f->smallest_user_key() > hi) continue;
    out.push_back(f);
  }
  return out;
}

bool same_files(const ver::LevelFiles& a, const ver::LevelFiles& b) {
  if (a.size() != b.size()) return false;
  for (const auto& f : a) {
    if (std::none_of(b.begin(), b.end(), [&](const auto& g) { return g->file_number == f->file_number; })) {
      return false;
    }
  }
  return true;
}

// A picked plan of the level strategy; registration goes through the
// version set's registry.
class LevelPlan final : public bg::CompactionPlan {
 public:
  LevelPlan(std::shared_ptr<ver::VersionSet> versions, ver::CompactionPlan plan)
      : versions(std::move(versions)), plan(std::make_shared<ver::CompactionPlan>(std::move(plan))) {}

  bool try_register() override {
    registered = versions->try_register_compaction(*plan);
    if (!registered || plan->upper_level == plan->output_level) return registered;
    // The plan was picked without the version-set lock: another compaction
    // may have installed files at the output level since. Once registered no
    // overlapping install can happen, so checking now is final.
    auto current = versions->cf_handle(plan->cf_id);
    if (!current || !same_files(output_level_overlaps(*current, *plan), plan->lower_files)) {
      release();
      return false;
    }
    return true;
  }
  void release() override {
    if (!registered) return;
    registered = false;
    versions->finish_compaction(*plan);
  }

  std::shared_ptr<ver::VersionSet> versions;
  std::shared_ptr<ver::CompactionPlan> plan;
  bool registered = false;
};

// Runs the level executor on the version set's plan carried by the
// registration.
class LevelExecutor final : public bg::CompactionExecutor {
 public:
  explicit LevelExecutor(ver::compaction::CompactionJob job) : executor(std::move(job)) {}

  DbResult<bg::CompactionOutput> run(const bg::RegisteredCompaction& registered) override {
    const auto& plan = *std::static_pointer_cast<const ver::CompactionPlan>(registered.native);
    auto result = executor.run_level_compaction(plan);
    if (!result) return std::unexpected(result.error());
    return bg::CompactionOutput(std::move(*result));
  }

 private:
  ver::compaction::CompactionExecutor executor;
};

class LevelCompaction final : public bg::KvCompaction {
 public:
  LevelCompaction(std::shared_ptr<ver::VersionSet> versions, ver::LevelCompactionStrategy strategy,
                  ColumnFamilyId cf, ver::compaction::CompactionJob job, std::weak_ptr<bg::CompactionTarget> target)
      : versions(std::move(versions)),
        strategy(std::move(strategy)),
        cf(cf),
        job(std::move(job)),
        target(std::move(target)) {}

  std::unique_ptr<bg::CompactionPlan> pick(const std::optional<std::string>& begin,
                                           const std::optional<std::string>& end) override {
    auto plan = strategy.pick(*versions, cf, begin, end);
    if (!plan) return nullptr;
    if (plan->upper_level != plan->output_level) {
      auto current = versions->cf_handle(cf);
      if (!current) return nullptr;
      auto lower = output_level_overlaps(*current, *plan);
      for (const auto& f : lower) {
        if (f->is_being_compacted()) return nullptr;
      }
      plan->lower_files = std::move(lower);
    }
    return std::make_unique<LevelPlan>(versions, std::move(*plan));
  }

  bg::CompactionJob make_job(std::unique_ptr<bg::CompactionPlan> picked) override {
    auto* level_plan = dynamic_cast<LevelPlan*>(picked.get());
    QV_INVARIANT(level_plan != nullptr, "a level compaction job needs a level plan");
    const auto& plan = *level_plan->plan;
    auto registered = std::make_shared<bg::RegisteredCompaction>();
    registered->cf_id = plan.cf_id;
    registered->upper_level = plan.upper_level;
    registered->lower_level = plan.lower_level;
    registered->upper_files = file_numbers(plan.upper_files);
    registered->lower_files = file_numbers(plan.lower_files);
    registered->native = level_plan->plan;
    // From here the command owns the registration.
    level_plan->registered = false;
    auto executor = std::make_shared<LevelExecutor>(job);
    return [target = target, registered = bg::RegisteredCompactionPtr(std::move(registered)),
            executor = std::move(executor)] { bg::CompactionCommand(target, registered, executor).run(); };
  }

 private:
  std::shared_ptr<ver::VersionSet> versions;
  ver::LevelCompactionStrategy strategy;
  ColumnFamilyId cf;
  ver::compaction::CompactionJob job;
  std::weak_ptr<bg::CompactionTarget> target;
};

// The tick threads' handle on the database: a weak one, so that a database
// dropped without a close still goes away (its threads then see it closed).
class WeakTickHost final : public bg::TickHost {
 public:
  explicit WeakTickHost(std::weak_ptr<DbImpl> db) : db(std::move(db)) {}

  bool is_closed() const override {
    auto d = db.lock();
    return !d || d->is_closed();
  }
  std::vector<bg::StaleRegistration> stale_compactions(std::chrono::seconds min_age) override {
    auto d = db.lock();
    return d ? d->stale_compactions(min_age) : std::vector<bg::StaleRegistration>{};
  }
  bool force_finish_compaction(ColumnFamilyId cf, const std::vector<uint64_t>& numbers) override {
    auto d = db.lock();
    return d && d->force_finish_compaction(cf, numbers);
  }
  uint64_t sweep_pending_unlink() override {
    auto d = db.lock();
    return d ? d->sweep_pending_unlink() : 0;
  }
  uint64_t sync_vlogs() override {
    auto d = db.lock();
    return d ? d->sync_vlogs() : 0;
  }
  bg::AdjSweep sweep_adj_l0() override {
    auto d = db.lock();
    return d ? d->sweep_adj_l0() : bg::AdjSweep{};
  }
  std::pair<uint64_t, uint64_t> vlog_gc_tick(uint64_t budget) override {
    auto d = db.lock();
    return d ? d->vlog_gc_tick(budget) : std::pair<uint64_t, uint64_t>{0, 0};
  }
  uint64_t compaction_scan(std::string_view reason) override {
    auto d = db.lock();
    return d ? d->compaction_scan(reason) : 0;
  }

 private:
  std::weak_ptr<DbImpl> db;
};

}  // namespace

bool DbImpl::is_graph_cf(ColumnFamilyId cf) { return vset && vset->is_graph_cf(cf); }

std::unique_ptr<bg::KvCompaction> DbImpl::kv_compaction(const bg::CompactionRequest& request) {
  if (!vset || closed.load()) return nullptr;
  auto family = vset->find_column_family(request.cf_id);
  if (!family) return nullptr;

  ver::LevelCompactionStrategy strategy;
  strategy.max_level_sizes = opts.max_level_sizes;
  strategy.level0_file_num_compaction_trigger =
      static_cast<uint32_t>(std::min<uint64_t>(opts.level0_file_num_compaction_trigger, UINT32_MAX));

  ver::compaction::CompactionJob job;
  job.cf = family;
  job.fs = fs;
  job.paths = db_paths;
  job.new_file_number = [versions = vset] { return versions->new_file_number(); };
  job.kv_table_options.filter_policy = engine::sst::BloomFilterPolicy::default_policy();
  job.graph_table_options.filter_policy = job.kv_table_options.filter_policy;
  job.block_cache = vset->table_cache() ? vset->table_cache()->blocks() : nullptr;
  job.filter_policy = job.kv_table_options.filter_policy;
  job.target_file_size = std::max<uint64_t>(1, opts.target_file_size);
  job.max_subcompactions = std::max<uint64_t>(1, opts.max_subcompactions);
  job.compaction_readahead_bytes = opts.compaction_readahead_bytes;
  job.snapshots = vset->snapshots();
  if (rate_limiter) job.rate_limiter = [limiter = rate_limiter](uint64_t bytes) { limiter->acquire(bytes); };
  if (family->cf_type == ColumnFamilyType::Graph && cf::vector_vlog_enabled()) {
    job.vector_hook = std::make_shared<cf::VlogVectorHook>(vector_apply_context(), request.cf_id);
  }

  std::weak_ptr<bg::CompactionTarget> target =
      std::static_pointer_cast<bg::CompactionTarget>(shared_from_this());
  return std::make_unique<LevelCompaction>(vset, std::move(strategy), request.cf_id, std::move(job),
                                           std::move(target));
}

bool DbImpl::has_graph_flush_config(ColumnFamilyId cf) { return graph_flush_config_for_cf(cf).has_value(); }

std::optional<std::string> DbImpl::graph_group_name(ColumnFamilyId cf) {
  auto family = versions.cf_by_id(cf);
  if (!family) return std::nullopt;
  return family->graph_group;
}

bool DbImpl::has_sub_index_flush_config(const std::string& name) {
  return graph_registry->config_by_name(name).has_value();
}

bg::CompactionJob DbImpl::make_graph_job(ColumnFamilyId cf, std::unique_ptr<bg::GraphCompactionPlan> plan,
                                         const bg::GraphJobConfig&) {
  // No graph table executor is attached: the plan is released so that its
  // files can be picked again once one is.
  QV_LOG_WARN(kCompactionTarget, "[DB] no graph compaction executor for cf={}, releasing the plan", cf);
  std::shared_ptr<bg::GraphCompactionPlan> held(std::move(plan));
  return [held] { held->release(); };
}

std::vector<ColumnFamilyId> DbImpl::scan_cf_ids() {
  if (!vset) return {};
  return vset->column_family_ids();
}

std::optional<bg::CompactionHost::Level0> DbImpl::level0(ColumnFamilyId cf) {
  if (!vset) return std::nullopt;
  auto version = vset->cf_handle(cf);
  if (!version) return std::nullopt;
  Level0 out;
  for (const auto& f : version->files(0)) {
    ++out.files;
    out.bytes += f->file_size;
  }
  return out;
}

void DbImpl::note_frozen_l0(ColumnFamilyId cf, uint64_t l0_files, uint64_t stop, bool picker_would_pick,
                            const std::string& reason) {
  QV_LOG_WARN(kCompactionTarget, "[DB] cf={} level 0 holds {} file(s) (stop trigger {}), picker_would_pick={}: {}",
              cf, l0_files, stop, picker_would_pick, reason);
}

void DbImpl::clear_frozen_l0(ColumnFamilyId cf) {
  QV_LOG_DEBUG(kCompactionTarget, "[DB] cf={} level 0 no longer frozen", cf);
}

DbResult<void> DbImpl::apply_compaction_result(const bg::RegisteredCompaction& registered,
                                               bg::CompactionOutput output) {
  auto* result = std::any_cast<ver::compaction::CompactionResult>(&output);
  QV_INVARIANT(result != nullptr, "a level compaction produced no level result");
  const auto& plan = *std::static_pointer_cast<const ver::CompactionPlan>(registered.native);
  // Vectors the merge moved into the value log must be durable before an
  // installed table points at them.
  if (vset->is_graph_cf(plan.cf_id)) {
    if (auto st = sync_cf_vlogs(plan.cf_id); !st) return st;
  }
  compaction::CompactionInstaller installer{*vset, *unlink_queue, vset->table_cache(), {}};
  auto installed = installer.apply_compaction_result(plan, *result);
  // Refreshed after a refusal too: the level-0 counts stay true either way.
  after_table_change();
  return installed;
}

void DbImpl::finish_compaction(const bg::RegisteredCompaction& registered) {
  vset->finish_compaction(*std::static_pointer_cast<const ver::CompactionPlan>(registered.native));
}

void DbImpl::schedule_compactions(ColumnFamilyId cf) {
  if (closed.load() || !worker) return;
  worker->schedule_compactions(std::static_pointer_cast<bg::CompactionHost>(shared_from_this()),
                               bg::full_range_request(cf));
}

std::vector<bg::StaleRegistration> DbImpl::stale_compactions(std::chrono::seconds min_age) {
  std::vector<bg::StaleRegistration> out;
  if (!vset) return out;
  for (auto& stale : vset->stale_compactions(min_age)) {
    out.push_back({static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(stale.age).count()),
                   stale.cf_id, std::move(stale.file_numbers)});
  }
  return out;
}

bool DbImpl::force_finish_compaction(ColumnFamilyId cf, const std::vector<uint64_t>& file_numbers) {
  return vset && vset->force_finish_compaction(cf, file_numbers);
}

uint64_t DbImpl::sweep_pending_unlink() { return unlink_queue ? unlink_queue->sweep() : 0; }

uint64_t DbImpl::compaction_scan(std::string_view reason) {
  if (closed.load() || !worker) return 0;
  auto result = bg::compaction_scan(std::static_pointer_cast<bg::CompactionHost>(shared_from_this()), *worker,
                                    std::string(reason));
  return result.awaiting;
}

void DbImpl::start_compaction_threads() {
  const uint64_t waiting = compaction_scan("startup");
  auto host = std::make_shared<WeakTickHost>(weak_from_this());
  (void)bg::start_compaction_tick_thread(host, tick_settings);
  (void)bg::start_compaction_startup_retry_thread(host, waiting, tick_settings);
}

}  // namespace quorvane::db
