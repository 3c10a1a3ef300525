// A small database for flush tests: a version set and memtable set over a
// fault-injecting file system in a fresh temporary directory, column
// families to order, a fake graph table writer, and readers of what landed
// on disk (MANIFEST records, table files).
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_types.h"
#include "db/flush/flusher.h"
#include "engine/format/internal_key.h"
#include "engine/mem/memtable_set.h"
#include "engine/sst/block_cache.h"
#include "engine/sst/table_cache.h"
#include "engine/sst/table_reader.h"
#include "engine/version/version_set.h"
#include "engine/wal/log_reader.h"
#include "util/fault_fs.h"
#include "util/test_temp_dir.h"

namespace quorvane::db::flush::testing {

using engine::ColumnFamilyType;
using engine::ValueType;
using engine::mem::MemTablePtr;

// Records every call and writes a plain-text image of what it was given, so
// that a test can read the finished file back.
class FakeGraphTableWriter final : public GraphTableWriter {
 public:
  struct Call {
    GraphTableVersion version;
    GraphFlushConfig config;
    RoleBuckets buckets;
    std::vector<uint64_t> deleted;
    uint64_t covered = 0;
  };

  DbResult<std::unique_ptr<util::WritableFile>> write_v1(std::unique_ptr<util::WritableFile> out,
                                                         const GraphFlushConfig& config, const RoleBuckets& buckets,
                                                         std::span<const uint64_t> deleted,
                                                         uint64_t covered) override {
    return write(GraphTableVersion::V1, std::move(out), config, buckets, deleted, covered);
  }
  DbResult<std::unique_ptr<util::WritableFile>> write_v2(std::unique_ptr<util::WritableFile> out,
                                                         const GraphFlushConfig& config, const RoleBuckets& buckets,
                                                         std::span<const uint64_t> deleted,
                                                         uint64_t covered) override {
    return write(GraphTableVersion::V2, std::move(out), config, buckets, deleted, covered);
  }

  std::vector<Call> calls() const {
    std::lock_guard g(lock);
    return log;
  }
  std::atomic<bool> fail{false};

  // The text the writer produces for a call.
  static std::string image(GraphTableVersion version, const GraphFlushConfig& config, const RoleBuckets& buckets,
                           std::span<const uint64_t> deleted, uint64_t covered) {
    std::string s = fmt::format("v{} dim={} m_max0={} covered={}\n", static_cast<int>(version), config.dim,
                                config.m_max0, covered);
    for (const auto& [bucket, list] : buckets) {
      for (const auto& [payload, value] : list) s += fmt::format("b{} {}={}\n", bucket, payload, value);
    }
    for (uint64_t id : deleted) s += fmt::format("d {}\n", id);
    return s;
  }

 private:
  DbResult<std::unique_ptr<util::WritableFile>> write(GraphTableVersion version, std::unique_ptr<util::WritableFile> out,
                                                      const GraphFlushConfig& config, const RoleBuckets& buckets,
                                                      std::span<const uint64_t> deleted, uint64_t covered) {
    {
      std::lock_guard g(lock);
      log.push_back(Call{version, config, buckets, {deleted.begin(), deleted.end()}, covered});
    }
    if (auto st = out->append(image(version, config, buckets, deleted, covered)); !st) {
      return std::unexpected(engine::DbError::io(st.error()));
    }
    if (fail.load()) return std::unexpected(engine::DbError::other("graph writer failed"));
    return out;
  }

  mutable std::mutex lock;
  std::vector<Call> log;
};

// Appends operands to the base with '+' between them, oldest first.
class ConcatMerge final : public MergeOperator {
 public:
  std::optional<std::string> full_merge(std::string_view, std::optional<std::string_view> base,
                                        const std::vector<std::string>& newest_first) const override {
    // "~" marks a fold with no base below the operands.
    std::string out(base ? *base : std::string_view("~"));
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) out += "+" + *it;
    return out;
  }
  std::optional<std::string> partial_merge(std::string_view, std::string_view newer,
                                           std::string_view older) const override {
    return std::string(older) + "+" + std::string(newer);
  }
};

struct FlushDb {
  quorvane::testing::TempDir dir{"flush"};
  std::shared_ptr<util::FaultFileSystem> fs =
      std::make_shared<util::FaultFileSystem>(util::default_file_system());
  engine::version::DbPaths paths = engine::version::DbPaths::for_directory(dir.str());
  engine::sst::BlockCachePtr blocks = std::make_shared<engine::sst::BlockCache>(1 << 20, 4);
  std::shared_ptr<engine::sst::TableCache> cache;
  std::shared_ptr<engine::version::VersionSet> versions;
  std::unique_ptr<engine::mem::MemTableSet> memtables;
  std::shared_ptr<GraphRegistry> registry = std::make_shared<GraphRegistry>();
  std::shared_ptr<FakeGraphTableWriter> writer = std::make_shared<FakeGraphTableWriter>();
  std::unique_ptr<Flusher> flusher;

