#include "db/table_reads.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/sst/iterator/merging_iterator.h"
#include "engine/sst/iterator/table_iterator.h"

namespace quorvane::db {

using engine::sst::FileMetaData;
using engine::sst::FileType;
using engine::sst::iterator::MergingIterator;
using engine::sst::iterator::SourceIteratorPtr;
using engine::sst::iterator::TableIterator;
using engine::version::kNumLevels;
using engine::version::Version;

std::vector<TableFileEntry> version_table_files(const Version* version) {
  std::vector<TableFileEntry> out;
  if (version == nullptr) return out;
  std::string dir = version->table_cache() ? version->table_cache()->directory() : std::string();
  if (version->cf_dir()) dir += "/" + *version->cf_dir();
  for (int level = 0; level < kNumLevels; ++level) {
    for (const auto& f : version->files(level)) {
      if (f->file_type != FileType::Sst) continue;
      out.push_back({dir + "/" + engine::sst::table_file_name(f->file_number, f->file_type), f->file_number, f});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file_number < b.file_number; });
  return out;
}

DbError table_open_aborted(uint64_t file_number, const DbError& cause) {
  return DbError::io(fmt::format("scan aborted: SST file {} in the live version failed to open ({}); skipping it "
                                 "would resurrect deleted keys or return stale values",
                                 file_number, cause.to_string()));
}

DbResult<void> add_table_sources(const Version& version, const FileFilter& keep, std::vector<SourceIteratorPtr>* out) {
  for (int level = 0; level < kNumLevels; ++level) {
    for (const auto& f : version.files(level)) {
      if (f->file_type != FileType::Sst) continue;
      if (keep && !keep(*f)) continue;
      auto reader = version.table_cache()->find_table(*f, version.cf_dir());
      if (!reader) return std::unexpected(table_open_aborted(f->file_number, reader.error()));
      out->push_back(std::make_unique<TableIterator>(std::move(*reader)));
    }
  }
  return {};
}

namespace {

std::string seek_target(std::string_view key) {
  std::string target(key);
  target.append(engine::kInternalKeyTrailerSize, '\0');
  return target;
}

// Table iterators over the tables whose range holds key, sought to its first
// version, in level order. Open errors are returned as the table cache gave
// them.
DbResult<std::vector<SourceIteratorPtr>> tables_holding(const Version& version, std::string_view key) {
  std::vector<SourceIteratorPtr> children;
  for (int level = 0; level < kNumLevels; ++level) {
    for (const auto& f : version.files(level)) {
      if (f->file_type != FileType::Sst || !f->contains_user_key(key)) continue;
      auto reader = version.table_cache()->find_table(*f, version.cf_dir());
      if (!reader) return std::unexpected(reader.error());
      children.push_back(std::make_unique<TableIterator>(std::move(*reader)));
    }
  }
  return children;
}

}  // namespace

DbResult<void> collect_table_versions(const Version& version, std::string_view key, uint64_t snapshot,
                                      PointReadAccumulator& acc, uint64_t now_ms) {
  auto children = tables_holding(version, key);
  if (!children) return std::unexpected(children.error());
  if (children->empty()) return {};
  MergingIterator merged(std::move(*children));
  merged.seek(seek_target(key));
  for (; merged.valid(); merged.next()) {
    auto parsed = engine::parse_internal_key(merged.key());
    if (!parsed) continue;
    if (parsed->user_key != key) break;
    if (parsed->sequence > snapshot) continue;
    if (acc.push(parsed->type, merged.value(), now_ms)) break;
  }
  return merged.status();
}

DbResult<std::optional<uint64_t>> table_latest_seq(const Version& version, std::string_view key) {
  auto children = tables_holding(version, key);
  if (!children) return std::unexpected(children.error());
  std::optional<uint64_t> best;
  const std::string target = seek_target(key);
  for (auto& it : *children) {
    for (it->seek(target); it->valid(); it->next()) {
      auto parsed = engine::parse_internal_key(it->key());
      if (!parsed) return std::unexpected(parsed.error());
      if (parsed->user_key != key) break;
      if (!best || parsed->sequence > *best) best = parsed->sequence;
    }
    if (auto st = it->status(); !st) return std::unexpected(st.error());
  }
  return best;
}

}  // namespace quorvane::db
