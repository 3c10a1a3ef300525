// Opening and closing the local database, column families and the operations
// that need table files or the value log.
#include "db/db_impl.h"

#include <algorithm>

#include <fmt/format.h>

#include <pthread.h>

#include "db/open/background_flush_scheduler.h"
#include "db/open/numbered_file.h"
#include "db/open/orphan_quarantine.h"
#include "db/open/table_hash_verify.h"
#include "db/open/wal_replay.h"
#include "db/options/db_options.h"
#include "engine/shard/vlog_registry.h"
#include "engine/background/compaction_scan.h"
#include "engine/sst/block_cache.h"
#include "engine/sst/filter.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::db {
namespace {

constexpr std::string_view kTraitTarget = "quorvane::db::db_impl::db_trait";
constexpr std::string_view kFlushTarget = "quorvane::db::db_impl::flush";
constexpr std::string_view kRecoveryTarget = "quorvane::db::db_impl::recovery";

DbError unknown_cf(ColumnFamilyId id) { return DbError::unknown_column_family(fmt::format("{}", id)); }

ColumnFamilyPtr make_cf(ColumnFamilyId id, std::string_view name, ColumnFamilyType type, MergeOperatorPtr merge) {
  auto cf = std::make_shared<ColumnFamily>();
  cf->id = id;
  cf->name = std::string(name);
  cf->cf_type = type;
  cf->merge_operator = std::move(merge);
  // A graph column family named "g:<group>" belongs to that graph group.
  if (type == ColumnFamilyType::Graph && cf->name.starts_with("g:") &&
      cf->name.find(':', 2) == std::string::npos) {
    cf->graph_group = cf->name.substr(2);
  }
  return cf;
}

}  // namespace

DbError compact_range_unsupported(ColumnFamilyId cf, uint64_t level, std::optional<std::string_view> begin,
                                  std::optional<std::string_view> end) {
  return DbError::invalid_argument(
      fmt::format("manual compact_range is not implemented for cf={} level={} begin_len={} end_len={}", cf, level,
                  begin ? begin->size() : 0, end ? end->size() : 0));
}

DbImpl::DbImpl(DbOptions options, std::shared_ptr<util::FileSystem> fs)
    : opts(std::move(options)), fs(std::move(fs)), vlogs(std::make_unique<engine::shard::VlogRegistry>(this->fs)) {}

DbImpl::~DbImpl() {
  if (!closed.exchange(true)) {
    // Dropped without a close: stop the pools and keep the MANIFEST synced;
    // the write-ahead log is left as it is.
    stop_background();
    if (vset) (void)vset->sync_manifest();
  }
  if (hash_verify_thread.joinable()) hash_verify_thread.join();
}

namespace {

bool database_exists(util::FileSystem& fs, const engine::version::DbPaths& paths) {
  auto current = fs.exists(paths.db_dir + "/CURRENT");
  auto manifest = fs.exists(paths.manifest_dir);
  return current && *current && manifest && *manifest;
}

}  // namespace

DbResult<std::shared_ptr<DbImpl>> DbImpl::open_directory(const std::string& path,
                                                         std::shared_ptr<util::FileSystem> fs) {
  QV_LOG_INFO(kRecoveryTarget, "[DB] opening database at '{}'", path);
  auto file = options::DbConfigFile::load(path);
  if (!file) {
    QV_LOG_ERROR(kRecoveryTarget, "[DB] refusing to open '{}': {}", path, file.error().to_string());
    return std::unexpected(file.error());
  }
  if (file->source) {
    QV_LOG_DEBUG(kRecoveryTarget, "[DB] loaded config from file for '{}'", path);
  } else {
    QV_LOG_DEBUG(kRecoveryTarget, "[DB] no config file found ({}), using defaults", path);
  }
  return open(db_options_from_config(*file, path), std::move(fs));
}