  std::mutex requests_lock;
  std::vector<ColumnFamilyId> compaction_requests;
  std::vector<ColumnFamilyId> due_graph_cfs;
  std::vector<uint64_t> charged;

  FlushDb() { open(); }

  void open(std::function<void(FlushEnv&)> adjust = nullptr) {
    EXPECT_TRUE(fs->create_dirs(paths.sst_dir));
    cache = std::make_shared<engine::sst::TableCache>(fs, paths.sst_dir, blocks,
                                                        engine::sst::BloomFilterPolicy::default_policy(), 16);
    auto vs = engine::version::VersionSet::recover(fs, paths, cache);
    EXPECT_TRUE(vs) << vs.error().to_string();
    versions = *vs;
    std::vector<ColumnFamilyId> ids = versions->column_family_ids();
    memtables = std::make_unique<engine::mem::MemTableSet>(versions->last_sequence(), ids, 0);
    FlushEnv env;
    env.fs = fs;
    env.versions = versions;
    env.memtables = memtables.get();
    env.system_table_options.filter_policy = engine::sst::BloomFilterPolicy::default_policy();
    env.table_options.filter_policy = nullptr;
    env.level0_file_num_compaction_trigger = 100;
    env.charge_rate_limiter = [this](uint64_t n) {
      std::lock_guard g(requests_lock);
      charged.push_back(n);
    };
    env.request_compaction = [this](ColumnFamilyId cf) {
      std::lock_guard g(requests_lock);
      compaction_requests.push_back(cf);
    };
    env.graph_cfs_due_for_flush = [this] {
      std::lock_guard g(requests_lock);
      return std::exchange(due_graph_cfs, {});
    };
    env.graph_registry = registry;
    env.graph_writer = writer;
    if (adjust) adjust(env);
    flusher = std::make_unique<Flusher>(std::move(env));
  }

  // Drops the in-memory state and recovers from disk.
  void reopen() {
    flusher.reset();
    memtables.reset();
    versions.reset();
    open();
  }

  void add_cf(ColumnFamilyId id, const std::string& name, ColumnFamilyType type = ColumnFamilyType::User,
              MergeOperatorPtr merge = nullptr) {
    auto record = engine::version::open_column_family(id, type, name, cache, std::move(merge));
    ASSERT_TRUE(versions->insert_cf(record));
    memtables->insert_cf(id, versions->last_sequence());
  }

  // Writes into the family's active memtable under a fresh sequence; returns it.
  uint64_t put(ColumnFamilyId cf, std::string_view key, std::string_view stored, ValueType type = ValueType::Put) {
    const uint64_t seq = versions->allocate_sequence();
    memtables->cf_memtables(cf)->active->insert(seq, key, stored, static_cast<uint8_t>(type));
    return seq;
  }

  MemTablePtr freeze(ColumnFamilyId cf, uint64_t log_number = 0) {
    auto frozen = memtables->freeze_active(cf, versions->allocate_sequence(), log_number);
    EXPECT_TRUE(frozen);
    return *frozen;
  }

  // Every memtable of the family that is frozen or being flushed.
  size_t unflushed(ColumnFamilyId cf) const {
    auto m = memtables->cf_memtables(cf);
    return m->frozen.size() + m->flushing.size();
  }

  std::vector<engine::version::VersionEdit> manifest_edits() const {
    std::vector<engine::version::VersionEdit> edits;
    for (const auto& r : manifest_records()) {
      auto e = engine::version::VersionEdit::decode(r);
      EXPECT_TRUE(e);
      if (e) edits.push_back(*e);
    }
    return edits;
  }

  std::vector<std::string> manifest_records() const {
    auto file = fs->new_sequential_file(versions ? versions->manifest_path()
                                                 : paths.manifest_dir + "/MANIFEST-000001");
    EXPECT_TRUE(file);
    engine::wal::LogReader reader(std::move(*file));
    std::vector<std::string> out;
    while (true) {
      auto r = reader.read_record();
      if (!r || !*r) break;
      out.push_back(std::move(**r));
    }
    return out;
  }

  // Names in a directory below the table-file directory ("" for itself).
  std::set<std::string> files_in(const std::string& sub = "") const {
    auto names = fs->list_dir(sub.empty() ? paths.sst_dir : paths.sst_dir + "/" + sub);
    if (!names) return {};
    std::set<std::string> out;
    for (auto& n : *names) {
      if (n.find('.') != std::string::npos) out.insert(n);
    }
    return out;
  }

  std::shared_ptr<engine::sst::SstReader> open_table(const std::string& path, uint64_t number) const {
    auto r = engine::sst::SstReader::open(*fs, number, path, blocks, engine::sst::BloomFilterPolicy::default_policy());
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : nullptr;
  }
};

}  // namespace quorvane::db::flush::testing
