#include "engine/version/version_set.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/format/internal_key.h"
#include "util/error.h"
#include "util/log.h"

namespace quorvane::engine::version {

namespace {
constexpr std::string_view kTarget = "quorvane::engine::version::version_set";
}

VersionSet::VersionSet(std::shared_ptr<util::FileSystem> fs, DbPaths paths, sst::TableCachePtr cache)
    : fs(std::move(fs)), db_paths(std::move(paths)), cache(std::move(cache)) {
  published.store(std::make_shared<const CfMap>());
}

void VersionSet::publish_locked() { published.store(std::make_shared<const CfMap>(cfs)); }

uint64_t VersionSet::allocate_sequence() {
  uint64_t seq = last_allocated.fetch_add(1) + 1;
  raise_to(latest_visible, seq);
  return seq;
}

// ---- edits ----

void VersionSet::apply_edit_locked(const VersionEdit& edit) {
  auto it = cfs.find(edit.cf_id);
  ColumnFamily* cf = it == cfs.end() ? nullptr : it->second.get();
  if (cf) cf->install(Version::apply(*cf->current(), edit));
  if (edit.last_seq) raise_to(last_seq, *edit.last_seq);
  if (edit.next_file) raise_to(next_file, *edit.next_file);
  if (edit.min_log) raise_to(min_log, *edit.min_log);
  if (cf) {
    for (const auto& e : edit.flush_evidence) cf->raise_evidence(e.shard_id, e.raft_index);
  }
  if (edit.op_stream_checkpoint) {
    std::lock_guard lock(checkpoint_mu);
    merge_checkpoint(checkpoints, *edit.op_stream_checkpoint);
  }
}

DbResult<void> VersionSet::log_and_apply(const std::vector<VersionEdit>& edits, bool sync) {
  if (edits.empty()) return {};
  std::lock_guard lock(mu);
  // A family dropped while a flush or compaction wrote its tables must not
  // get them: the MANIFEST would then name files of a family no add record
  // introduces. Checked under the lock, so a drop cannot slip in between.
  for (const auto& edit : edits) {
    if (edit.is_cf_add || (edit.add_files.empty() && edit.del_files.empty())) continue;
    if (!cfs.contains(edit.cf_id)) {
      QV_LOG_WARN(kTarget, "[VersionSet] refusing file edit for unregistered (dropped) column family id={}",
                  edit.cf_id);
      return std::unexpected(
          DbError::unknown_column_family(fmt::format("ColumnFamilyId {} not found", edit.cf_id)));
    }
  }
  std::vector<std::string> records;
  records.reserve(edits.size());
  for (const auto& edit : edits) {
    QV_LOG_DEBUG(kTarget, "[VersionSet] log_and_apply cf={} is_cf_add={} is_cf_drop={} add_files={} del_files={}",
                 edit.cf_id, edit.is_cf_add, edit.is_cf_drop, edit.add_files.size(), edit.del_files.size());
    records.push_back(edit.encode());
  }
  if (auto st = manifest->append(records, sync); !st) return st;
  for (const auto& edit : edits) apply_edit_locked(edit);
  return {};
}

// ---- registry ----

DbResult<void> VersionSet::insert_cf(ColumnFamilyPtr record) {
  QV_LOG_INFO(kTarget, "[VersionSet] inserting CF id={} name='{}'", record->id, record->name);
  std::lock_guard lock(mu);
  if (cfs.contains(record->id)) {
    QV_LOG_WARN(kTarget, "[VersionSet] CF id={} already exists", record->id);
    return std::unexpected(DbError::column_family_exists(fmt::format("ColumnFamilyId {} already exists", record->id)));
  }
  VersionEdit edit;
  edit.cf_id = record->id;
  edit.cf_type = record->cf_type;
  edit.is_cf_add = true;
  edit.cf_name = record->name;
  edit.graph_group = record->directory();
  if (auto st = manifest->append({edit.encode()}, true); !st) return st;
  ColumnFamilyId id = record->id;
  cfs.emplace(id, std::move(record));
  if (id >= next_cf_id) next_cf_id = id == UINT32_MAX ? UINT32_MAX : id + 1;
  if (id < kNodeLocalCfIdLimit && id >= next_local_cf_id) next_local_cf_id = id + 1;
  publish_locked();
  return {};
}

DbResult<ColumnFamilyPtr> VersionSet::remove_cf(ColumnFamilyId id) {
  QV_LOG_INFO(kTarget, "[VersionSet] removing CF id={}", id);
  std::lock_guard lock(mu);
  auto it = cfs.find(id);
  if (it == cfs.end()) {
    QV_LOG_WARN(kTarget, "[VersionSet] CF id={} not found for removal", id);
    return std::unexpected(DbError::unknown_column_family(fmt::format("ColumnFamilyId {} not found", id)));
  }
  VersionEdit edit;
  edit.cf_id = id;
  edit.cf_type = ColumnFamilyType::User;
  edit.is_cf_drop = true;
  if (auto st = manifest->append({edit.encode()}, true); !st) return std::unexpected(st.error());
  ColumnFamilyPtr removed = std::move(it->second);
  cfs.erase(it);
  publish_locked();
  return removed;
}

ColumnFamilyId VersionSet::allocate_node_local_cf_id() {
  std::lock_guard lock(mu);
  ColumnFamilyId c = next_local_cf_id;
  if (c < kNodeLocalCfIdLimit) {
    next_local_cf_id = c + 1;
    if (next_cf_id <= c) next_cf_id = c + 1;
    return c;
  }
  c = next_cf_id;
  next_cf_id = c + 1;  // wraps at 2^32
  QV_LOG_WARN(kTarget,
              "[VersionSet] node-local CF id band (<{}) is full; allocating {} outside it — this id may collide with a "
              "metadata-registered CF",
              kNodeLocalCfIdLimit, c);
  return c;
}

DbResult<ColumnFamilyPtr> VersionSet::column_family(ColumnFamilyId id) const {
  if (auto cf = find_column_family(id)) return cf;
  return std::unexpected(DbError::invalid_column_family(fmt::format("CF id {} not found", id)));
}

ColumnFamilyPtr VersionSet::find_column_family(ColumnFamilyId id) const {
  std::lock_guard lock(mu);
  auto it = cfs.find(id);
  return it == cfs.end() ? nullptr : it->second;
}

bool VersionSet::is_graph_cf(ColumnFamilyId id) const {
  auto cf = find_column_family(id);
  return cf && cf->graph_name.has_value();
}

std::vector<ColumnFamilyPtr> VersionSet::column_families() const {
  std::lock_guard lock(mu);
  std::vector<ColumnFamilyPtr> out;
  for (const auto& [id, cf] : cfs) out.push_back(cf);
  return out;
}

std::vector<ColumnFamilyId> VersionSet::column_family_ids() const {
  std::lock_guard lock(mu);
  std::vector<ColumnFamilyId> out;
  for (const auto& [id, cf] : cfs) out.push_back(id);
  return out;
}

VersionPtr VersionSet::cf_handle(ColumnFamilyId id) const {
  auto table = published.load();
  auto it = table->find(id);
  return it == table->end() ? nullptr : it->second->current();
}

ColumnFamilyId VersionSet::next_cf_id_for_test() const {
  std::lock_guard lock(mu);
  return next_cf_id;
}

ColumnFamilyId VersionSet::next_local_cf_id_for_test() const {
  std::lock_guard lock(mu);
  return next_local_cf_id;
}

// ---- compaction registry ----

namespace {

std::vector<FileMetaDataPtr> inputs_of(const CompactionPlan& plan) {
  std::vector<FileMetaDataPtr> all(plan.upper_files);
  all.insert(all.end(), plan.lower_files.begin(), plan.lower_files.end());
  return all;
}

std::vector<uint64_t> numbers_of(const CompactionPlan& plan) {
  std::vector<uint64_t> out;
  for (const auto& f : inputs_of(plan)) out.push_back(f->file_number);
  return out;
}

bool level_holds(const Version& v, uint64_t level, uint64_t number) {
  QV_INVARIANT(level < kNumLevels, "compaction plan names level {}", level);
  const auto& files = v.files(static_cast<int>(level));
  return std::any_of(files.begin(), files.end(), [&](const FileMetaDataPtr& f) { return f->file_number == number; });
}

}  // namespace

bool VersionSet::try_register_compaction(const CompactionPlan& plan) {
  QV_LOG_DEBUG(kTarget, "[VersionSet] try_register_compaction cf={} upper_level={} lower_level={}", plan.cf_id,
               plan.upper_level, plan.lower_level);
  auto inputs = inputs_of(plan);
  if (inputs.empty()) return false;
  CompactionRegistration reg;
  reg.smallest = inputs[0]->smallest_key;
  reg.largest = inputs[0]->largest_key;
  bool any_sst = false;
  bool all_graph = true;
  for (const auto& f : inputs) {
    reg.file_numbers.push_back(f->file_number);
    if (compare_table_keys(f->smallest_key, reg.smallest) < 0) reg.smallest = f->smallest_key;
    if (compare_table_keys(f->largest_key, reg.largest) > 0) reg.largest = f->largest_key;
    if (f->file_type == FileType::Sst) any_sst = true;
    if (f->file_type != FileType::GraphSst) all_graph = false;
  }
  reg.upper_level = plan.upper_level;
  reg.lower_level = plan.lower_level;
  reg.cf_id = plan.cf_id;
  reg.all_graph = all_graph;

  std::lock_guard lock(mu);
  if (auto it = cfs.find(plan.cf_id); it != cfs.end()) {
    VersionPtr v = it->second->current();
    for (const auto& f : plan.upper_files) {
      if (!level_holds(*v, plan.upper_level, f->file_number)) {
        QV_LOG_WARN(kTarget, "[VersionSet] rejecting stale compaction plan: file {} no longer in L{}", f->file_number,
                    plan.upper_level);
        return false;
      }
    }
    for (const auto& f : plan.lower_files) {
      if (!level_holds(*v, plan.lower_level, f->file_number)) {
        QV_LOG_WARN(kTarget, "[VersionSet] rejecting stale compaction plan: file {} no longer in L{}", f->file_number,
                    plan.lower_level);
        return false;
      }
    }
  }
  for (const auto& entry : registry) {
    if (entry.cf_id != plan.cf_id) continue;
    for (uint64_t n : reg.file_numbers) {
      if (std::find(entry.file_numbers.begin(), entry.file_numbers.end(), n) != entry.file_numbers.end()) return false;
    }
    if (any_sst && !entry.all_graph) {
      bool disjoint = compare_table_keys(reg.largest, entry.smallest) < 0 ||
                      compare_table_keys(entry.largest, reg.smallest) < 0;
      if (!disjoint) return false;
    }
  }
  for (const auto& f : inputs) f->being_compacted->store(true);
  reg.registered_at = std::chrono::steady_clock::now();
  registry.push_back(std::move(reg));
  QV_LOG_INFO(kTarget, "[VersionSet] compaction registered cf={} upper_level={} lower_level={}", plan.cf_id,
              plan.upper_level, plan.lower_level);
  return true;
}

void VersionSet::finish_compaction(const CompactionPlan& plan) {
  QV_LOG_INFO(kTarget, "[VersionSet] finish_compaction cf={} upper_level={} lower_level={}", plan.cf_id,
              plan.upper_level, plan.lower_level);
  for (const auto& f : inputs_of(plan)) f->being_compacted->store(false);
  auto numbers = numbers_of(plan);
  std::lock_guard lock(mu);
  std::erase_if(registry, [&](const CompactionRegistration& r) {
    return r.cf_id == plan.cf_id && r.file_numbers == numbers;
  });
}

std::unordered_set<uint64_t> VersionSet::files_being_compacted(ColumnFamilyId cf) const {
  std::vector<CompactionRegistration> copy;
  {
    std::lock_guard lock(mu);
    copy = registry;
  }
  std::unordered_set<uint64_t> out;
  for (const auto& r : copy) {
    if (r.cf_id == cf) out.insert(r.file_numbers.begin(), r.file_numbers.end());
  }
  return out;
}

std::vector<StaleCompaction> VersionSet::stale_compactions(std::chrono::steady_clock::duration min_age) const {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  std::vector<StaleCompaction> out;
  for (const auto& r : registry) {
    auto age = std::max(now - r.registered_at, std::chrono::steady_clock::duration::zero());
    if (age >= min_age) out.push_back({age, r.cf_id, r.file_numbers});
  }
  return out;
}

bool VersionSet::force_finish_compaction(ColumnFamilyId cf, const std::vector<uint64_t>& file_numbers) {
  std::unordered_set<uint64_t> wanted(file_numbers.begin(), file_numbers.end());
  std::vector<FileMetaDataPtr> files;
  {
    std::lock_guard lock(mu);
    if (auto it = cfs.find(cf); it != cfs.end()) {
      VersionPtr v = it->second->current();
      for (int l = 0; l < kNumLevels; ++l) {
        for (const auto& f : v->files(l)) {
          if (wanted.contains(f->file_number)) files.push_back(f);
        }
      }
    }
  }
  size_t removed;
  {
    std::lock_guard lock(mu);
    removed = std::erase_if(registry, [&](const CompactionRegistration& r) {
      return r.cf_id == cf && r.file_numbers == file_numbers;
    });
  }
  if (removed == 0) return false;
  for (const auto& f : files) f->being_compacted->store(false);
  return true;
}

size_t VersionSet::clear_orphaned_compaction_flags(ColumnFamilyId cf) {
  VersionPtr v;
  std::unordered_set<uint64_t> listed;
  {
    std::lock_guard lock(mu);
    auto it = cfs.find(cf);
    if (it == cfs.end()) return 0;
    v = it->second->current();
    for (const auto& r : registry) {
      if (r.cf_id == cf) listed.insert(r.file_numbers.begin(), r.file_numbers.end());
    }
  }
  size_t cleared = 0;
  for (int l = 0; l < kNumLevels; ++l) {
    for (const auto& f : v->files(l)) {
      if (!listed.contains(f->file_number) && f->being_compacted->exchange(false)) ++cleared;
    }
  }
  return cleared;
}

// ---- bookkeeping ----

std::unordered_set<uint64_t> VersionSet::live_file_numbers() const {
  std::lock_guard lock(mu);
  std::unordered_set<uint64_t> out;
  for (const auto& [id, cf] : cfs) {
    VersionPtr v = cf->current();
    for (int l = 0; l < kNumLevels; ++l) {
      for (const auto& f : v->files(l)) out.insert(f->file_number);
    }
  }
  for (const auto& r : registry) out.insert(r.file_numbers.begin(), r.file_numbers.end());
  return out;
}

DbResult<void> VersionSet::sync_manifest() {
  std::lock_guard lock(mu);
  return manifest->sync();
}

VersionEdit VersionSet::build_sst_install_edit(ColumnFamilyId cf, ColumnFamilyType type, uint64_t file_number,
                                               const std::string& path, uint64_t num_entries, uint64_t file_size,
                                               std::string_view smallest, std::string_view largest,
                                               std::optional<uint64_t> min_log_number) {
  QV_LOG_INFO(kTarget, "[VersionSet] building SST install edit cf={} file_number={} path={}", cf, file_number, path);
  VersionEdit edit;
  edit.cf_id = cf;
  edit.cf_type = type;
  edit.min_log = min_log_number;
  edit.add_file(0, file_number, file_size, num_entries, smallest, largest);
  return edit;
}

std::optional<uint64_t> VersionSet::flush_evidence(ColumnFamilyId cf, uint64_t shard_id) const {
  std::lock_guard lock(mu);
  auto it = cfs.find(cf);
  if (it == cfs.end()) return std::nullopt;
  return it->second->evidence(shard_id);
}

DbResult<void> VersionSet::record_flush_evidence(ColumnFamilyId cf, ColumnFamilyType type, uint64_t shard_id,
                                                 uint64_t index) {
  VersionEdit edit;
  edit.cf_id = cf;
  edit.cf_type = type;
  edit.flush_evidence.push_back({shard_id, index});
  return log_and_apply({edit}, true);
}

uint64_t VersionSet::graph_covered_raft_index(ColumnFamilyId cf) const {
  std::lock_guard lock(mu);
  auto it = cfs.find(cf);
  return it == cfs.end() ? 0 : it->second->current()->max_graph_covered_raft_index();
}

std::optional<OpDigestCheckpoint> VersionSet::op_digest_checkpoint(uint64_t shard_id) const {
  std::lock_guard lock(checkpoint_mu);
  auto it = checkpoints.find(shard_id);
  if (it == checkpoints.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvane::engine::version