DbResult<std::shared_ptr<DbImpl>> DbImpl::open(DbOptions options, std::shared_ptr<util::FileSystem> fs) {
  if (!fs) fs = util::default_file_system();
  const std::string path = options.path;
  QV_LOG_INFO(kRecoveryTarget, "[DB] opening database at '{}'", path);
  auto paths = engine::version::DbPaths::for_directory(path, options.wal_dir, options.sst_dir, options.manifest_dir);
  for (const std::string* dir : {&paths.db_dir, &paths.wal_dir, &paths.sst_dir, &paths.manifest_dir}) {
    if (auto st = fs->create_dirs(*dir); !st) return std::unexpected(DbError::io(st.error()));
  }
  if (!database_exists(*fs, paths)) {
    if (!options.create_if_missing) {
      QV_LOG_ERROR(kRecoveryTarget, "[DB] database does not exist at '{}' and create_if_missing=false", path);
      return std::unexpected(DbError::other("DB does not exist"));
    }
    QV_LOG_INFO(kRecoveryTarget, "[DB] creating new database at '{}'", path);
  } else {
    QV_LOG_INFO(kRecoveryTarget, "[DB] opening existing database at '{}'", path);
  }

  std::shared_ptr<DbImpl> db(new DbImpl(std::move(options), fs));
  db->db_paths = paths;
  const DbOptions& o = db->opts;
  auto blocks = std::make_shared<engine::sst::BlockCache>(o.block_cache_size, std::max<uint64_t>(o.block_cache_shards, 1));
  auto cache = std::make_shared<engine::sst::TableCache>(fs, paths.sst_dir, std::move(blocks),
                                                          engine::sst::BloomFilterPolicy::default_policy(),
                                                          o.max_open_files < 1 ? 1 : uint64_t(o.max_open_files));
  engine::version::MergeOperatorsByName merge_operators;
  for (const auto& init : o.column_families) {
    if (init.merge_operator) merge_operators.emplace(init.name, init.merge_operator);
  }
  const bool repair = o.repair_missing_tables || util::env_flag("QUORVANE_REPAIR_MISSING_TABLES");
  auto recovered = engine::version::VersionSet::recover(fs, paths, cache, merge_operators, repair);
  if (!recovered) return std::unexpected(recovered.error());
  db->vset = std::move(*recovered);
  auto& vs = *db->vset;
  db->manifest_file_counter = vs.current_next_file();

  // No file number found on disk may be handed out again, not even one the
  // MANIFEST never heard of (a flush that died before its install).
  uint64_t on_disk = open::max_numbered_file(*fs, paths.wal_dir, ".wal");
  for (std::string_view suffix : {".sst", ".gsst", ".del"}) {
    on_disk = std::max(on_disk, open::max_numbered_file(*fs, paths.sst_dir, suffix));
  }
  if (on_disk >= vs.current_next_file()) {
    engine::version::VersionEdit raise;
    raise.cf_id = engine::version::kSystemCfId;
    raise.cf_type = ColumnFamilyType::System;
    raise.next_file = on_disk + 1;
    if (auto st = vs.log_and_apply({raise}, true); !st) return std::unexpected(st.error());
  }
  db->floor_file_number = vs.new_file_number();

  const uint64_t recovered_seq =
      std::max({vs.last_sequence(), vs.latest_sequence(), vs.last_allocated_sequence()});
  db->versions.allocated_sequence.store(recovered_seq);
  db->versions.last_sequence.store(recovered_seq);

  if (auto st = db->register_column_families(); !st) return std::unexpected(st.error());
  auto segments = db->start_log();
  if (!segments) return std::unexpected(segments.error());
  db->set_table_source(std::make_shared<VersionSetTableSource>(db->vset));
  // The pools and the flush scheduler run before the replay: memtables the
  // replay fills are flushed as they freeze instead of piling up in memory.
  db->start_background();
  if (auto st = db->replay_log(std::move(*segments)); !st) return std::unexpected(st.error());

  // The counter, persisted: a crash from here on never reuses a number this
  // run may hand out.
  engine::version::VersionEdit persist;
  persist.cf_id = engine::version::kSystemCfId;
  persist.cf_type = ColumnFamilyType::System;
  persist.next_file = vs.new_file_number();
  if (auto st = vs.log_and_apply({persist}, true); !st) return std::unexpected(st.error());

  db->cleanup_orphan_tables();
  if (util::env_flag("QUORVANE_SST_HASH_VERIFY_ON_BOOT")) {
    db->hash_verify_thread = std::thread([fs, dir = paths.sst_dir, raw = db.get()] {
      pthread_setname_np(pthread_self(), "sst-hash-verify");
      (void)open::verify_sst_hashes(*fs, dir, raw->closed);
    });
  }
  db->after_table_change();
  db->start_compaction_threads();
  QV_LOG_INFO(kRecoveryTarget, "[DB] database '{}' opened successfully", path);
  return db;
}

