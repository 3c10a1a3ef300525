// VersionSet::recover: bringing the version set up at database open.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/version/version_set.h"
#include "util/log.h"

namespace quorvane::engine::version {

namespace {

constexpr std::string_view kTarget = "quorvane::engine::version::version_set";

// Whether a path exists. Only "does not exist" counts as absent: any other
// failure of the probe is returned, so that a transient error can never make
// recovery truncate a live MANIFEST or drop a live table.
DbResult<bool> probe(util::FileSystem& fs, const std::string& path) {
  auto e = fs.exists(path);
  if (!e) {
    if (util::is_not_found(e.error())) return false;
    return std::unexpected(
        DbError::io(fmt::format("cannot tell whether {} exists: {}", path, e.error().message()), e.error()));
  }
  return *e;
}

MergeOperatorPtr merge_operator_for(const MergeOperatorsByName& ops, std::string_view name) {
  auto it = ops.find(name);
  return it == ops.end() ? nullptr : it->second;
}

VersionEdit add_edit_for(const ColumnFamily& cf) {
  VersionEdit e;
  e.cf_id = cf.id;
  e.cf_type = cf.cf_type;
  e.is_cf_add = true;
  e.cf_name = cf.name;
  e.graph_group = cf.directory();
  return e;
}

std::string trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

struct Note {
  int level;
  FileMetaDataPtr file;
  bool retype;  // else missing
};

}  // namespace

DbResult<std::shared_ptr<VersionSet>> VersionSet::recover(std::shared_ptr<util::FileSystem> fs, const DbPaths& paths,
                                                          sst::TableCachePtr table_cache,
                                                          const MergeOperatorsByName& merge_operators,
                                                          bool repair_missing_tables) {
  return recover_attempt(std::move(fs), paths, std::move(table_cache), merge_operators, false, repair_missing_tables);
}

DbResult<std::shared_ptr<VersionSet>> VersionSet::recover_attempt(std::shared_ptr<util::FileSystem> fs,
                                                                  const DbPaths& paths, sst::TableCachePtr table_cache,
                                                                  const MergeOperatorsByName& merge_operators,
                                                                  bool current_rewritten,
                                                                  bool repair_missing_tables) {
  QV_LOG_INFO(kTarget, "[VersionSet] loading from db_path={}", paths.db_dir);
  auto vs = std::make_shared<VersionSet>(fs, paths, table_cache);
  const std::string manifest_path = vs->manifest_path();

  // 2-3. CURRENT, or a lost CURRENT, or a fresh database.
  std::string current_name;
  if (auto name = read_current_file(*fs, paths.db_dir); name) current_name = trim(*name);
  if (current_name.empty() && current_rewritten) {
    return std::unexpected(DbError::io(fmt::format("CURRENT in {} is unreadable after rewriting it", paths.db_dir),
                                       std::make_error_code(std::errc::io_error)));
  }
  if (current_name.empty()) {
    auto exists = probe(*fs, manifest_path);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) {
      QV_LOG_WARN(kTarget, "[VersionSet] CURRENT missing but {} exists — recovering lost CURRENT pointer",
                  manifest_path);
      if (auto st = set_current_file(*fs, paths.db_dir, std::string(kManifestFileName)); !st) {
        return std::unexpected(st.error());
      }
      return recover_attempt(fs, paths, table_cache, merge_operators, true, repair_missing_tables);
    }
    QV_LOG_INFO(kTarget, "[VersionSet] no manifest found, initializing fresh database");
    if (auto st = fs->create_dirs(paths.db_dir); !st) return std::unexpected(DbError::io(st.error()));
    auto writer = ManifestWriter::create(fs, manifest_path);
    if (!writer) return std::unexpected(writer.error());
    vs->manifest = std::move(*writer);
    auto system = open_column_family(kSystemCfId, ColumnFamilyType::System, std::string(kSystemCfName), table_cache,
                                     merge_operator_for(merge_operators, kSystemCfName));
    auto user = open_column_family(kUserCfId, ColumnFamilyType::User, std::string(kUserCfName), table_cache,
                                   merge_operator_for(merge_operators, kUserCfName));
    // The two add records are synced before CURRENT names the MANIFEST, so a
    // crash in between leaves either no CURRENT (recovered from the MANIFEST)
    // or a MANIFEST that already holds both families.
    for (const auto& cf : {system, user}) {
      if (auto st = vs->manifest->write_edit(add_edit_for(*cf)); !st) return std::unexpected(st.error());
    }
    if (auto st = vs->manifest->sync(); !st) return std::unexpected(st.error());
    if (auto st = set_current_file(*fs, paths.db_dir, std::string(kManifestFileName)); !st) {
      return std::unexpected(st.error());
    }
    vs->cfs.emplace(kSystemCfId, system);
    vs->cfs.emplace(kUserCfId, user);
    vs->next_cf_id = 2;
    vs->next_local_cf_id = 2;
    vs->publish_locked();
    return vs;
  }

