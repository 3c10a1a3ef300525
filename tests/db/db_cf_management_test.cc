// Column-family management on the database: creation by name and at a pinned
// id, drop (with its table files handed to delayed unlink), and the
// replicated index a family's memtables are numbered by.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "util/log.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

class DbCfManagementTest : public DbFixture {
 protected:
  std::vector<std::string> tables_in_sst_dir() {
    std::vector<std::string> out;
    auto names = fault->list_dir(options.path + "/sst");
    EXPECT_TRUE(names.has_value());
    if (!names) return out;
    for (const auto& n : *names) {
      if (n.ends_with(".sst")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Debug lines of the database's own targets, restored to the default filter
// when the test ends.
struct DebugLogs {
  DebugLogs() {
    util::set_log_filter("info,quorvane::db::db_impl=debug");
    ::testing::internal::CaptureStderr();
  }
  std::string take() { return ::testing::internal::GetCapturedStderr(); }
  ~DebugLogs() { util::set_log_filter("info"); }
};

TEST_F(DbCfManagementTest, CreatingANameTwiceFailsWithThatNameAndAllocatesNoId) {
  open();
  DebugLogs logs;
  auto first = db->create_column_family_default("extra", nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const ColumnFamilyId id = (*first)->id;
  EXPECT_EQ((*first)->cf_type, ColumnFamilyType::User);
  EXPECT_EQ(db->column_family_id("extra"), id);

  auto again = db->create_column_family("extra", nullptr, ColumnFamilyType::Graph);
  auto from_options = db->create_column_family_default("default", nullptr);
  auto next = db->create_column_family("g:grp", nullptr, ColumnFamilyType::Graph);
  const std::string out = logs.take();

  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, DbErrorKind::ColumnFamilyExists);
  EXPECT_EQ(again.error().to_string(), "Column family exists: extra");
  ASSERT_FALSE(from_options.has_value()) << "a family of the options is taken too";
  EXPECT_EQ(from_options.error().kind, DbErrorKind::ColumnFamilyExists);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ((*next)->id, id + 1) << "the refused creations used up no id";
  EXPECT_TRUE(db->is_graph_cf((*next)->id));
  EXPECT_EQ(db->graph_group_name((*next)->id), "grp");

  EXPECT_NE(out.find("[DB] create_column_family: CF 'extra' already exists"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("[DB] creating column family 'extra' with id={} type=User", id)), std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("[DB] creating column family 'g:grp' with id={} type=Graph", id + 1)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("[DB] column family 'extra' (id={}) created successfully", id)), std::string::npos)
      << out;
}

TEST_F(DbCfManagementTest, PinnedCreationReturnsTheIdTheNameLivesUnder) {
  open();
  DebugLogs logs;
  auto pinned = db->create_column_family_with_id(300, "pinned", nullptr, ColumnFamilyType::User);
  const std::string out = logs.take();
  ASSERT_TRUE(pinned.has_value()) << pinned.error().to_string();
  EXPECT_EQ(*pinned, 300u);
  EXPECT_NE(out.find("[DB] creating id-pinned column family 'pinned' id=300 type=User"), std::string::npos) << out;
  EXPECT_NE(out.find("[DB] id-pinned column family 'pinned' (id=300) created successfully"), std::string::npos)
      << out;
  ASSERT_TRUE(db->put(300, "k", "v"));

  struct Case {
    std::string what;
    ColumnFamilyId id;
    std::string name;
    ColumnFamilyId returned;
  };
  const std::vector<Case> cases = {
      {"same name at the same id", 300, "pinned", 300},
      {"name already at another id", 400, "pinned", 300},
      {"family of the options at its id", 1, "default", 1},
      {"family of the options asked at a new id", 12, "merged", 2},
  };
  for (const auto& c : cases) {
    auto r = db->create_column_family_with_id(c.id, c.name, nullptr, ColumnFamilyType::User);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.returned) << c.what;
  }
  EXPECT_EQ(db->cf_by_id(400), nullptr) << "nothing was created at 400";
  EXPECT_EQ(db->cf_by_id(12), nullptr) << "nothing was created at 12";
  EXPECT_EQ(db->durable_versions()->find_column_family(400), nullptr);
  EXPECT_EQ(get(300, "k"), "v") << "the existing family kept its rows";
}

TEST_F(DbCfManagementTest, PinnedCreationAtAnIdHeldByAnotherNameChangesNothing) {
  open();
  ASSERT_TRUE(db->create_column_family_with_id(300, "pinned", nullptr, ColumnFamilyType::User));
  struct Case {
    ColumnFamilyId id;
    std::string name;
    std::string holder;
  };
  // "default" exists, but at id 1: the id decides.
  const std::vector<Case> cases = {{300, "intruder", "pinned"}, {300, "default", "pinned"}, {2, "pinned", "merged"}};
  for (const auto& c : cases) {
    auto r = db->create_column_family_with_id(c.id, c.name, nullptr, ColumnFamilyType::Graph);
    ASSERT_FALSE(r.has_value()) << c.name << " at " << c.id;
    EXPECT_EQ(r.error().kind, DbErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().to_string(),
              fmt::format("Invalid argument: cannot create column family '{}' at id {}: that id already holds '{}'",
                          c.name, c.id, c.holder));
    EXPECT_EQ(db->cf_by_id(c.id)->name, c.holder);
  }
  EXPECT_EQ(db->column_family_id("intruder"), std::nullopt);
  EXPECT_EQ(db->column_family_id("pinned"), 300u);
  EXPECT_EQ(db->column_family_id("default"), 1u);
  EXPECT_FALSE(db->is_graph_cf(300));
}

TEST_F(DbCfManagementTest, ConcurrentCreationsOfOneNameMakeOneFamily) {
  open();
  constexpr int kThreads = 4;
  std::vector<DbResult<ColumnFamilyPtr>> by_name(kThreads, std::unexpected(DbError::other("not run")));
  std::vector<DbResult<ColumnFamilyId>> pinned(kThreads, std::unexpected(DbError::other("not run")));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        by_name[i] = db->create_column_family_default("raced", nullptr);
        pinned[i] = db->create_column_family_with_id(500, "raced-pinned", nullptr, ColumnFamilyType::User);
      });
    }
  }
  int created = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (by_name[i]) {
      ++created;
    } else {
      EXPECT_EQ(by_name[i].error().kind, DbErrorKind::ColumnFamilyExists);
    }
    ASSERT_TRUE(pinned[i].has_value()) << pinned[i].error().to_string();
    EXPECT_EQ(*pinned[i], 500u);
  }
  EXPECT_EQ(created, 1);
  size_t families_named_raced = 0;
  for (const auto& family : db->durable_versions()->column_families()) {
    families_named_raced += family->name == "raced" ? 1 : 0;
  }
  EXPECT_EQ(families_named_raced, 1u);
}