DbResult<void> DbImpl::register_column_families() {
  auto& vs = *vset;
  for (const auto& init : opts.column_families) {
    if (!vs.find_column_family(init.id)) {
      auto record = engine::version::open_column_family(init.id, init.cf_type, init.name, vs.table_cache(),
                                                        init.merge_operator);
      if (auto st = vs.insert_cf(std::move(record)); !st) return std::unexpected(st.error());
    }
  }
  // This run's records: every family the version set holds, under the name
  // and merge operator the options give for its id.
  for (const auto& family : vs.column_families()) {
    std::string name = family->name;
    ColumnFamilyType type = family->cf_type;
    MergeOperatorPtr merge = family->merge_operator;
    for (const auto& init : opts.column_families) {
      if (init.id != family->id) continue;
      name = init.name;
      type = init.cf_type;
      merge = init.merge_operator;
    }
    if (auto st = versions.insert_cf(make_cf(family->id, name, type, std::move(merge))); !st) {
      return std::unexpected(st.error());
    }
  }
  return {};
}

DbResult<std::vector<open::WalSegmentFile>> DbImpl::start_log() {
  std::vector<ColumnFamilyId> ids;
  for (const auto& cf : versions.column_families()) ids.push_back(cf->id);

  std::vector<open::WalSegmentFile> segments;
  if (opts.enable_write_ahead_log) {
    // Listed before the rotator creates this run's segments, which are then
    // never replayed.
    // A log directory that cannot be listed fails the open: its segments
    // would go unreplayed and the numbering could restart over them.
    if (auto names = fs->list_dir(db_paths.wal_dir); !names) return std::unexpected(DbError::io(names.error()));
    segments = open::list_wal_segments(*fs, db_paths.wal_dir);
    // Without its log the database would acknowledge writes it cannot
    // recover, and an old segment would later be replayed over newer
    // flushed rows: the open fails instead.
    auto rotation = engine::wal::WalRotation::open(fs, db_paths.wal_dir, opts.write_sync);
    if (!rotation) {
      QV_LOG_ERROR(kTraitTarget, "[DB] failed to open WAL rotator: {}", rotation.error().to_string());
      return std::unexpected(rotation.error());
    }
    wal_rotation = std::move(*rotation);
    QV_LOG_INFO(kTraitTarget, "[DB] WAL rotation enabled at {}", db_paths.wal_dir);
  } else {
    QV_LOG_INFO(kTraitTarget, "[DB] WAL disabled (distributed mode — Raft log is WAL)");
  }
  const uint64_t min_log = vset->min_log_number();
  if (wal_rotation) {
    std::lock_guard guard(earlier_segments_lock);
    for (const auto& s : segments) earlier_segments.emplace_back(s.log_number, s.path);
  }
  // Replayed rows live in segments of earlier runs: the memtables holding
  // them name the oldest such segment, so no segment is deleted before those
  // rows are in tables.
  uint64_t log_number = wal_rotation ? wal_rotation->current_log() : 0;
  for (const auto& s : segments) {
    if (wal_rotation && s.log_number >= min_log) {
      log_number = std::min(log_number, s.log_number);
      break;
    }
  }
  mem = std::make_unique<engine::mem::MemTableSet>(versions.last_sequence.load(), ids, log_number);
  if (!wal_rotation) segments.clear();
  if (!segments.empty()) replay_log_number.store(log_number);
  return segments;
}