  // 4-5. Replay, then cut a torn tail (or stray bytes after the last record).
  const std::string replay_path = paths.manifest_dir + "/" + current_name;
  QV_LOG_INFO(kTarget, "[VersionSet] replaying manifest '{}'", current_name);
  ReplayContext ctx;
  ctx.merge_operators = &merge_operators;
  ctx.table_cache = table_cache;
  auto outcome = replay_manifest(*fs, replay_path, ctx);
  if (!outcome) return std::unexpected(outcome.error());
  // Bytes after the last whole record (a torn record, or a few bytes of an
  // unfinished header the reader takes for a clean end) are cut, so that new
  // records never follow garbage.
  if (auto st = truncate_torn_tail(*fs, replay_path, outcome->good_len); !st) return std::unexpected(st.error());

  // 6. Summary.
  QV_LOG_INFO(kTarget, "[VersionSet] manifest replay complete: {} CFs last_seq={} next_file={}", ctx.cfs.size(),
              ctx.last_seq, ctx.next_file);
  uint64_t total_files = 0, total_keys = 0, total_bytes = 0;
  for (const auto& [id, cf] : ctx.cfs) {
    VersionPtr v = cf->current();
    for (int l = 0; l < kNumLevels; ++l) {
      if (v->files(l).empty()) continue;
      uint64_t keys = 0, bytes = 0;
      for (const auto& f : v->files(l)) {
        keys += f->num_entries;
        bytes += f->file_size;
      }
      QV_LOG_INFO(kTarget, "[Recovery] CF {} L{}: {} SSTs, {} keys, {:.2f} MB", cf->name, l, v->files(l).size(), keys,
                  static_cast<double>(bytes) / 1048576.0);
      total_files += v->files(l).size();
      total_keys += keys;
      total_bytes += bytes;
    }
  }
  QV_LOG_INFO(kTarget, "[Recovery] total: {} SST files, {} keys, {:.2f} MB", total_files, total_keys,
              static_cast<double>(total_bytes) / 1048576.0);