TEST_F(DbCfManagementTest, CreatedAndPinnedFamiliesSurviveReopenAndDroppedOnesDoNot) {
  open();
  auto created = db->create_column_family_default("extra", nullptr);
  ASSERT_TRUE(created.has_value());
  const ColumnFamilyId extra = (*created)->id;
  ASSERT_TRUE(db->create_column_family_with_id(300, "g:pinned", nullptr, ColumnFamilyType::Graph));
  ASSERT_TRUE(db->create_column_family_with_id(301, "doomed", nullptr, ColumnFamilyType::User));
  ASSERT_TRUE(db->put(extra, "x", "y"));
  ASSERT_TRUE(db->put(301, "d", "1"));
  ASSERT_TRUE(db->drop_column_family(301));
  ASSERT_TRUE(db->close());
  open();
  EXPECT_EQ(db->column_family_id("extra"), extra);
  EXPECT_EQ(db->column_family_id("g:pinned"), 300u);
  EXPECT_TRUE(db->is_graph_cf(300));
  EXPECT_EQ(db->column_family_id("doomed"), std::nullopt);
  EXPECT_EQ(db->cf_by_id(301), nullptr);
  EXPECT_EQ(get(extra, "x"), "y") << "the row came back from the log";
  auto next = db->create_column_family_default("later", nullptr);
  ASSERT_TRUE(next.has_value());
  EXPECT_NE((*next)->id, extra) << "a recovered id is not handed out again";
}