DbResult<void> DbImpl::replay_log(std::vector<open::WalSegmentFile> segments) {
  if (segments.empty()) return {};
  const uint64_t min_log = vset->min_log_number();
  struct EndReplay {
    std::atomic<uint64_t>& number;
    ~EndReplay() { number.store(0); }
  } end_replay{replay_log_number};

  auto apply = [this](WriteBatch batch) -> DbResult<void> {
    DbResult<ApplyAck> applied;
    if (batch.has_conditional) {
      // The condition passed before the record was logged; it is not
      // evaluated again.
      if (auto t = conditional_target(batch); !t) return std::unexpected(t.error());
      applied = resolve_conditional_entry(WriteBatch::strip_conditions(batch.entries), std::nullopt);
    } else {
      applied = resolve_conditional_entry(std::move(batch), std::nullopt);
    }
    if (!applied) return std::unexpected(applied.error());
    return {};
  };
  auto report = open::replay_wal_segments(*fs, segments, min_log, apply);
  if (!report) return std::unexpected(report.error());
  if (report->records_applied > 0) {
    QV_LOG_INFO(kRecoveryTarget, "[DB] WAL replay: recovered {} record(s) from {} standalone WAL segment(s)",
                report->records_applied, segments.size());
  }
  return {};
}

void DbImpl::start_background() {
  unlink_queue = std::make_unique<compaction::PendingUnlink>(fs);
  tick_settings = engine::background::TickSettings::from_env();
  if (opts.compaction_rate_limit_bytes_per_sec > 0) {
    rate_limiter = std::make_shared<engine::background::RateLimiter>(opts.compaction_rate_limit_bytes_per_sec);
  }
  worker = engine::background::BackgroundWorker::create(std::max<uint64_t>(1, opts.max_background_flushes),
                                                        std::max<uint64_t>(1, opts.max_background_compactions));
  flush::FlushEnv env;
  env.fs = fs;
  env.versions = vset;
  env.memtables = mem.get();
  auto table_build = [](const TableBuildOptions& t) {
    return flush::FlushTableOptions{t.filter_policy, t.block_size, t.restart_interval};
  };
  env.system_table_options = table_build(opts.system_table_options);
  env.table_options = table_build(opts.table_options);
  env.filters_off = opts.skip_filter_blocks;
  env.level0_file_num_compaction_trigger = opts.level0_file_num_compaction_trigger;
  env.wal = wal_rotation.get();
  env.request_compaction = [self = weak_from_this()](ColumnFamilyId cf) {
    if (auto db = self.lock()) db->schedule_compactions(cf);
  };
  if (rate_limiter) env.charge_rate_limiter = [limiter = rate_limiter](uint64_t bytes) { limiter->acquire(bytes); };
  std::weak_ptr<DbImpl> self = weak_from_this();
  env.graph_cfs_due_for_flush = [self]() -> std::vector<ColumnFamilyId> {
    if (auto db = self.lock()) return db->graph_flush_due();
    return {};
  };
  env.sync_cf_value_logs = [self](ColumnFamilyId cf) -> DbResult<void> {
    if (auto db = self.lock()) return db->sync_cf_vlogs(cf);
    return {};
  };
  env.graph_registry = graph_registry;
  // Freezes and graph-flushed rows take their sequences where writes do.
  env.take_sequence = [this] { return versions.take_and_publish_one(); };
  env.replaying_log_number = [this] { return replay_log_number.load(); };
  flusher = std::make_unique<flush::Flusher>(std::move(env));
  graph_coord = std::make_unique<flush::GraphCoordinator>(vset, graph_registry, opts.graph_compaction);
  background_flushes = std::make_shared<open::BackgroundFlushScheduler>(
      worker, std::static_pointer_cast<engine::background::FlushTarget>(shared_from_this()));
  set_flush_scheduler(background_flushes);
  auto_tuner = engine::background::AutoTuner::spawn(worker, engine::background::AutoTunerSettings::from_env());
}