  // 7. Reconcile the versions with the table files on disk.
  bool found_missing = false;
  std::vector<std::string> missing_names;
  std::vector<VersionEdit> reconciliation;
  for (const auto& [id, cf] : ctx.cfs) {
    VersionPtr v = cf->current();
    std::vector<Note> notes;
    for (int l = 0; l < kNumLevels; ++l) {
      for (const auto& f : v->files(l)) {
        std::string path = cf_table_file_path(*fs, paths, f->file_number, f->file_type, cf->directory());
        auto here = probe(*fs, path);
        if (!here) return std::unexpected(here.error());
        if (*here) continue;
        FileType other = f->file_type == FileType::Sst ? FileType::GraphSst : FileType::Sst;
        auto there = probe(*fs, cf_table_file_path(*fs, paths, f->file_number, other, cf->directory()));
        if (!there) return std::unexpected(there.error());
        if (*there) {
          QV_LOG_WARN(kTarget, "[VersionSet] MANIFEST tagged {:06} as {} but {} is on disk — self-healing file_type",
                      f->file_number, sst::file_type_name(f->file_type), sst::file_type_name(other));
          notes.push_back({l, f, true});
        } else {
          QV_LOG_WARN(kTarget, "[VersionSet] {} {:06} referenced in MANIFEST but missing on disk — removing from version",
                      sst::file_type_name(f->file_type), f->file_number);
          notes.push_back({l, f, false});
          found_missing = true;
          missing_names.push_back(fmt::format("{} (cf {}, L{})", path, cf->id, l));
        }
      }
    }
    if (notes.empty()) continue;
    VersionEdit edit;
    edit.cf_id = cf->id;
    edit.cf_type = cf->cf_type;
    for (const auto& n : notes) {
      if (!n.retype) continue;
      FileMetaData copy = *n.file;  // shares being_compacted
      copy.file_type = copy.file_type == FileType::Sst ? FileType::GraphSst : FileType::Sst;
      edit.del_files.emplace_back(static_cast<uint8_t>(n.level), n.file->file_number);
      edit.add_files.emplace_back(static_cast<uint8_t>(n.level), std::move(copy));
    }
    for (const auto& n : notes) {
      if (!n.retype) edit.del_files.emplace_back(static_cast<uint8_t>(n.level), n.file->file_number);
    }
    cf->install(Version::apply(*v, edit));
    reconciliation.push_back(std::move(edit));
  }

  // 8. Dropping them from the versions for good would lose their rows
  // silently: only an explicit repair does that.
  if (found_missing && !repair_missing_tables) {
    QV_LOG_ERROR(kTarget, "[VersionSet] refusing to open: {} table file(s) listed in the MANIFEST are missing on disk",
                 missing_names.size());
    return std::unexpected(DbError::corruption(fmt::format(
        "table files listed in the MANIFEST are missing on disk: {}; restore them, or open with the repair "
        "setting on (QUORVANE_REPAIR_MISSING_TABLES=1) to drop them and their rows",
        fmt::join(missing_names, ", "))));
  }
  if (found_missing) {
    QV_LOG_ERROR(kTarget,
                 "[VersionSet] MANIFEST is INCONSISTENT with on-disk SSTs after recovery. Orphan SST cleanup will be "
                 "SKIPPED to avoid further data loss. Investigate before continuing (check for partial compaction "
                 "outputs, mid-crash rename, or external file deletion).");
  }

  // 9. Built-in families missing from the MANIFEST are recreated.
  std::vector<ColumnFamilyPtr> recreated;
  if (!ctx.cfs.contains(kSystemCfId)) {
    QV_LOG_INFO(kTarget, "[VersionSet] system CF not found after replay, creating it");
    recreated.push_back(open_column_family(kSystemCfId, ColumnFamilyType::System, std::string(kSystemCfName),
                                           table_cache, merge_operator_for(merge_operators, kSystemCfName)));
  }
  if (!ctx.cfs.contains(kUserCfId)) {
    QV_LOG_INFO(kTarget, "[VersionSet] user CF not found after replay, creating it");
    recreated.push_back(open_column_family(kUserCfId, ColumnFamilyType::User, std::string(kUserCfName), table_cache,
                                           merge_operator_for(merge_operators, kUserCfName)));
  }

  // 10. Reopen for append.
  auto writer = ManifestWriter::open_for_append(fs, replay_path);
  if (!writer) return std::unexpected(writer.error());
  vs->manifest = std::move(*writer);

