// Crash replay of a one-member shard: a child process writes through the
// facade (fsync on) and records every acknowledged write; the test kills it
// with SIGKILL at a random point, reopens the shard (the node applies its log
// again over what the table files already hold) and checks that
//   - every acknowledged write is there,
//   - every write that is there is there exactly once (a merge operand
//     applied twice would show), and
//   - no write is half there (its rows in both families or in neither).
// Several rounds run on the same directories, each killed at another point.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "raft/backed_db/shard_harness.h"

namespace quorvane::raft::backed_db {
namespace {

constexpr uint64_t kShard = 11;
constexpr const char* kChildDirVar = "QV_CRASH_REPLAY_DIR";
constexpr const char* kChildRoundVar = "QV_CRASH_REPLAY_ROUND";

db::DbOptions shard_options(const std::string& root) {
  db::DbOptions o;
  o.path = root + "/db";
  // Small memtables: the load flushes often, so the replay meets entries
  // whose writes are already in table files for one family and not the other.
  o.write_buffer_size = 16 * 1024;
  o.column_families = {{1, "rows", db::ColumnFamilyType::User, nullptr},
                       {2, "merged", db::ColumnFamilyType::User, std::make_shared<db::testing::ConcatMerge>()}};
  return o;
}

std::string row_key(uint64_t id) { return "k/" + std::to_string(id); }
std::string count_key(uint64_t id) { return "c/" + std::to_string(id); }

// The child's body: writers until killed (at most 60 s).
TEST(CrashReplayChild, WriteUntilKilled) {
  const char* root = std::getenv(kChildDirVar);
  const char* round = std::getenv(kChildRoundVar);
  if (!root || !round) GTEST_SKIP() << "runs only as the child of CrashReplay tests";
  auto db = db::DbImpl::open(shard_options(root));
  ASSERT_TRUE(db) << db.error().to_string();
  testing::OneMemberShard shard(*db, std::string(root) + "/raft", kShard, {1, 2});
  const int acks = ::open((std::string(root) + "/acks").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(acks, 0);
  const uint64_t base = std::strtoull(round, nullptr, 10) * 1'000'000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> writers;
  for (uint64_t t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (uint64_t i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        const uint64_t id = base + t * 100'000 + i;
        db::WriteBatch b;
        b.put(1, row_key(id), std::string(200, 'v'));
        b.merge(2, "log", std::to_string(id) + ";");
        b.merge(2, count_key(id), "x");
        if (!shard.facade->write(std::move(b))) std::abort();
        const std::string line = std::to_string(id) + "\n";
        if (::write(acks, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
      }
    });
  }
  for (auto& w : writers) w.join();
  ::close(acks);
}

class CrashReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-crash-replay-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { (void)util::default_file_system()->remove_dir_all(root); }

  uint64_t ack_count() {
    std::ifstream in(root + "/acks");
    uint64_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }

  // Starts the child and kills it once it acknowledged `acks` writes (plus a
  // random few milliseconds).
  void run_child_and_kill(uint64_t round, uint64_t acks, uint64_t extra_ms) {
    const uint64_t before = ack_count();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv(kChildDirVar, root.c_str(), 1);
      ::setenv(kChildRoundVar, std::to_string(round).c_str(), 1);
      const char* self = "/proc/self/exe";
      ::execl(self, self, "--gtest_filter=CrashReplayChild.WriteUntilKilled", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ack_count() < before + acks && std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) FAIL() << "child ended early, status " << status;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(extra_ms));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child must have been killed, status " << status;
    ASSERT_GT(ack_count(), before) << "the child acknowledged nothing before the kill";
  }

  // Reopens the shard and checks the three properties.
  void verify() {
    std::set<uint64_t> acked;
    {
      std::ifstream in(root + "/acks");
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty()) acked.insert(std::stoull(line));
      }
    }
    auto opened = db::DbImpl::open(shard_options(root));
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto db = *opened;
    {
      testing::OneMemberShard shard(db, root + "/raft", kShard, {1, 2});
      // Applied in log order: once this is acknowledged the replay is done.
      ASSERT_TRUE(shard.facade->put(1, "replayed", "yes"));

      std::map<uint64_t, int> in_log;
      auto log = db->get(2, "log");
      ASSERT_TRUE(log);
      std::stringstream parts(log->value_or(""));
      std::string part;
      while (std::getline(parts, part, ';')) {
        if (!part.empty()) ++in_log[std::stoull(part)];
      }
      for (const auto& [id, n] : in_log) EXPECT_EQ(n, 1) << "write " << id << " merged " << n << " times";

      std::set<uint64_t> rows;
      auto it = db->new_iterator(1, std::nullopt);
      ASSERT_TRUE(it);
      for ((*it)->seek("k/"); (*it)->valid() && (*it)->key().starts_with("k/"); (*it)->next()) {
        rows.insert(std::stoull(std::string((*it)->key().substr(2))));
      }
      ASSERT_TRUE((*it)->status());

      for (uint64_t id : acked) {
        EXPECT_TRUE(rows.contains(id)) << "acknowledged write " << id << " lost its row";
        EXPECT_TRUE(in_log.contains(id)) << "acknowledged write " << id << " lost its merge";
      }
      uint64_t unacknowledged = 0;
      for (uint64_t id : rows) {
        EXPECT_TRUE(in_log.contains(id)) << "write " << id << " is half there (row without merge)";
        if (!acked.contains(id)) ++unacknowledged;
      }
      for (const auto& [id, n] : in_log) EXPECT_TRUE(rows.contains(id)) << "write " << id << " is half there";
      // The per-write counters: exactly one operand each.
      std::vector<std::string> keys;
      for (uint64_t id : rows) keys.push_back(count_key(id));
      auto counts = db->multi_get(2, keys);
      ASSERT_TRUE(counts);
      for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ((*counts)[i], "x") << keys[i];
      RecordProperty("rows", static_cast<int>(rows.size()));
      RecordProperty("unacknowledged_present", static_cast<int>(unacknowledged));
      shard.stop();
    }
    ASSERT_TRUE(db->close());
  }

  std::string root;
};

TEST_F(CrashReplayTest, EveryAcknowledgedWriteSurvivesExactlyOnce) {
  std::random_device rd;
  const uint64_t seed = rd();
  std::mt19937_64 rng(seed);
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (uint64_t round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t acks = 1 + rng() % 1500;
    const uint64_t extra_ms = rng() % 40;
    ASSERT_NO_FATAL_FAILURE(run_child_and_kill(round, acks, extra_ms));
    ASSERT_NO_FATAL_FAILURE(verify());
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace quorvane::raft::backed_db
