#include "engine/version/manifest_replay.h"

#include <set>

#include <fmt/format.h>

#include "engine/wal/log_reader.h"
#include "util/log.h"

namespace quorvane::engine::version {

namespace {
constexpr std::string_view kTarget = "quorvane::engine::version::manifest_reader";
}

void merge_checkpoint(std::map<uint64_t, OpDigestCheckpoint>& table, const OpStreamCheckpoint& cp) {
  auto [it, inserted] = table.try_emplace(cp.shard_id);
  if (inserted || cp.covers >= it->second.op_covers) it->second = OpDigestCheckpoint{cp.anchor, cp.covers, cp.digest};
}

DbResult<ReplayOutcome> replay_manifest(util::FileSystem& fs, const std::string& path, ReplayContext& ctx) {
  auto file = fs.new_sequential_file(path);
  if (!file) return std::unexpected(DbError::io(file.error()));
  wal::LogReader reader(std::move(*file));
  ReplayOutcome outcome;
  std::set<ColumnFamilyId> dropped;
  while (true) {
    auto record = reader.read_record();
    if (!record) return std::unexpected(DbError::corruption(record.error().message));
    if (!*record) break;
    auto decoded = VersionEdit::decode(**record);
    if (!decoded) return std::unexpected(decoded.error());
    const VersionEdit& edit = *decoded;
    ++outcome.records;

    if (edit.is_cf_add || edit.is_cf_drop) {
      ctx.max_cf_id_seen = std::max(ctx.max_cf_id_seen.value_or(0), edit.cf_id);
    }
    if (edit.is_cf_add && !ctx.cfs.contains(edit.cf_id)) {
      std::string name = edit.cf_name.value_or(fmt::format("cf_{}", edit.cf_id));
      MergeOperatorPtr op;
      if (ctx.merge_operators) {
        if (auto it = ctx.merge_operators->find(name); it != ctx.merge_operators->end()) op = it->second;
      }
      auto cf = open_column_family(edit.cf_id, edit.cf_type, name, ctx.table_cache, op);
      if (edit.graph_group) {
        cf->set_directory(edit.graph_group);
        cf->install(Version::empty(edit.graph_group, ctx.table_cache));
      }
      ctx.cfs.emplace(edit.cf_id, std::move(cf));
    }
    if (edit.is_cf_drop) {
      ctx.cfs.erase(edit.cf_id);
      dropped.insert(edit.cf_id);
    }
    if (edit.is_cf_add) dropped.erase(edit.cf_id);

    auto it = ctx.cfs.find(edit.cf_id);
    ColumnFamily* cf = it == ctx.cfs.end() ? nullptr : it->second.get();
    if (edit.extra_u64 && cf) {
      uint64_t gen = cf->delete_source_gen.load();
      if (*edit.extra_u64 > gen) cf->delete_source_gen.store(*edit.extra_u64);
    }
    if (cf) {
      for (const auto& e : edit.flush_evidence) cf->raise_evidence(e.shard_id, e.raft_index);
    }
    if (edit.op_stream_checkpoint) merge_checkpoint(ctx.checkpoints, *edit.op_stream_checkpoint);
    if (!edit.add_files.empty() || !edit.del_files.empty()) {
      if (!cf && dropped.contains(edit.cf_id)) {
        // Written by a flush or compaction that finished after the family
        // was dropped (older runs did not refuse those); its files are
        // orphans now.
        QV_LOG_WARN(kTarget, "[MANIFEST] skipping file edit of dropped column family id={} ({} added, {} deleted)",
                    edit.cf_id, edit.add_files.size(), edit.del_files.size());
      } else if (!cf) {
        return std::unexpected(DbError::unknown_column_family(fmt::format("{}", edit.cf_id)));
      } else {
        cf->install(Version::apply(*cf->current(), edit));
      }
    }
    if (edit.last_seq) ctx.last_seq = std::max(ctx.last_seq, *edit.last_seq);
    if (edit.next_file) ctx.next_file = std::max(ctx.next_file, *edit.next_file);
    if (edit.min_log) ctx.min_log = std::max(ctx.min_log, *edit.min_log);
  }
  outcome.good_len = reader.last_record_end();
  if (reader.stopped()) {
    if (reader.valid_after_stop()) {
      return std::unexpected(
          DbError::corruption(fmt::format("MANIFEST replay halted at corrupt or truncated record: {}", path)));
    }
    QV_LOG_WARN(kTarget, "[MANIFEST] tolerating torn trailing record at EOF: {}", path);
    outcome.torn_tail = true;
  }
  return outcome;
}

}  // namespace quorvane::engine::version
