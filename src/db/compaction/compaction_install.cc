#include "db/compaction/compaction_install.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/sst/file_io.h"
#include "engine/version/delete_source.h"
#include "util/log.h"

namespace quorvane::db::compaction {

namespace {
constexpr std::string_view kTarget = "quorvane::db::db_impl::compaction";

using engine::DbError;
using engine::sst::FileMetaDataPtr;
using engine::sst::FileType;
using engine::version::ColumnFamily;
using engine::version::CompactionPlan;
using engine::version::DeleteSourceEntry;
using engine::version::kNumLevels;
using engine::version::LevelFiles;
using engine::version::Version;
using engine::version::VersionEdit;
using engine::version::compaction::CompactionResult;
using engine::version::compaction::TombstoneId;

constexpr uint8_t kSstPurged = 1;
constexpr uint8_t kGsstPurged = 2;

bool level_holds(const Version& v, uint64_t level, uint64_t number) {
  if (level >= static_cast<uint64_t>(kNumLevels)) return false;
  const auto& files = v.files(static_cast<int>(level));
  return std::any_of(files.begin(), files.end(), [&](const FileMetaDataPtr& f) { return f->file_number == number; });
}

bool contains(const std::vector<uint64_t>& numbers, uint64_t n) {
  return std::find(numbers.begin(), numbers.end(), n) != numbers.end();
}

std::string removed_debug(const CompactionResult& result) {
  std::vector<std::string> parts;
  for (const auto& [level, files] : result.removed_files) {
    std::vector<std::string> records;
    for (const auto& f : files) records.push_back(fmt::format("{}:{}", f->file_number, f->file_size));
    parts.push_back(fmt::format("{}: [{}]", level, fmt::join(records, ", ")));
  }
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

bool fully_purged(const DeleteSourceEntry& e, bool graph_flag) {
  return (e.flags & kGsstPurged) != 0 && (!graph_flag || (e.flags & kSstPurged) != 0);
}

void mark(std::vector<DeleteSourceEntry>& entries, const std::vector<TombstoneId>& ids, uint8_t bit) {
  for (const auto& [partition, node] : ids) {
    const uint32_t stored = partition ? *partition + 1 : 0;
    auto it = std::lower_bound(entries.begin(), entries.end(), std::make_pair(stored, node),
                               [](const DeleteSourceEntry& e, const std::pair<uint32_t, uint64_t>& key) {
                                 return std::make_pair(e.stored_partition, e.node_id) < key;
                               });
    if (it != entries.end() && it->stored_partition == stored && it->node_id == node) it->flags |= bit;
  }
}
}  // namespace

DbResult<void> CompactionInstaller::apply_compaction_result(const CompactionPlan& plan,
                                                            const CompactionResult& result) {
  std::vector<uint64_t> new_numbers;
  for (const auto& f : result.new_files) new_numbers.push_back(f->file_number);
  QV_LOG_INFO(kTarget, "[DB] applying compaction result cf={} upper_level={} -> lower_level={} new_files={} [{}] "
              "removed_levels={} removed={}",
              plan.cf_id, plan.upper_level, plan.lower_level, result.new_files.size(), fmt::join(new_numbers, ", "),
              result.removed_files.size(), removed_debug(result));

  const uint64_t next_file = versions.new_file_number();
  const uint64_t last_seq = versions.last_sequence();
  auto cf = versions.find_column_family(plan.cf_id);
  if (!cf) return std::unexpected(DbError::invalid_column_family(fmt::format("CF id {} not found", plan.cf_id)));
  util::FileSystem& fs = versions.file_system();
  const auto& paths = versions.paths();

  auto discard_outputs = [&] {
    for (const auto& f : result.new_files) {
      if (contains(result.trivially_moved, f->file_number)) continue;
      const std::string path = engine::version::table_file_path(paths, f->file_number, f->file_type, cf->directory());
      if (auto st = fs.remove_file(path); !st && !util::is_not_found(st.error())) {
        QV_LOG_WARN(kTarget, "[DB] could not delete discarded compaction output {}: {}", path, st.error().message());
      }
    }
  };

  // Stale: every input must still be where the plan found it.
  const auto current = cf->current();
  std::optional<uint64_t> missing;
  for (const auto& f : plan.upper_files) {
    if (!missing && !level_holds(*current, plan.upper_level, f->file_number)) missing = f->file_number;
  }
  for (const auto& f : plan.lower_files) {
    if (!missing && !level_holds(*current, plan.lower_level, f->file_number)) missing = f->file_number;
  }
  if (missing) {
    QV_LOG_ERROR(kTarget,
                 "[DB] discarding compaction result cf={}: input file {} left the version while the merge ran "
                 "(truncate/reset raced it) — installing would resurrect deleted data; deleting {} output(s)",
                 plan.cf_id, *missing, result.new_files.size());
    discard_outputs();
    return std::unexpected(DbError::invalid_argument(fmt::format(
        "compaction result for cf {} superseded: input file {} was removed (truncate) while the merge ran",
        plan.cf_id, *missing)));
  }

  // Overlap: below level 0 an output may only replace inputs.
  if (plan.output_level >= 1 && plan.output_level < static_cast<uint64_t>(kNumLevels)) {
    std::vector<uint64_t> leaving;
    for (const auto& [level, files] : result.removed_files) {
      if (level != plan.output_level) continue;
      for (const auto& f : files) leaving.push_back(f->file_number);
    }
    for (const auto& out : result.new_files) {
      for (const auto& f : current->files(static_cast<int>(plan.output_level))) {
        if (contains(leaving, f->file_number) || f->file_number == out->file_number) continue;
        if (out->smallest_user_key() <= f->largest_user_key() && f->smallest_user_key() <= out->largest_user_key()) {
          QV_LOG_ERROR(kTarget,
                       "[DB] refusing compaction result cf={}: output file {} overlaps file {} at L{} that is not an "
                       "input; deleting {} output(s)",
                       plan.cf_id, out->file_number, f->file_number, plan.output_level, result.new_files.size());
          discard_outputs();
          return std::unexpected(DbError::invalid_argument(
              fmt::format("compaction result for cf {} refused: output file {} overlaps file {} at level {} that is "
                          "not an input",
                          plan.cf_id, out->file_number, f->file_number, plan.output_level)));
        }
      }
    }
  }

  if (!result.new_files.empty() || !result.removed_files.empty()) {
    VersionEdit edit;
    edit.cf_id = plan.cf_id;
    edit.cf_type = cf->cf_type;
    edit.next_file = next_file;
    edit.last_seq = last_seq;
    for (const auto& f : result.new_files) edit.add_files.emplace_back(static_cast<uint8_t>(plan.output_level), *f);
    for (const auto& [level, files] : result.removed_files) {
      for (const auto& f : files) edit.delete_file(static_cast<uint8_t>(level), f->file_number);
    }

    // The family may have been dropped while the merge ran: the version set
    // then refuses the edit, and the outputs nothing names are deleted.
    auto refused = [&](const DbResult<void>& st) {
      if (st.error().kind == engine::DbErrorKind::UnknownColumnFamily) {
        QV_LOG_WARN(kTarget, "[DB] cf={} was dropped during its compaction; deleting {} output(s)", plan.cf_id,
                    result.new_files.size());
        discard_outputs();
      }
      return std::unexpected(st.error());
    };
    if (result.gsst_purged_tombstones.empty() && result.sst_purged_tombstones.empty()) {
      if (auto st = versions.log_and_apply({edit}, false); !st) return refused(st);
      if (auto st = versions.sync_manifest(); !st) return st;
    } else {
      uint64_t generation = 0;
      uint64_t previous = 0;
      {
        std::lock_guard lock(cf->delete_source_mutex);
        std::vector<DeleteSourceEntry> copy = cf->delete_source.entries;
        const bool graph_flag = cf->delete_source.graph_flag;
        mark(copy, result.gsst_purged_tombstones, kGsstPurged);
        mark(copy, result.sst_purged_tombstones, kSstPurged);
        std::erase_if(copy, [&](const DeleteSourceEntry& e) { return fully_purged(e, graph_flag); });

        generation = versions.new_file_number();
        engine::version::DeleteSource next;
        next.entries = std::move(copy);
        const std::string path =
            engine::version::delete_source_path(fs, paths.sst_dir, generation, cf->directory());
        if (auto st = engine::sst::write_file_atomically(fs, path, next.encode()); !st) {
          return std::unexpected(st.error().kind == engine::DbErrorKind::Io ? st.error()
                                                                            : DbError::io(st.error().to_string()));
        }
        edit.extra_u64 = generation;
        if (auto st = versions.log_and_apply({edit}, false); !st) {
          (void)fs.remove_file(path);
          return refused(st);
        }

        auto& live = cf->delete_source.entries;
        mark(live, result.gsst_purged_tombstones, kGsstPurged);
        mark(live, result.sst_purged_tombstones, kSstPurged);
        const size_t before = live.size();
        std::erase_if(live, [&](const DeleteSourceEntry& e) { return fully_purged(e, graph_flag); });
        if (live.size() != before) {
          QV_LOG_INFO(kTarget, "[DB] compaction GC cf={} dropped {} both-purged tombstone(s); {} remain", plan.cf_id,
                      before - live.size(), live.size());
        }
        previous = cf->delete_source_gen.load();
        while (previous < generation && !cf->delete_source_gen.compare_exchange_weak(previous, generation)) {
        }
      }
      if (auto st = versions.sync_manifest(); !st) return st;
      if (previous != 0 && previous < generation) {
        const std::string old_path = engine::version::delete_source_path(fs, paths.sst_dir, previous, cf->directory());
        auto st = fs.remove_file(old_path);
        if (st) {
          QV_LOG_INFO(kTarget, "[DB] compaction GC cf={}: reclaimed superseded delete source {}", plan.cf_id, old_path);
        } else if (!util::is_not_found(st.error())) {
          QV_LOG_WARN(kTarget,
                      "[DB] compaction GC cf={}: failed to reclaim superseded delete source {}: {} — will be "
                      "reconciled by orphan sweep",
                      plan.cf_id, old_path, st.error().message());
        }
      }
    }
  }

  for (const auto& [level, files] : result.removed_files) {
    for (const auto& f : files) {
      if (contains(result.trivially_moved, f->file_number)) {
        QV_LOG_DEBUG(kTarget, "[DB] compaction: skipping delete of trivially-moved SST file_number={}",
                     f->file_number);
        continue;
      }
      std::string path =
          engine::version::cf_table_file_path(fs, paths, f->file_number, f->file_type, cf->directory());
      QV_LOG_DEBUG(kTarget, "[DB] compaction: queuing obsolete file for delayed unlink file_number={} type={}",
                   f->file_number, engine::sst::file_type_name(f->file_type));
      if (table_cache) table_cache->evict(f->file_number);
      pending_unlink.queue(f, std::move(path), f->file_type);
    }
  }
  if (size_t swept = pending_unlink.sweep(); swept > 0) {
    QV_LOG_DEBUG(kTarget, "[DB] pending_unlink swept {} obsolete file(s) after compaction commit", swept);
  }
  if (table_cache) {
    for (const auto& f : result.new_files) (void)table_cache->find_table(*f, cf->directory());
  }
  QV_LOG_DEBUG(kTarget, "[DB] compaction result applied for cf={}", plan.cf_id);
  if (notify_write_room) notify_write_room();
  return {};
}

}  // namespace quorvane::db::compaction