void DbImpl::cleanup_orphan_tables() {
  if (vset->recovery_inconsistent()) {
    open::log_orphan_cleanup_skipped();
    return;
  }
  open::OrphanSweep sweep;
  sweep.sst_dir = db_paths.sst_dir;
  for (const auto& family : vset->column_families()) {
    std::vector<uint64_t> numbers;
    if (auto v = family->current()) {
      for (int level = 0; level < engine::version::kNumLevels; ++level) {
        for (const auto& f : v->files(level)) numbers.push_back(f->file_number);
      }
    }
    open::add_live_files(sweep.folders, family->directory(), numbers, family->delete_source_gen.load());
  }
  sweep.pinned = pins.pinned_files();
  sweep.file_number_floor = floor_file_number;
  sweep.run_tag = open::quarantine_run_tag();
  sweep.retain_secs = open::quarantine_retain_secs();
  sweep.obsolete_below = manifest_file_counter;
  sweep.max_quarantine_bytes = open::quarantine_max_bytes();
  (void)open::cleanup_orphans(*fs, sweep);
}

void DbImpl::stop_background() {
  if (auto_tuner) auto_tuner.reset();
  if (worker) worker->shutdown();
  // No compaction runs any more: every file that left the versions goes now.
  if (unlink_queue) {
    if (const size_t drained = unlink_queue->force_drain(); drained > 0) {
      QV_LOG_INFO(kTraitTarget, "[DB] pending_unlink force-drained {} obsolete file(s) at close", drained);
    }
  }
}

DbResult<void> DbImpl::close() {
  if (closed.exchange(true)) return {};
  QV_LOG_INFO(kTraitTarget, "[DB] closing database");
  stop_background();
  { auto all = flush_locks.lock_all(); }
  // Value logs are synced and released with the database.
  (void)engine::shard::Vlog::close(*vlogs);
  if (vset) (void)vset->sync_manifest();
  if (wal_rotation) {
    if (auto r = wal_rotation->sync(); !r) {
      QV_LOG_WARN(kTraitTarget, "[DB] WAL shutdown sync failed: {}", r.error().to_string());
    }
  }
  return {};
}

// --- column families ---

namespace {

// Adds the family to the durable version set (a synced MANIFEST record)
// unless it holds that id already.
DbResult<void> record_family(engine::version::VersionSet& vs, ColumnFamilyId id, std::string_view name,
                             ColumnFamilyType type, const MergeOperatorPtr& merge) {
  if (vs.find_column_family(id)) return {};
  return vs.insert_cf(engine::version::open_column_family(id, type, std::string(name), vs.table_cache(), merge));
}

std::optional<ColumnFamilyId> durable_id_by_name(const engine::version::VersionSet& vs, std::string_view name) {
  for (const auto& family : vs.column_families()) {
    if (family->name == name) return family->id;
  }
  return std::nullopt;
}

}  // namespace

DbResult<ColumnFamilyPtr> DbImpl::create_column_family(std::string_view name, MergeOperatorPtr merge,
                                                       ColumnFamilyType type) {
  std::lock_guard guard(cf_create_lock);
  if (versions.id_by_name(name) || durable_id_by_name(*vset, name)) {
    QV_LOG_WARN(kTraitTarget, "[DB] create_column_family: CF '{}' already exists", name);
    return std::unexpected(DbError::column_family_exists(std::string(name)));
  }
  ColumnFamilyId id = vset->allocate_node_local_cf_id();
  while (versions.cf_by_id(id)) id = vset->allocate_node_local_cf_id();
  QV_LOG_INFO(kTraitTarget, "[DB] creating column family '{}' with id={} type={}", name, id,
              engine::version::column_family_type_name(type));
  if (auto st = record_family(*vset, id, name, type, merge); !st) return std::unexpected(st.error());
  auto cf = make_cf(id, name, type, std::move(merge));
  if (auto r = versions.insert_cf(cf); !r) return std::unexpected(r.error());
  mem->insert_cf(id, latest_sequence());
  if (wal_rotation) {
    if (auto m = mem->cf_memtables(id)) {
      m->active->set_log_number(mem->log_number_for(id, wal_rotation->current_log()));
    }
  }
  QV_LOG_DEBUG(kTraitTarget, "[DB] column family '{}' (id={}) created successfully", name, id);
  return cf;
}

DbResult<ColumnFamilyPtr> DbImpl::create_column_family_default(std::string_view name, MergeOperatorPtr merge) {
  return create_column_family(name, std::move(merge), ColumnFamilyType::User);
}

