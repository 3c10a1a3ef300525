// Export and install throughput of one shard snapshot.
//
//   shard_snapshot_bench [MiB of keys and values, default 1024] [directory, default /tmp]
//
// Fills one column family of a source database through the shard state
// machine (24-byte keys, 1000-byte values) and flushes it, exports the shard
// into a spool file, installs the spool into a second database, checks that
// the two state digests are equal, and prints MB/s of keys and values for
// the export (scan + encode + spool write) and the install (validation pass
// + clear + write + flush).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "raft/sm/db_sm.h"
#include "raft/sm/shard_snapshot.h"
#include "util/fs.h"

using namespace quorvane;

namespace {

std::shared_ptr<db::DbImpl> open_db(const std::string& path) {
  db::DbOptions options;
  options.path = path;
  options.column_families = {{1, "default", db::ColumnFamilyType::User, nullptr}};
  auto r = db::DbImpl::open(options, util::default_file_system());
  if (!r) {
    fmt::print(stderr, "open {}: {}\n", path, r.error().to_string());
    std::exit(1);
  }
  return std::move(*r);
}

std::shared_ptr<raft::sm::DbSM> make_sm(std::shared_ptr<db::DbImpl> database) {
  auto range = std::make_shared<raft::sm::ShardRangeCell>();
  range->range.shard_id = 1;
  auto sm = std::make_shared<raft::sm::DbSM>(std::move(database));
  sm->with_range(range).with_cf_ids({1});
  return sm;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::string base = (argc > 2 ? std::string(argv[2]) : std::string("/tmp")) + "/qv-shard-snapshot-bench";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "/spool");

  constexpr size_t kKey = 24, kValue = 1000, kPerBatch = 1000;
  const uint64_t entries = mib * 1024 * 1024 / (kKey + kValue);
  const double mb = static_cast<double>(entries * (kKey + kValue)) / 1e6;

  auto source = open_db(base + "/source");
  auto source_sm = make_sm(source);
  std::string value(kValue, 'v');
  uint64_t index = 0;
  for (uint64_t i = 0; i < entries; i += kPerBatch) {
    engine::batch::WriteBatch batch;
    for (uint64_t j = i; j < std::min(entries, i + kPerBatch); ++j) {
      value[j % kValue] = static_cast<char>('a' + j % 26);
      batch.put(1, fmt::format("key-{:020}", j), value);
    }
    if (source_sm->apply_entry(batch.encode(), ++index).kind != raft::sm::ApplyResult::Kind::Applied) return 1;
  }
  if (!source->force_flush_cfs(std::vector<engine::ColumnFamilyId>{1})) return 1;

  const std::string spool = base + "/spool/in.snapspool";
  auto t0 = std::chrono::steady_clock::now();
  {
    std::FILE* out = std::fopen(spool.c_str(), "wb");
    auto job = source_sm->snapshot_export_job();
    const bool ok = job->run([&](std::optional<std::string> frame) {
      if (!frame) return true;
      const std::string rec = raft::sm::spool_record(*frame);
      return std::fwrite(rec.data(), 1, rec.size(), out) == rec.size();
    });
    std::fclose(out);
    if (!ok) return 1;
  }
  const double export_s = seconds_since(t0);

  auto target = open_db(base + "/target");
  auto target_sm = make_sm(target);
  t0 = std::chrono::steady_clock::now();
  if (!target_sm->install_framed_snapshot(spool, index)) return 1;
  const double install_s = seconds_since(t0);

  const auto a = (*source_sm->state_digest_job())();
  const auto b = (*target_sm->state_digest_job())();
  const bool equal = a && b && a->digest == b->digest && a->entry_count == entries;

  fmt::print("shard of {} entries, {:.0f} MB of keys and values\n", entries, mb);
  fmt::print("export : {:.2f} s, {:.0f} MB/s\n", export_s, mb / export_s);
  fmt::print("install: {:.2f} s, {:.0f} MB/s\n", install_s, mb / install_s);
  fmt::print("digests equal: {}\n", equal ? "yes" : "NO");
  source_sm.reset();
  target_sm.reset();
  (void)source->close();
  (void)target->close();
  std::filesystem::remove_all(base);
  return equal ? 0 : 1;
}
