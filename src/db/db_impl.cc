// Opening and closing the local database, column families and the operations
// that need table files or the value log.
#include "db/db_impl.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/wal/log_reader.h"
#include "util/log.h"

namespace quorvane::db {
namespace {

constexpr std::string_view kTraitTarget = "quorvane::db::db_impl::db_trait";
constexpr std::string_view kFlushTarget = "quorvane::db::db_impl::flush";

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

DbImpl::DbImpl(DbOptions options, std::shared_ptr<util::FileSystem> fs) : opts(std::move(options)), fs(std::move(fs)) {}

DbImpl::~DbImpl() { (void)close(); }

DbResult<std::shared_ptr<DbImpl>> DbImpl::open(DbOptions options, std::shared_ptr<util::FileSystem> fs) {
  if (!fs) fs = util::default_file_system();
  if (auto st = fs->create_dirs(options.path); !st) return std::unexpected(DbError::io(st.error()));
  std::shared_ptr<DbImpl> db(new DbImpl(std::move(options), fs));
  DbOptions& o = db->opts;

  std::vector<ColumnFamilyId> ids;
  for (const auto& init : o.column_families) {
    auto r = db->versions.insert_cf(make_cf(init.id, init.name, init.cf_type, init.merge_operator));
    if (!r) return std::unexpected(r.error());
    ids.push_back(init.id);
  }

  std::vector<uint64_t> earlier;
  if (o.enable_write_ahead_log) {
    const std::string wal_dir = o.wal_dir.value_or(o.path + "/wal");
    // Segments of earlier runs. A directory that exists but cannot be listed
    // fails the open: numbering would restart at 1 and could truncate a
    // segment.
    if (auto st = fs->create_dirs(wal_dir); st) {
      auto names = fs->list_dir(wal_dir);
      if (!names) return std::unexpected(DbError::io(names.error()));
      for (const auto& name : *names) {
        if (auto n = engine::wal::parse_wal_file_name(name)) earlier.push_back(*n);
      }
      std::sort(earlier.begin(), earlier.end());
    }
    auto rotation = engine::wal::WalRotation::open(fs, wal_dir, o.write_sync);
    if (rotation) {
      db->wal_rotation = std::move(*rotation);
    } else {
      QV_LOG_WARN(kTraitTarget, "[DB] failed to open WAL rotator: {}, WAL disabled", rotation.error().to_string());
      earlier.clear();
    }
  } else {
    QV_LOG_INFO(kTraitTarget, "[DB] WAL disabled (distributed mode — Raft log is WAL)");
  }
  db->mem = std::make_unique<engine::mem::MemTableSet>(0, ids, db->wal_rotation ? db->wal_rotation->current_log() : 0);
  if (auto r = db->replay_wal(earlier); !r) return std::unexpected(r.error());
  return db;
}

DbResult<void> DbImpl::replay_wal(const std::vector<uint64_t>& segments) {
  for (uint64_t number : segments) {
    const std::string path = wal_rotation->dir() + "/" + engine::wal::wal_file_name(number);
    auto file = fs->new_sequential_file(path);
    if (!file) return std::unexpected(DbError::io(file.error()));
    engine::wal::LogReader reader(std::move(*file));
    uint64_t records = 0;
    while (true) {
      auto rec = reader.read_record();
      if (!rec) {
        QV_LOG_WARN(kTraitTarget,
                    "[DB] WAL replay: read error in segment {} (log_number={}): {}; halting recovery at the prior "
                    "durable prefix",
                    path, number, rec.error().to_string());
        return {};
      }
      if (!*rec) break;
      auto batch = WriteBatch::decode_wal_entries(**rec);
      if (!batch) {
        QV_LOG_WARN(kTraitTarget,
                    "[DB] WAL replay: undecodable record in segment {} (log_number={}); halting recovery at the "
                    "prior durable prefix",
                    path, number);
        return {};
      }
      ++records;
      DbResult<ApplyAck> applied;
      if (batch->has_conditional) {
        // The condition passed before the record was logged; it is not
        // evaluated again.
        if (auto t = conditional_target(*batch); !t) return std::unexpected(t.error());
        applied = resolve_conditional_entry(WriteBatch::strip_conditions(batch->entries), std::nullopt);
      } else {
        applied = resolve_conditional_entry(std::move(*batch), std::nullopt);
      }
      if (!applied) {
        const auto kind = applied.error().kind;
        if (kind == DbErrorKind::UnknownColumnFamily || kind == DbErrorKind::InvalidArgument) {
          QV_LOG_WARN(kTraitTarget, "[DB] WAL replay: skipping record in segment {} (log_number={}): {}", path,
                      number, applied.error().to_string());
          continue;
        }
        return std::unexpected(applied.error());
      }
    }
    if (reader.valid_after_stop()) {
      QV_LOG_WARN(kTraitTarget,
                  "[DB] WAL replay: segment {} (log_number={}) halted on interior corruption after {} record(s); "
                  "stopping recovery — no later WAL segment will be replayed (point-in-time recovery)",
                  path, number, records);
      return {};
    }
  }
  return {};
}

DbResult<void> DbImpl::close() {
  if (closed.exchange(true)) return {};
  QV_LOG_INFO(kTraitTarget, "[DB] closing database");
  if (wal_rotation) {
    if (auto r = wal_rotation->sync(); !r) {
      QV_LOG_WARN(kTraitTarget, "[DB] WAL shutdown sync failed: {}", r.error().to_string());
    }
  }
  return {};
}

// --- column families ---

DbResult<ColumnFamilyPtr> DbImpl::create_column_family(std::string_view name, MergeOperatorPtr merge,
                                                       ColumnFamilyType type) {
  std::lock_guard guard(cf_create_lock);
  if (versions.id_by_name(name)) return std::unexpected(DbError::column_family_exists(std::string(name)));
  const ColumnFamilyId id = versions.allocate_node_local_cf_id();
  auto cf = make_cf(id, name, type, std::move(merge));
  if (auto r = versions.insert_cf(cf); !r) return std::unexpected(r.error());
  mem->insert_cf(id, latest_sequence());
  if (wal_rotation) {
    if (auto m = mem->cf_memtables(id)) {
      m->active->set_log_number(mem->log_number_for(id, wal_rotation->current_log()));
    }
  }
  return cf;
}

DbResult<ColumnFamilyPtr> DbImpl::create_column_family_default(std::string_view name, MergeOperatorPtr merge) {
  return create_column_family(name, std::move(merge), ColumnFamilyType::User);
}

DbResult<ColumnFamilyId> DbImpl::create_column_family_with_id(ColumnFamilyId id, std::string_view name,
                                                              MergeOperatorPtr merge, ColumnFamilyType type) {
  std::lock_guard guard(cf_create_lock);
  if (auto existing = versions.id_by_name(name)) return *existing;
  auto r = versions.insert_cf(make_cf(id, name, type, std::move(merge)));
  if (!r) return std::unexpected(r.error());
  mem->insert_cf(id, latest_sequence());
  if (wal_rotation) {
    if (auto m = mem->cf_memtables(id)) {
      m->active->set_log_number(mem->log_number_for(id, wal_rotation->current_log()));
    }
  }
  return id;
}

DbResult<void> DbImpl::drop_column_family(ColumnFamilyId cf) {
  std::lock_guard guard(cf_create_lock);
  auto removed = versions.remove_cf(cf);
  if (!removed) return std::unexpected(removed.error());
  mem->remove_cf(cf);
  return {};
}

std::optional<ColumnFamilyId> DbImpl::column_family_id(std::string_view name) { return versions.id_by_name(name); }

// --- maintenance ---

DbResult<void> DbImpl::flush(ColumnFamilyId cf) {
  QV_LOG_INFO(kFlushTarget, "[DB] manual flush requested for cf={}", cf);
  if (!versions.cf_by_id(cf)) return std::unexpected(unknown_cf(cf));
  if (auto frozen = freeze_and_schedule(cf); !frozen) return std::unexpected(frozen.error());
  return {};
}

DbResult<void> DbImpl::compact_range(ColumnFamilyId cf, uint64_t level, std::optional<std::string_view> begin,
                                     std::optional<std::string_view> end) {
  return std::unexpected(compact_range_unsupported(cf, level, begin, end));
}

DbResult<void> DbImpl::flush_memtable(const engine::mem::MemTablePtr&) {
  return std::unexpected(DbError::unavailable("table files are not available: memtables cannot be flushed yet"));
}

// --- graph column families (no table files or value log yet) ---

DbResult<std::vector<std::string>> DbImpl::graph_sst_paths(ColumnFamilyId) {
  return std::vector<std::string>();
}

DbResult<std::vector<std::pair<std::string, engine::sst::FileMetaDataPtr>>> DbImpl::graph_sst_file_list(
    ColumnFamilyId) {
  return std::vector<std::pair<std::string, engine::sst::FileMetaDataPtr>>();
}

DbResult<std::unordered_set<uint64_t>> DbImpl::graph_tombstones(ColumnFamilyId) {
  return std::unordered_set<uint64_t>();
}

DbResult<std::unordered_set<uint64_t>> DbImpl::graph_tombstones_for_partition(ColumnFamilyId,
                                                                              std::optional<uint32_t>) {
  return std::unordered_set<uint64_t>();
}

DbResult<std::optional<std::string>> DbImpl::vlog_get(ColumnFamilyId, std::optional<uint32_t>, std::string_view) {
  return std::unexpected(DbError::unavailable("the value log is not attached to this database"));
}

void DbImpl::register_graph_flush_config(std::string_view group, GraphFlushConfig config) {
  std::lock_guard guard(graph_lock);
  graph_flush_configs[std::string(group)] = config;
}

void DbImpl::register_graph_hooks(std::string_view group, GraphBeforeFlushHook before, GraphAfterFlushHook after) {
  std::lock_guard guard(graph_lock);
  graph_hooks[std::string(group)] = {std::move(before), std::move(after)};
}

}  // namespace quorvane::db