DbResult<ColumnFamilyId> DbImpl::create_column_family_with_id(ColumnFamilyId id, std::string_view name,
                                                              MergeOperatorPtr merge, ColumnFamilyType type) {
  {
    std::lock_guard guard(cf_create_lock);
    // The id decides first: a family pinned at an id another name holds must
    // not be reported as created, whatever else exists.
    std::optional<std::string> holder;
    if (auto at_id = versions.cf_by_id(id)) {
      holder = at_id->name;
    } else if (auto durable = vset->find_column_family(id)) {
      holder = durable->name;
    }
    if (holder && *holder != name) {
      return std::unexpected(DbError::invalid_argument(fmt::format(
          "cannot create column family '{}' at id {}: that id already holds '{}'", name, id, *holder)));
    }
    if (!holder && !versions.id_by_name(name) && !durable_id_by_name(*vset, name)) {
      QV_LOG_INFO(kFlushTarget, "[DB] creating id-pinned column family '{}' id={} type={}", name, id,
                  engine::version::column_family_type_name(type));
      // A concurrent creation of the same id got there first: that is the
      // family asked for.
      if (auto st = record_family(*vset, id, name, type, merge);
          !st && st.error().kind != engine::DbErrorKind::ColumnFamilyExists) {
        return std::unexpected(st.error());
      }
      auto r = versions.insert_cf(make_cf(id, name, type, std::move(merge)));
      if (!r && r.error().kind != engine::DbErrorKind::ColumnFamilyExists) return std::unexpected(r.error());
      if (r) {
        mem->insert_cf(id, latest_sequence());
        if (wal_rotation) {
          if (auto m = mem->cf_memtables(id)) {
            m->active->set_log_number(mem->log_number_for(id, wal_rotation->current_log()));
          }
        }
      }
      QV_LOG_DEBUG(kFlushTarget, "[DB] id-pinned column family '{}' (id={}) created successfully", name, id);
    }
  }
  // The id the name lives under, which is not the one asked for when the
  // name already existed elsewhere.
  if (auto found = column_family_id(name)) return *found;
  return std::unexpected(DbError::other(fmt::format(
      "column family '{}' is absent immediately after a successful pinned create at id {}", name, id)));
}

DbResult<void> DbImpl::drop_column_family(ColumnFamilyId cf) {
  QV_LOG_INFO(kTraitTarget, "[DB] dropping column family id={}", cf);
  std::lock_guard guard(cf_create_lock);
  if (!versions.cf_by_id(cf)) return std::unexpected(DbError::unknown_column_family(fmt::format("ColumnFamilyId {} not found", cf)));
  engine::version::ColumnFamilyPtr dropped;
  if (vset->find_column_family(cf)) {
    auto st = vset->remove_cf(cf);
    if (!st) return std::unexpected(st.error());
    dropped = std::move(*st);
  }
  auto removed = versions.remove_cf(cf);
  if (!removed) return std::unexpected(removed.error());
  mem->remove_cf(cf);
  // The family's table files leave with it, after the delay that lets readers
  // still holding its last version finish; else they would stay on disk for
  // good.
  size_t queued = 0;
  if (auto last = dropped ? dropped->current() : nullptr) {
    const auto& cache = vset->table_cache();
    for (int level = 0; level < engine::version::kNumLevels; ++level) {
      for (const auto& f : last->files(level)) {
        std::string path =
            engine::version::cf_table_file_path(*fs, db_paths, f->file_number, f->file_type, dropped->directory());
        if (cache) (void)cache->evict(f->file_number);
        unlink_queue->queue(f, std::move(path), f->file_type);
        ++queued;
      }
    }
  }
  if (queued > 0) {
    QV_LOG_INFO(kTraitTarget, "[DB] cf={} dropped: queued {} on-disk file(s) for delayed unlink", cf, queued);
  }
  QV_LOG_DEBUG(kTraitTarget, "[DB] column family id={} dropped", cf);
  return {};
}

std::optional<ColumnFamilyId> DbImpl::column_family_id(std::string_view name) { return versions.id_by_name(name); }

// --- flushes ---

void DbImpl::after_table_change() {
  for (const auto& cf : versions.column_families()) {
    auto v = vset->cf_handle(cf->id);
    cf->level0_files.store(v ? v->files(0).size() : 0, std::memory_order_release);
  }
  delete_obsolete_earlier_segments();
  apply_compaction_result();
}

