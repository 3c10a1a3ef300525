// The compaction tick thread of an open database as it really runs: its
// zombie handling against the version set's registrations.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"

namespace quorvane::db {
namespace {

using namespace std::chrono_literals;
using testing::DbFixture;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name;
};

class DbBackgroundTickTest : public DbFixture {};

TEST_F(DbBackgroundTickTest, ATickThreadWarnsAboutAndForceClearsAStuckRegistration) {
  ScopedEnv tick("QUORVANE_COMPACTION_TICK_SECS", "1");
  ScopedEnv warn("QUORVANE_COMPACTION_ZOMBIE_WARN_SECS", "0");
  ScopedEnv clear("QUORVANE_COMPACTION_ZOMBIE_CLEAR_SECS", "2");
  open();
  ASSERT_TRUE(db->put(1, "k", "v"));
  ASSERT_TRUE(db->flush(1));
  auto versions = db->durable_versions();
  auto level0 = versions->cf_handle(1)->files(0);
  ASSERT_EQ(level0.size(), 1u);
  const auto file = level0.front();

  // A plan whose command never ran: nobody but the tick releases it.
  engine::version::CompactionPlan plan;
  plan.cf_id = 1;
  plan.upper_files = level0;
  plan.upper_level = 0;
  plan.lower_level = 1;
  plan.output_level = 1;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(versions->try_register_compaction(plan));
  ASSERT_TRUE(file->is_being_compacted());

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!versions->files_being_compacted(1).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(versions->files_being_compacted(1).empty()) << "the registration outlived the clear age";
  EXPECT_FALSE(file->is_being_compacted());
  EXPECT_NE(err.find(fmt::format("files=[{}] (clear at 2s)", file->file_number)), std::string::npos) << err;
  EXPECT_NE(err.find("[DB] compaction zombie cf=1 age="), std::string::npos) << err;
  EXPECT_NE(err.find(fmt::format("files=[{}] — force clearing", file->file_number)), std::string::npos) << err;

  // Cleared registrations free the files for a later plan.
  EXPECT_TRUE(versions->try_register_compaction(plan));
  versions->finish_compaction(plan);
}

}  // namespace
}  // namespace quorvane::db
