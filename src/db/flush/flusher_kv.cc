// Key-value flush: frozen memtables to level-0 tables.
#include <algorithm>

#include <fmt/format.h>

#include "db/flush/buffered_writer.h"
#include "db/flush/flusher.h"
#include "engine/format/internal_key.h"
#include "engine/sst/file_io.h"
#include "engine/sst/table_builder.h"
#include "util/error.h"
#include "util/log.h"

namespace quorvane::db::flush {
namespace {

constexpr const char* kTarget = "quorvane::db::db_impl::flush";
constexpr const char* kTraitTarget = "quorvane::db::db_impl::db_trait";

using engine::ColumnFamilyType;
using engine::ValueType;
using engine::version::VersionEdit;
using engine::version::VersionSet;

std::vector<engine::version::FlushEvidence> evidence_of(const engine::mem::MemTable& m) {
  std::vector<engine::version::FlushEvidence> out;
  for (const auto& [shard, index] : m.highest_positions()) out.push_back({shard, index});
  return out;
}

}  // namespace

struct Flusher::WrittenTable {
  ColumnFamilyId cf = 0;
  ColumnFamilyType cf_type = ColumnFamilyType::User;
  uint64_t file_number = 0;
  std::string path;
  engine::sst::FileMetaData meta;
  uint64_t max_sequence = 0;
  uint64_t walked = 0;
};

SplitBatch split_flush_batch(std::span<const MemTablePtr> batch, const VersionSet& versions) {
  SplitBatch out;
  for (const auto& m : batch) {
    const ColumnFamilyId cf = m->cf_id();
    if (!versions.is_graph_cf(cf)) {
      out.kv.push_back(m);
      continue;
    }
    auto it = std::find_if(out.graph_groups.begin(), out.graph_groups.end(),
                           [&](const auto& g) { return g.first == cf; });
    if (it == out.graph_groups.end()) {
      out.graph_groups.emplace_back(cf, std::vector<MemTablePtr>{});
      it = std::prev(out.graph_groups.end());
    }
    it->second.push_back(m);
  }
  return out;
}

uint64_t covered_raft_index(const engine::mem::MemTable& m) {
  uint64_t covered = 0;
  for (const auto& [origin, position] : m.highest_positions()) covered = std::max(covered, position);
  return covered;
}

Flusher::Flusher(FlushEnv env) : e(std::move(env)), graph_writer(e.graph_writer) {
  QV_INVARIANT(e.fs && e.versions && e.memtables, "a flusher needs a file system, a version set and memtables");
}

uint64_t Flusher::fresh_sequence() {
  return e.take_sequence ? e.take_sequence() : e.versions->allocate_sequence();
}

uint64_t Flusher::freeze_log_number() const {
  if (e.wal == nullptr) return 0;
  // While the log of earlier runs is replayed, its rows not yet replayed
  // live only in those segments: nothing may name a later one.
  if (e.replaying_log_number) {
    if (const uint64_t replaying = e.replaying_log_number(); replaying != 0) return replaying;
  }
  return e.wal->current_log();
}

uint64_t Flusher::min_log_after(std::span<const MemTablePtr> flushed) const {
  if (const uint64_t in_use = e.memtables->min_log_in_use(flushed); in_use != 0) return in_use;
  return freeze_log_number();
}

void Flusher::delete_obsolete_logs() {
  if (e.wal == nullptr) return;
  if (const uint64_t min_log = e.memtables->min_log_number(); min_log != 0) e.wal->delete_obsolete_logs(min_log);
}

// Writes the memtable to a complete table under its final name. None when the
// memtable holds no entry (no file is left behind). On failure the temporary
// file is removed.
DbResult<std::optional<Flusher::WrittenTable>> Flusher::write_kv_table(const MemTablePtr& memtable) {
  auto& fs = *e.fs;
  WrittenTable t;
  t.cf = memtable->cf_id();
  t.file_number = e.versions->new_file_number();
  t.path = engine::version::table_file_path(e.versions->paths(), t.file_number, engine::sst::FileType::Sst,
                                            std::nullopt);
  QV_LOG_DEBUG(kTraitTarget, "[DB] flushing memtable cf={} to SST file_number={} path={}", t.cf, t.file_number,
               t.path);
  auto tmp = engine::sst::atomic_write_tmp_path(fs, t.path);
  if (!tmp) return std::unexpected(tmp.error());
  auto discard = [&](DbError err) -> DbResult<std::optional<WrittenTable>> {
    (void)fs.remove_file(tmp->tmp_path);
    return std::unexpected(std::move(err));
  };
  auto record = e.versions->column_family(t.cf);
  if (!record) {
    (void)tmp->file->close();
    return discard(record.error());
  }
  t.cf_type = (*record)->cf_type;
  const FlushTableOptions& opts =
      t.cf_type == ColumnFamilyType::System ? e.system_table_options : e.table_options;
  engine::sst::FilterPolicyPtr filter = e.filters_off ? nullptr : opts.filter_policy;
  engine::sst::TableBuilder builder(t.file_number, std::make_unique<BufferedWriter>(std::move(tmp->file)),
                                    opts.block_size, opts.restart_interval, std::move(filter),
                                    engine::sst::CompressionType::NoCompression);

  // One key buffer for the whole walk: keys up to its reserved size never
  // allocate, a longer one grows it once for the rest.
  std::string key;
  key.reserve(128);
  for (const engine::mem::SkipNode* n = memtable->first(); n != nullptr; n = n->next(0)) {
    key.clear();
    engine::append_internal_key(&key, n->user_key(), n->sequence, static_cast<ValueType>(n->value_type));
    if (auto st = builder.add_unchecked(key, n->value_bytes()); !st) return discard(st.error());
    t.max_sequence = std::max(t.max_sequence, n->sequence);
    ++t.walked;
  }
  QV_LOG_DEBUG(kTraitTarget, "[DB] flush: cf={} file_number={} memtable_entry_count={} iter_entry_count={}", t.cf,
               t.file_number, memtable->entry_count(), t.walked);
  auto done = builder.finish();
  if (!done) {
    if (done.error().kind == engine::DbErrorKind::EmptyTable) {
      (void)fs.remove_file(tmp->tmp_path);
      return std::optional<WrittenTable>();
    }
    return discard(done.error());
  }
  if (auto st = done->writer->flush(); !st) return discard(DbError::io(st.error()));
  if (auto st = engine::sst::atomic_write(fs, std::move(done->writer), tmp->tmp_path, t.path); !st) {
    return discard(st.error().kind == engine::DbErrorKind::Io ? st.error() : DbError::io(st.error().to_string()));
  }
  t.meta = std::move(done->meta);
  QV_LOG_DEBUG(kTraitTarget, "[DB] flush: cf={} file_number={} sst_num_entries={} sst_file_size={}", t.cf,
               t.file_number, t.meta.num_entries, t.meta.file_size);
  if (e.charge_rate_limiter) e.charge_rate_limiter(t.meta.file_size);
  return std::optional<WrittenTable>(std::move(t));
}

namespace {

VersionEdit install_edit(const auto& t, const engine::mem::MemTable& m, const VersionSet& versions) {
  VersionEdit edit = VersionSet::build_sst_install_edit(t.cf, t.cf_type, t.file_number, t.path, t.meta.num_entries,
                                                        t.meta.file_size, t.meta.smallest_key, t.meta.largest_key,
                                                        std::nullopt);
  edit.flush_evidence = evidence_of(m);
  edit.flushed_memtables_below = m.creation_sequence() + 1;
  edit.last_seq = t.max_sequence;
  edit.next_file = versions.current_next_file();
  return edit;
}

}  // namespace

DbResult<void> Flusher::install_tables(std::vector<VersionEdit>& install) {
  while (!install.empty()) {
    auto st = e.versions->log_and_apply(install, true);
    if (st || st.error().kind != engine::DbErrorKind::UnknownColumnFamily) return st;
    // A family was dropped while its tables were written: nothing names
    // them, so they go now, and the other families' tables are installed.
    const size_t before = install.size();
    std::erase_if(install, [&](const VersionEdit& edit) {
      if (e.versions->find_column_family(edit.cf_id)) return false;
      for (const auto& [level, meta] : edit.add_files) {
        const std::string path = engine::version::table_file_path(e.versions->paths(), meta.file_number,
                                                                   engine::sst::FileType::Sst, std::nullopt);
        QV_LOG_WARN(kTarget, "[DB] cf={} was dropped during its flush; deleting its table {}", edit.cf_id, path);
        if (auto removed = e.fs->remove_file(path); !removed && !util::is_not_found(removed.error())) {
          QV_LOG_WARN(kTarget, "[DB] could not delete table {} of dropped cf={}: {}", path, edit.cf_id,
                      removed.error().message());
        }
      }
      return true;
    });
    if (install.size() == before) return st;
  }
  return {};
}

DbError Flusher::dropped_family(ColumnFamilyId cf) {
  return DbError::unknown_column_family(fmt::format("ColumnFamilyId {} was dropped during its flush", cf));
}

void Flusher::after_kv_install(ColumnFamilyId first_cf) {
  if (close_flush.load(std::memory_order_acquire)) return;
  auto version = e.versions->cf_handle(first_cf);
  const uint64_t l0 = version ? version->files(0).size() : 0;
  if (l0 >= e.level0_file_num_compaction_trigger && e.request_compaction) e.request_compaction(first_cf);
  if (e.graph_cfs_due_for_flush) {
    for (ColumnFamilyId id : e.graph_cfs_due_for_flush()) piggyback_graph_flush(id);
  }
}

DbResult<void> Flusher::flush_kv_memtables(std::span<const MemTablePtr> memtables) {
  std::vector<std::pair<ColumnFamilyId, MemTablePtr>> flushed;
  std::vector<VersionEdit> install;
  for (const auto& m : memtables) {
    auto written = write_kv_table(m);
    if (!written) return std::unexpected(written.error());
    flushed.emplace_back(m->cf_id(), m);
    if (*written) install.push_back(install_edit(**written, *m, *e.versions));
  }
  if (!install.empty()) {
    std::vector<MemTablePtr> excluded;
    for (const auto& [cf, m] : flushed) excluded.push_back(m);
    if (const uint64_t min_log = min_log_after(excluded); min_log != 0) {
      install.back().min_log = min_log;
    }
    if (auto st = install_tables(install); !st) return st;
  }
  for (const auto& [cf, m] : flushed) {
    // A family dropped meanwhile has no memtables left to release.
    auto st = e.memtables->finish_flush(cf, m);
    if (!st && e.versions->find_column_family(cf)) return st;
  }
  delete_obsolete_logs();
  if (!memtables.empty()) after_kv_install(memtables.front()->cf_id());
  return {};
}

DbResult<void> Flusher::flush_memtable(const MemTablePtr& memtable) {
  const ColumnFamilyId cf = memtable->cf_id();
  auto written = write_kv_table(memtable);
  if (!written) return std::unexpected(written.error());
  if (!*written) return e.memtables->finish_flush(cf, memtable);
  const WrittenTable& t = **written;
  VersionEdit edit = install_edit(t, *memtable, *e.versions);
  const MemTablePtr excluded[] = {memtable};
  if (const uint64_t min_log = min_log_after(excluded); min_log != 0) edit.min_log = min_log;
  std::vector<VersionEdit> install = {std::move(edit)};
  if (auto st = install_tables(install); !st) return st;
  if (install.empty()) return std::unexpected(dropped_family(cf));
  if (auto st = e.memtables->finish_flush(cf, memtable); !st) return st;
  after_kv_install(cf);
  delete_obsolete_logs();
  engine::sst::FileMetaData meta = t.meta;
  meta.file_number = t.file_number;
  if (const auto& cache = e.versions->table_cache()) (void)cache->find_table(meta, std::nullopt);
  QV_LOG_DEBUG(kTraitTarget, "[DB] memtable flush complete cf={} file_number={}", cf, t.file_number);
  return {};
}

std::vector<MemTablePtr> order_flush_batch(std::span<const MemTablePtr> batch, const engine::mem::MemTableSet& set) {
  std::vector<MemTablePtr> out;
  auto listed = [&out](const MemTablePtr& m) { return std::find(out.begin(), out.end(), m) != out.end(); };
  for (const auto& m : batch) {
    auto cf = set.cf_memtables(m->cf_id());
    if (!cf) continue;
    auto waiting = [&cf](const MemTablePtr& x) {
      return std::find(cf->flushing.begin(), cf->flushing.end(), x) != cf->flushing.end() ||
             std::find(cf->frozen.begin(), cf->frozen.end(), x) != cf->frozen.end();
    };
    if (!waiting(m)) continue;  // already written by an earlier job
    for (const auto& older : cf->flushing) {
      if (older->creation_sequence() < m->creation_sequence() && !listed(older)) out.push_back(older);
    }
    for (const auto& older : cf->frozen) {
      if (older->creation_sequence() < m->creation_sequence() && !listed(older)) out.push_back(older);
    }
    if (!listed(m)) out.push_back(m);
  }
  std::stable_sort(out.begin(), out.end(), [](const MemTablePtr& a, const MemTablePtr& b) {
    if (a->cf_id() != b->cf_id()) return a->cf_id() < b->cf_id();
    return a->creation_sequence() < b->creation_sequence();
  });
  return out;
}

DbResult<void> Flusher::run_flush_job(std::span<const MemTablePtr> batch) {
  SplitBatch split = split_flush_batch(batch, *e.versions);
  split.kv = order_flush_batch(split.kv, *e.memtables);
  std::optional<DbError> first;
  if (!split.kv.empty()) {
    if (auto st = flush_kv_memtables(split.kv); !st) {
      QV_LOG_ERROR(kTarget, "[DB] {} flush error: {}", "KV", st.error().to_string());
      first = st.error();
    }
  }
  for (auto& [cf, group] : split.graph_groups) {
    group = order_flush_batch(group, *e.memtables);
    if (group.empty()) continue;
    if (auto st = flush_graph(group); !st) {
      QV_LOG_ERROR(kTarget, "[DB] {} flush error: {}", "graph", st.error().to_string());
      if (!first) first = st.error();
    }
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace quorvane::db::flush