void DbImpl::delete_obsolete_earlier_segments() {
  const uint64_t min_log = vset->min_log_number();
  // The MANIFEST's minimum is durable and already ignores memtables without
  // rows, which would otherwise pin every segment of this run.
  if (wal_rotation && min_log != 0) wal_rotation->delete_obsolete_logs(min_log);
  std::lock_guard guard(earlier_segments_lock);
  size_t deleted = 0;
  for (const auto& [number, path] : earlier_segments) {
    if (number >= min_log) break;
    if (auto st = fs->remove_file(path); !st) {
      // Kept for the next try; a file already gone counts as deleted.
      auto exists = fs->exists(path);
      if (!exists || *exists) {
        QV_LOG_WARN(kFlushTarget, "[DB] failed to delete obsolete WAL segment {}: {}", path, st.error().message());
        break;
      }
    }
    QV_LOG_INFO(kFlushTarget, "[DB] deleted obsolete WAL segment {} (log_number={} < min_log_number={})", path,
                number, min_log);
    ++deleted;
  }
  earlier_segments.erase(earlier_segments.begin(), earlier_segments.begin() + static_cast<ptrdiff_t>(deleted));
}

void DbImpl::flush_memtables(std::vector<engine::mem::MemTablePtr> memtables) {
  // The flush command runs the job (run_flush_job) and logs its error.
  engine::background::FlushCommand({memtables.begin(), memtables.end()},
                                   std::weak_ptr<engine::background::FlushJobTarget>(weak_from_this()))
      .run();
}

DbResult<void> DbImpl::flush_frozen(ColumnFamilyId cf, const engine::mem::MemTablePtr& frozen) {
  DbResult<void> st;
  {
    auto held = flush_locks.lock(cf);
    if (vset->is_graph_cf(cf)) {
      const engine::mem::MemTablePtr one[] = {frozen};
      // Rows of an earlier graph flush that failed are still waiting in the
      // set: they go into this flush, else they would never reach a table.
      const auto batch = flush::order_flush_batch(one, *mem);
      st = batch.empty() ? DbResult<void>{} : flusher->flush_graph(batch);
    } else {
      // Oldest first, an earlier failed flush's memtable included, so that
      // table numbers follow memtable age.
      const engine::mem::MemTablePtr one[] = {frozen};
      for (const auto& m : flush::order_flush_batch(one, *mem)) {
        st = flusher->flush_memtable(m);
        if (!st) break;
      }
    }
  }
  after_table_change();
  return st;
}

DbResult<void> DbImpl::flush(ColumnFamilyId cf) {
  QV_LOG_INFO(kFlushTarget, "[DB] manual flush requested for cf={}", cf);
  if (!versions.cf_by_id(cf)) return std::unexpected(unknown_cf(cf));
  if (!flusher) return std::unexpected(DbError::unavailable("the database is not open"));
  // The freeze takes a sequence of its own and, with a log, starts a new
  // segment so that the frozen rows' segments can go once they are in a
  // table. It holds the write gate: a writer appends its log record and
  // inserts its rows under the gate, so no row can land in the frozen
  // memtable while its record goes to the new segment (replayed again after
  // its table is written), nor reach the frozen memtable after the flush has
  // read it.
  DbResult<engine::mem::MemTablePtr> frozen = [&]() -> DbResult<engine::mem::MemTablePtr> {
    spin_take_gate();
    struct Release {
      DbImpl* db;
      ~Release() { db->release_gate_and_wake(); }
    } release{this};
    auto at = take_freeze_point();
    if (!at) return std::unexpected(at.error());
    if (vset->is_graph_cf(cf)) return mem->freeze_and_pick(cf, at->sequence, at->log_number);
    auto active = mem->freeze_active(cf, at->sequence, at->log_number);
    if (!active) return std::unexpected(active.error());
    return engine::mem::MemTablePtr();
  }();
  if (!frozen) return std::unexpected(frozen.error());
  if (*frozen) return flush_frozen(cf, *frozen);
  // Oldest first, so a newer table never holds older rows of a key than an
  // older table.
  while (auto next = mem->pick_flush_candidate(cf)) {
    if (auto st = flush_frozen(cf, next); !st) return st;
  }
  return {};
}