TEST_F(DbCfManagementTest, DropQueuesTheFamilysTablesForDelayedUnlink) {
  open();
  auto created = db->create_column_family_default("extra", nullptr);
  ASSERT_TRUE(created.has_value());
  const ColumnFamilyId id = (*created)->id;
  ASSERT_TRUE(db->put(id, "a", "1"));
  ASSERT_TRUE(db->flush(id));
  ASSERT_TRUE(db->put(id, "b", "2"));
  ASSERT_TRUE(db->flush(id));
  ASSERT_TRUE(db->put(1, "kept", "yes"));
  ASSERT_TRUE(db->flush(1));
  ASSERT_EQ(tables_in_sst_dir().size(), 3u);
  const size_t queued_before = db->pending_unlink().queued();

  DebugLogs logs;
  auto dropped = db->drop_column_family(id);
  const std::string out = logs.take();
  ASSERT_TRUE(dropped.has_value()) << dropped.error().to_string();
  EXPECT_EQ(db->pending_unlink().queued(), queued_before + 2);
  EXPECT_NE(out.find(fmt::format("[DB] dropping column family id={}", id)), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("[DB] cf={} dropped: queued 2 on-disk file(s) for delayed unlink", id)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("[DB] column family id={} dropped", id)), std::string::npos) << out;
  EXPECT_FALSE(db->get(id, "a").has_value());
  EXPECT_EQ(tables_in_sst_dir().size(), 3u) << "the files wait for the unlink delay";

  // Close deletes everything queued; the other family's table stays.
  ASSERT_TRUE(db->close());
  EXPECT_EQ(tables_in_sst_dir().size(), 1u);
  open();
  EXPECT_EQ(get(1, "kept"), "yes");
}

TEST_F(DbCfManagementTest, DropWithoutTablesAndDropOfAnAbsentId) {
  open();
  auto created = db->create_column_family_default("empty", nullptr);
  ASSERT_TRUE(created.has_value());
  const ColumnFamilyId id = (*created)->id;
  ASSERT_TRUE(db->put(id, "unflushed", "row"));

  DebugLogs logs;
  auto dropped = db->drop_column_family(id);
  auto absent = db->drop_column_family(999);
  const std::string out = logs.take();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_NE(out.find(fmt::format("[DB] dropping column family id={}", id)), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("[DB] column family id={} dropped", id)), std::string::npos) << out;
  EXPECT_EQ(out.find("on-disk file(s) for delayed unlink"), std::string::npos) << out;
  EXPECT_EQ(db->memtables().cf_memtables(id), nullptr) << "the memtables left with the family";
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, DbErrorKind::UnknownColumnFamily);
  EXPECT_EQ(absent.error().to_string(), "Unknown column family: ColumnFamilyId 999 not found");
  EXPECT_EQ(db->column_family_id("empty"), std::nullopt);
}

TEST_F(DbCfManagementTest, ReplicatedApplyNumbersLaterMemtablesByTheIndex) {
  options.enable_write_ahead_log = false;
  open();
  WriteBatch batch;
  batch.put(1, "k", "v");
  ASSERT_TRUE(db->apply_batch_no_wal_at(10, std::move(batch)).has_value());
  EXPECT_EQ(db->memtables().last_applied(1), 10u);
  EXPECT_EQ(db->memtables().last_applied(2), 0u) << "only the families of the batch";

  WriteBatch older;
  older.put(1, "k", "w");
  ASSERT_TRUE(db->apply_batch_no_wal_at(4, std::move(older)).has_value());
  EXPECT_EQ(db->memtables().last_applied(1), 10u) << "raised only";

  ASSERT_TRUE(db->flush(1));
  auto memtables = db->memtables().cf_memtables(1);
  ASSERT_NE(memtables, nullptr);
  EXPECT_EQ(memtables->active->log_number(), 10u);
}

TEST_F(DbCfManagementTest, ReplicatedApplyLeavesLogSegmentNumbersAloneWithALocalLog) {
  open();
  WriteBatch batch;
  batch.put(1, "k", "v");
  ASSERT_TRUE(db->apply_batch_no_wal_at(1000, std::move(batch)).has_value());
  ASSERT_TRUE(db->flush(1));
  auto memtables = db->memtables().cf_memtables(1);
  ASSERT_NE(memtables, nullptr);
  EXPECT_LT(memtables->active->log_number(), 1000u) << "a log segment number, not the replicated index";
  EXPECT_EQ(db->applied_index(1), 1000u);
}

}  // namespace
}  // namespace quorvane::db
