// Crash recovery of the database write-ahead log: a child process writes
// keys in order and is killed with SIGKILL at a random moment; the reopened
// database must hold every write the child saw acknowledged as synced, and
// what it holds must be a prefix of the writes, each value whole. Memtables
// are small and level 0 compacts early, so flushes, compactions, MANIFEST
// writes and log rotations all fall inside the kill window.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "db/db_impl.h"
#include "util/fs.h"
#include "util/test_temp_dir.h"

namespace quorvane::db {
namespace {

std::string key_of(uint64_t i) { return fmt::format("key{:08}", i); }
// Values long enough that a record spans block boundaries now and then.
std::string value_of(uint64_t i) { return fmt::format("{:08}-", i) + std::string(100 + (i * 37) % 3000, 'v'); }

DbOptions options_for(const std::string& path, bool sync) {
  DbOptions o;
  o.path = path;
  o.enable_write_ahead_log = true;
  o.write_sync = sync;
  o.write_buffer_size = 16 << 10;
  o.level0_file_num_compaction_trigger = 3;
  o.target_file_size = 64 << 10;
  o.column_families = {{1, "default", ColumnFamilyType::User, nullptr}};
  return o;
}

// Writes keys from `first` on, reporting each acknowledged index on fd.
[[noreturn]] void child_writer(const std::string& path, bool sync, uint64_t first, int fd) {
  auto db = DbImpl::open(options_for(path, sync));
  if (!db) ::_exit(3);
  for (uint64_t i = first;; ++i) {
    if (!(*db)->put(1, key_of(i), value_of(i))) ::_exit(4);
    if (::write(fd, &i, sizeof i) != sizeof i) ::_exit(5);
  }
}

struct CrashRound {
  uint64_t last_acked = 0;
  bool any_acked = false;
};

CrashRound run_and_kill(const std::string& path, bool sync, uint64_t first, std::chrono::milliseconds after) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    child_writer(path, sync, first, fds[1]);
  }
  ::close(fds[1]);
  std::this_thread::sleep_for(after);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with status " << WEXITSTATUS(status);
  CrashRound round;
  uint64_t i = 0;
  while (::read(fds[0], &i, sizeof i) == sizeof i) {
    round.last_acked = i;
    round.any_acked = true;
  }
  ::close(fds[0]);
  return round;
}

// The number of leading keys present; fails on a gap or a damaged value.
uint64_t check_prefix(DbImpl& db, uint64_t limit) {
  uint64_t present = 0;
  bool gap = false;
  for (uint64_t i = 0; i < limit; ++i) {
    auto v = db.get(1, key_of(i));
    EXPECT_TRUE(v.has_value());
    if (!v || !*v) {
      gap = true;
      continue;
    }
    EXPECT_FALSE(gap) << "key " << i << " survived although an earlier key was lost";
    EXPECT_EQ(**v, value_of(i)) << "torn value of key " << i;
    present = i + 1;
  }
  return present;
}

constexpr int kRounds = 40;
constexpr uint64_t kQuarantineCap = 256 << 10;

// Every file of the directory (recursively), and their total size.
std::pair<uint64_t, uint64_t> tree_size(const std::string& dir) {
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    ++files;
    bytes += it->file_size(ec);
  }
  return {files, bytes};
}

TEST(WalCrash, KilledWritersLoseNoSyncedWriteAndLeaveNoTornOne) {
  // Inherited by the writers: every open of the loop applies the cap.
  ASSERT_EQ(::setenv("QUORVANE_QUARANTINE_MAX_BYTES", std::to_string(kQuarantineCap).c_str(), 1), 0);
  struct Unset {
    ~Unset() { ::unsetenv("QUORVANE_QUARANTINE_MAX_BYTES"); }
  } unset;
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "synced writes" : "unsynced writes");
    quorvane::testing::TempDir dir("walcrash");
    const std::string path = dir.file("db");
    std::mt19937 rng(sync ? 7 : 11);
    uint64_t next = 0;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      const auto after = std::chrono::milliseconds(15 + rng() % 60);
      CrashRound r = run_and_kill(path, sync, next, after);
      auto db = DbImpl::open(options_for(path, sync));
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      const uint64_t limit = (r.any_acked ? r.last_acked : next) + 64;
      const uint64_t present = check_prefix(**db, limit);
      if (sync && r.any_acked) {
        EXPECT_GE(present, r.last_acked + 1) << "an acknowledged synced write was lost";
      }
      EXPECT_GE(present, next) << "writes recovered by an earlier round were lost";
      ASSERT_TRUE((*db)->close().has_value());
      next = present;
    }
    EXPECT_GT(next, 0u) << "the writers made no progress at all";
    // A crash loop must not pile up files in the quarantine: what the
    // MANIFEST proves obsolete is deleted at every open, and the rest (the
    // outputs in flight at each kill) is held under the size cap.
    const auto [quarantined, quarantined_bytes] = tree_size(path + "/sst/quarantine");
    EXPECT_LE(quarantined_bytes, kQuarantineCap) << quarantined << " files quarantined";
    ::testing::Test::RecordProperty(sync ? "recovered_synced" : "recovered_unsynced", static_cast<int>(next));
  }
}

}  // namespace
}  // namespace quorvane::db