  // A recreated built-in family is recorded with a synced add edit: later
  // file edits for it must find it at the next replay.
  if (!recreated.empty()) {
    std::vector<std::string> records;
    for (const auto& cf : recreated) records.push_back(add_edit_for(*cf).encode());
    if (auto st = vs->manifest->append(records, true); !st) return std::unexpected(st.error());
    for (auto& cf : recreated) {
      ctx.max_cf_id_seen = std::max(ctx.max_cf_id_seen.value_or(0), cf->id);
      ctx.cfs.emplace(cf->id, std::move(cf));
    }
  }

  // 11. Counters and tables.
  vs->next_file.store(ctx.next_file);
  vs->latest_visible.store(ctx.last_seq);
  vs->last_allocated.store(ctx.last_seq);
  vs->last_seq.store(ctx.last_seq);
  vs->min_log.store(ctx.min_log);
  vs->checkpoints = std::move(ctx.checkpoints);
  std::optional<ColumnFamilyId> largest = ctx.max_cf_id_seen;
  std::optional<ColumnFamilyId> largest_local;
  for (const auto& [id, cf] : ctx.cfs) {
    largest = std::max(largest.value_or(0), id);
    if (id < kNodeLocalCfIdLimit) largest_local = std::max(largest_local.value_or(0), id);
  }
  if (ctx.max_cf_id_seen && *ctx.max_cf_id_seen < kNodeLocalCfIdLimit) {
    largest_local = std::max(largest_local.value_or(0), *ctx.max_cf_id_seen);
  }
  vs->next_cf_id = !largest ? 0 : (*largest == UINT32_MAX ? UINT32_MAX : *largest + 1);
  vs->next_local_cf_id = std::max<ColumnFamilyId>(2, largest_local ? *largest_local + 1 : 0);
  vs->cfs = std::move(ctx.cfs);
  vs->inconsistent.store(found_missing);
  {
    std::lock_guard lock(vs->mu);
    vs->publish_locked();
  }

  // 12. Persist the reconciliation.
  if (!reconciliation.empty()) {
    if (auto st = vs->log_and_apply(reconciliation, false); st) {
      QV_LOG_INFO(kTarget, "[VersionSet] persisted {} recovery reconciliation edit(s) to MANIFEST",
                  reconciliation.size());
      if (vs->inconsistent.exchange(false)) {
        QV_LOG_WARN(kTarget,
                    "[VersionSet] dangling MANIFEST references reconciled and persisted; clearing "
                    "recovery-inconsistent flag — orphan SST reclamation re-enabled");
      }
    } else {
      QV_LOG_WARN(kTarget,
                  "[VersionSet] failed to persist {} recovery reconciliation edit(s): {} — corrections are still "
                  "applied in-memory; next restart will reconcile again",
                  reconciliation.size(), st.error().to_string());
    }
  }

  // 13. Delete sources.
  {
    std::lock_guard lock(vs->mu);
    for (const auto& [id, cf] : vs->cfs) {
      uint64_t gen = cf->delete_source_gen.load();
      if (gen == 0) continue;
      std::string path = delete_source_path(*fs, paths.sst_dir, gen, cf->directory());
      auto bytes = util::read_file(*fs, path);
      if (!bytes) {
        QV_LOG_WARN(kTarget, "[VersionSet] delete source {} unreadable ({}); treating as empty", path,
                    bytes.error().message());
        continue;
      }
      auto decoded = DeleteSource::decode(*bytes);
      if (!decoded) {
        QV_LOG_WARN(kTarget, "[VersionSet] delete source {} is corrupt ({}); treating as empty", path,
                    decoded.error().to_string());
        continue;
      }
      QV_LOG_INFO(kTarget, "[VersionSet] loaded delete source cf={} gen={:06} deleted={}", id, gen,
                  decoded->entries.size());
      std::lock_guard ds_lock(cf->delete_source_mutex);
      cf->delete_source.entries = std::move(decoded->entries);
      cf->delete_source.graph_flag = cf->cf_type == ColumnFamilyType::Graph;
    }
  }
  return vs;
}

}  // namespace quorvane::engine::version
