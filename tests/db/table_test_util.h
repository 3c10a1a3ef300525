// Table files under a database for the read tests, before the real flush
// exists: a TableSource over an in-memory map of versions, a flush that moves
// a frozen memtable into a level-0 table, and a compaction that merges every
// table of a family into one level-1 table keeping every version.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_impl.h"
#include "db/table_source.h"
#include "engine/sst/file_io.h"
#include "engine/sst/iterator/merging_iterator.h"
#include "engine/sst/iterator/table_iterator.h"
#include "engine/sst/table_builder.h"
#include "engine/version/version.h"

namespace quorvane::db::testing {

using Entries = std::vector<std::pair<std::string, std::string>>;

class VersionMap final : public TableSource {
 public:
  engine::version::VersionPtr current_version(ColumnFamilyId cf) const override {
    std::lock_guard guard(lock);
    auto it = versions.find(cf);
    return it == versions.end() ? nullptr : it->second;
  }
  void set(ColumnFamilyId cf, engine::version::VersionPtr v) {
    std::lock_guard guard(lock);
    versions[cf] = std::move(v);
  }

 private:
  mutable std::mutex lock;
  std::map<ColumnFamilyId, engine::version::VersionPtr> versions;
};

class TableHarness {
 public:
  TableHarness(std::shared_ptr<util::FileSystem> fs, std::string dir, uint64_t block_size = 4096)
      : fs(std::move(fs)), dir(std::move(dir)), block_size(block_size) {
    EXPECT_TRUE(this->fs->create_dirs(this->dir));
    cache = std::make_shared<engine::sst::TableCache>(this->fs, this->dir,
                                                      std::make_shared<engine::sst::BlockCache>(4 << 20, 4),
                                                      engine::sst::BloomFilterPolicy::default_policy(), 64);
  }

  std::shared_ptr<VersionMap> source = std::make_shared<VersionMap>();

  engine::version::VersionPtr version(ColumnFamilyId cf) const {
    auto v = source->current_version(cf);
    return v ? v : engine::version::Version::empty(std::nullopt, cache);
  }

  // Writes a table of entries (internal keys in engine order) and installs
  // it at level in the family. Returns its file number.
  uint64_t add_table(ColumnFamilyId cf, int level, const Entries& entries,
                     engine::sst::FileType type = engine::sst::FileType::Sst) {
    const uint64_t number = next_file++;
    const std::string path = dir + "/" + engine::sst::table_file_name(number, type);
    auto tmp = engine::sst::atomic_write_tmp_path(*fs, path);
    EXPECT_TRUE(tmp);
    engine::sst::TableBuilder b(number, std::move(tmp->file), block_size, 16,
                                engine::sst::BloomFilterPolicy::default_policy(),
                                engine::sst::CompressionType::NoCompression);
    for (const auto& [k, v] : entries) EXPECT_TRUE(b.add(k, v)) << k;
    auto done = b.finish();
    EXPECT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(engine::sst::atomic_write(*fs, std::move(done->writer), tmp->tmp_path, path));
    engine::version::VersionEdit edit;
    auto meta = done->meta;
    meta.file_type = type;
    edit.add_files.emplace_back(static_cast<uint8_t>(level), meta);
    source->set(cf, engine::version::Version::apply(*version(cf), edit));
    return number;
  }

  std::string path(uint64_t number) const {
    return dir + "/" + engine::sst::table_file_name(number, engine::sst::FileType::Sst);
  }

  // Freezes the family's active memtable, writes it to a level-0 table,
  // installs the table and only then releases the memtable.
  void flush(DbImpl& db, ColumnFamilyId cf) {
    auto frozen = db.memtables().freeze_and_pick(cf, db.version_set().take_and_publish_one(), 0);
    ASSERT_TRUE(frozen) << frozen.error().to_string();
    Entries entries;
    for (const auto* n = (*frozen)->first(); n != nullptr; n = n->next(0)) {
      entries.emplace_back(
          engine::make_internal_key(n->user_key(), n->sequence, static_cast<engine::ValueType>(n->value_type)),
          std::string(n->value_bytes()));
    }
    if (!entries.empty()) add_table(cf, 0, entries);
    ASSERT_TRUE(db.memtables().finish_flush(cf, *frozen));
  }

  // Merges every key-value table of the family into one level-1 table,
  // keeping every version; the inputs leave the version.
  void compact_all(ColumnFamilyId cf) {
    auto v = version(cf);
    std::vector<engine::sst::iterator::SourceIteratorPtr> children;
    engine::version::VersionEdit edit;
    for (int level = 0; level < engine::version::kNumLevels; ++level) {
      for (const auto& f : v->files(level)) {
        if (f->file_type != engine::sst::FileType::Sst) continue;
        auto reader = cache->find_table(*f, std::nullopt);
        ASSERT_TRUE(reader);
        children.push_back(std::make_unique<engine::sst::iterator::TableIterator>(*reader));
        edit.delete_file(static_cast<uint8_t>(level), f->file_number);
      }
    }
    if (children.empty()) return;
    engine::sst::iterator::MergingIterator merged(std::move(children));
    Entries entries;
    for (merged.seek_to_first(); merged.valid(); merged.next()) {
      if (!entries.empty() && entries.back().first == merged.key()) continue;
      entries.emplace_back(merged.key(), merged.value());
    }
    ASSERT_TRUE(merged.status());
    source->set(cf, engine::version::Version::apply(*v, edit));
    if (!entries.empty()) add_table(cf, 1, entries);
  }

  std::shared_ptr<util::FileSystem> fs;
  std::string dir;
  uint64_t block_size;
  engine::sst::TableCachePtr cache;
  uint64_t next_file = 10;
};

}  // namespace quorvane::db::testing
