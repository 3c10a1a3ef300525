#include "engine/version/column_family.h"

#include <fmt/format.h>

namespace quorvane::engine::version {

std::string_view column_family_type_name(ColumnFamilyType type) {
  switch (type) {
    case ColumnFamilyType::System: return "System";
    case ColumnFamilyType::User: return "User";
    case ColumnFamilyType::Graph: return "Graph";
  }
  return "Unknown";
}

std::optional<std::string> graph_name_of(ColumnFamilyType type, std::string_view name) {
  if (type != ColumnFamilyType::Graph || !name.starts_with("g:")) return std::nullopt;
  std::string_view rest = name.substr(2);
  if (rest.empty() || rest.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> cf_directory_of(ColumnFamilyType type, ColumnFamilyId id) {
  if (type != ColumnFamilyType::Graph) return std::nullopt;
  return fmt::format("cf-{:06}", id);
}

ColumnFamily::ColumnFamily(ColumnFamilyId id, ColumnFamilyType cf_type, std::string name,
                           sst::TableCachePtr table_cache, MergeOperatorPtr merge_operator)
    : name(std::move(name)),
      graph_name(graph_name_of(cf_type, this->name)),
      merge_operator(std::move(merge_operator)),
      id(id),
      cf_type(cf_type),
      dir(cf_directory_of(cf_type, id)),
      cache(std::move(table_cache)) {
  delete_source.graph_flag = cf_type == ColumnFamilyType::Graph;
  VersionPtr v = Version::empty(dir, cache);
  current_version.store(v);
  derived.table_cache = cache;
}

void ColumnFamily::install(VersionPtr v) {
  DerivedCompactionState fresh;
  for (int l = 0; l < kNumLevels; ++l) fresh.levels[l] = v->files(l);
  fresh.table_cache = cache;
  current_version.store(std::move(v), std::memory_order_release);
  version_counter.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(compaction_mutex);
  derived = std::move(fresh);
}

std::optional<uint64_t> ColumnFamily::evidence(uint64_t shard_id) const {
  std::lock_guard lock(evidence_mutex);
  auto it = flush_evidence.find(shard_id);
  if (it == flush_evidence.end()) return std::nullopt;
  return it->second;
}

void ColumnFamily::raise_evidence(uint64_t shard_id, uint64_t index) {
  std::lock_guard lock(evidence_mutex);
  auto& slot = flush_evidence[shard_id];
  slot = std::max(slot, index);
}

DerivedCompactionState ColumnFamily::compaction_state() const {
  std::lock_guard lock(compaction_mutex);
  return derived;
}

ColumnFamilyPtr open_column_family(ColumnFamilyId id, ColumnFamilyType cf_type, std::string name,
                                   sst::TableCachePtr table_cache, MergeOperatorPtr merge_operator) {
  return std::make_shared<ColumnFamily>(id, cf_type, std::move(name), std::move(table_cache),
                                        std::move(merge_operator));
}

namespace {
std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }
}  // namespace

std::string table_file_path(const DbPaths& paths, uint64_t file_number, sst::FileType type,
                            const std::optional<std::string>& subdir) {
  std::string dir = subdir ? join(paths.sst_dir, *subdir) : paths.sst_dir;
  return join(dir, sst::table_file_name(file_number, type));
}

std::string cf_table_file_path(util::FileSystem& fs, const DbPaths& paths, uint64_t file_number, sst::FileType type,
                               const std::optional<std::string>& family_dir) {
  if (!family_dir) return table_file_path(paths, file_number, type, std::nullopt);
  std::string a = table_file_path(paths, file_number, type, family_dir);
  if (auto e = fs.exists(a); e && *e) return a;
  std::string b = table_file_path(paths, file_number, type, std::nullopt);
  if (auto e = fs.exists(b); e && *e) return b;
  return a;
}

}  // namespace quorvane::engine::version
