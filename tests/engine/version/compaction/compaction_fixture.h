// A column family on disk for compaction tests: input tables written with the
// table builder, an executor over them, and readers of the outputs.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sst/block_cache.h"
#include "engine/sst/file_io.h"
#include "engine/sst/iterator/table_iterator.h"
#include "engine/sst/table_builder.h"
#include "engine/sst/table_reader.h"
#include "engine/version/compaction/compaction_test_util.h"
#include "engine/version/compaction/executor.h"
#include "engine/version/version.h"
#include "util/test_temp_dir.h"

namespace quorvane::engine::version::compaction::testing {

struct Entry {
  std::string user_key;
  uint64_t seq = 0;
  ValueType type = ValueType::Put;
  std::string value;
};

inline bool table_order(const Entry& a, const Entry& b) {
  if (a.user_key != b.user_key) return a.user_key < b.user_key;
  if (a.seq != b.seq) return a.seq > b.seq;
  return a.type < b.type;
}

class CompactionFixture {
 public:
  explicit CompactionFixture(std::string tag, std::shared_ptr<util::FileSystem> fs_in = nullptr,
                             db::MergeOperatorPtr merge = std::make_shared<ConcatMerge>(),
                             std::string cf_name = "cf_user", ColumnFamilyType type = ColumnFamilyType::User)
      : dir(tag), fs(fs_in ? std::move(fs_in) : util::default_file_system()) {
    paths = DbPaths::for_directory(dir.str());
    std::filesystem::create_directories(paths.sst_dir);
    cf = open_column_family(1, type, std::move(cf_name), nullptr, std::move(merge));
    if (auto d = cf_directory_of(type, 1)) {
      cf->set_directory(d);
      std::filesystem::create_directories(paths.sst_dir + "/" + *d);
    }
    cf->install(Version::empty(cf->directory(), nullptr));
    job.cf = cf;
    job.fs = fs;
    job.paths = paths;
    job.new_file_number = [this] { return ++next_file; };
    job.kv_table_options.compression = sst::CompressionType::NoCompression;
    job.kv_table_options.block_size = 256;
    job.block_cache = std::make_shared<sst::BlockCache>(1 << 20, 1);
    job.target_file_size = 1 << 30;
    job.snapshots = snapshots;
    job.clock = [] { return uint64_t{1000}; };
  }

  // Writes a table of the entries (sorted here) and returns its metadata.
  sst::FileMetaDataPtr write_table(std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), table_order);
    const uint64_t number = ++next_file;
    const std::string path = table_file_path(paths, number, sst::FileType::Sst, cf->directory());
    auto tmp = sst::atomic_write_tmp_path(*fs, path);
    EXPECT_TRUE(tmp.has_value());
    sst::TableBuilder builder(number, std::move(tmp->file), 256, 4, nullptr, sst::CompressionType::NoCompression);
    for (const auto& e : entries) {
      EXPECT_TRUE(builder.add(make_internal_key(e.user_key, e.seq, e.type), e.value).has_value());
    }
    auto built = builder.finish();
    EXPECT_TRUE(built.has_value());
    EXPECT_TRUE(sst::atomic_write(*fs, std::move(built->writer), tmp->tmp_path, path).has_value());
    return std::make_shared<sst::FileMetaData>(built->meta);
  }

  // Puts the files into the column family's current version.
  void install_levels(const std::map<int, LevelFiles>& levels) {
    VersionEdit edit;
    for (const auto& [level, files] : levels) {
      for (const auto& f : files) edit.add_files.emplace_back(static_cast<uint8_t>(level), *f);
    }
    cf->install(Version::apply(*cf->current(), edit));
  }

  std::string path_of(uint64_t number) const {
    return table_file_path(paths, number, sst::FileType::Sst, cf->directory());
  }

  std::vector<Entry> read_table(const sst::FileMetaData& f) {
    auto reader = sst::SstReader::open(*fs, f.file_number, path_of(f.file_number), job.block_cache, nullptr);
    EXPECT_TRUE(reader.has_value()) << path_of(f.file_number);
    std::vector<Entry> out;
    if (!reader) return out;
    sst::iterator::TableIterator it(*reader);
    for (it.seek_to_first(); it.valid(); it.next()) {
      auto parsed = parse_internal_key(it.key());
      out.push_back({std::string(parsed->user_key), parsed->sequence, parsed->type, std::string(it.value())});
    }
    EXPECT_TRUE(it.status().has_value());
    return out;
  }

  std::vector<Entry> read_all(const LevelFiles& files) {
    std::vector<Entry> out;
    for (const auto& f : files) {
      auto part = read_table(*f);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }

  // Table files on disk, names sorted (temporary files included).
  std::vector<std::string> files_on_disk() const {
    std::vector<std::string> out;
    const std::string d = cf->directory() ? paths.sst_dir + "/" + *cf->directory() : paths.sst_dir;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  CompactionExecutor executor() const { return CompactionExecutor(job); }

  quorvane::testing::TempDir dir;
  std::shared_ptr<util::FileSystem> fs;
  DbPaths paths;
  ColumnFamilyPtr cf;
  std::shared_ptr<SnapshotList> snapshots = std::make_shared<SnapshotList>();
  std::atomic<uint64_t> next_file{0};
  CompactionJob job;
};

// What a point read at sequence `at` sees, folding the visible versions
// (newest first) with the accumulator the reads use.
inline std::optional<std::string> read_at(const std::vector<Entry>& entries, std::string_view key, uint64_t at,
                                          const db::MergeOperator* merge, uint64_t now_ms = 1000) {
  std::vector<Entry> versions;
  for (const auto& e : entries) {
    if (e.user_key == key && e.seq <= at) versions.push_back(e);
  }
  std::sort(versions.begin(), versions.end(), table_order);
  CompactionAccumulator acc(std::string(key), {}, std::numeric_limits<uint64_t>::max(), [now_ms] { return now_ms; });
  for (const auto& e : versions) {
    if (acc.push({key, e.seq, e.type}, e.value, false)) break;
  }
  FoldResult r = acc.resolve(merge, false);
  if (auto* v = std::get_if<fold::Value>(&r)) return v->bytes;
  if (auto* m = std::get_if<fold::Merged>(&r)) return m->bytes;
  return std::nullopt;
}

}  // namespace quorvane::engine::version::compaction::testing