void DbImpl::flush_before_close() {
  if (closed.load()) return;
  if (flusher) {
    flush::CloseSteps steps;
    steps.closed = &closed;
    steps.sync_value_logs = [this] { return engine::shard::Vlog::close(*vlogs); };
    // Background flushes finish first; the ones queued meanwhile find their
    // memtables written already.
    auto all = flush_locks.lock_all();
    flush::flush_before_close(*flusher, steps);
  }
  (void)close();
}

DbResult<void> DbImpl::compact_range(ColumnFamilyId cf, uint64_t level, std::optional<std::string_view> begin,
                                     std::optional<std::string_view> end) {
  return std::unexpected(compact_range_unsupported(cf, level, begin, end));
}

DbResult<void> DbImpl::flush_memtable(const engine::mem::MemTablePtr& memtable) {
  if (!flusher) return std::unexpected(DbError::unavailable("the database is not open"));
  return flush_frozen(memtable->cf_id(), memtable);
}

// --- graph column families (no table files or value log yet) ---

DbResult<std::vector<std::string>> DbImpl::graph_sst_paths(ColumnFamilyId cf) {
  auto list = graph_sst_file_list(cf);
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> out;
  out.reserve(list->size());
  for (auto& [path, meta] : *list) out.push_back(std::move(path));
  return out;
}

DbResult<std::vector<std::pair<std::string, engine::sst::FileMetaDataPtr>>> DbImpl::graph_sst_file_list(
    ColumnFamilyId cf) {
  std::vector<std::pair<std::string, engine::sst::FileMetaDataPtr>> out;
  auto family = vset->find_column_family(cf);
  if (!family) return out;
  auto version = family->current();
  if (!version) return out;
  for (int level = 0; level < engine::version::kNumLevels; ++level) {
    for (const auto& f : version->files(level)) {
      if (f->file_type != engine::sst::FileType::GraphSst) continue;
      out.emplace_back(engine::version::cf_table_file_path(*fs, db_paths, f->file_number,
                                                           engine::sst::FileType::GraphSst, family->directory()),
                       f);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second->file_number < b.second->file_number; });
  return out;
}

DbResult<std::unordered_set<uint64_t>> DbImpl::graph_tombstones(ColumnFamilyId cf) {
  return graph_tombstones_for_partition(cf, std::nullopt);
}

DbResult<std::unordered_set<uint64_t>> DbImpl::graph_tombstones_for_partition(ColumnFamilyId cf,
                                                                              std::optional<uint32_t> partition) {
  std::unordered_set<uint64_t> out;
  auto family = vset->find_column_family(cf);
  if (!family) return out;
  // Stored tags: 0 for an unpartitioned graph, partition + 1 otherwise.
  const uint64_t wanted = partition ? uint64_t{*partition} + 1 : 0;
  std::lock_guard guard(family->delete_source_mutex);
  for (const auto& e : family->delete_source.entries) {
    if (e.stored_partition == wanted) out.insert(e.node_id);
  }
  return out;
}

DbResult<std::optional<std::string>> DbImpl::vlog_get(ColumnFamilyId, std::optional<uint32_t>, std::string_view) {
  return std::unexpected(DbError::unavailable("the value log is not attached to this database"));
}

void DbImpl::register_graph_flush_config(std::string_view group, GraphFlushConfig config) {
  graph_registry->register_config(group, config);
}

void DbImpl::register_graph_hooks(std::string_view group, GraphBeforeFlushHook before, GraphAfterFlushHook after) {
  graph_registry->register_hooks(group, std::move(before), std::move(after));
}

std::optional<GraphFlushConfig> DbImpl::graph_flush_config_for_cf(ColumnFamilyId cf) {
  auto group = graph_group_name(cf);
  if (!group) return std::nullopt;
  return graph_registry->config_by_name(*group);
}

void DbImpl::install_graph_table_writer(flush::GraphTableWriterPtr writer) {
  if (flusher) flusher->set_graph_writer(std::move(writer));
}

}  // namespace quorvane::db
