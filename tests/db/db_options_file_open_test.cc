// Opening a directory by its options file: the file's settings reach the
// database, no file means defaults, and a broken file refuses the open
// before anything is created.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

class DbOptionsFileOpenTest : public DbFixture {
 protected:
  std::string dir() { return options.path; }
  void write_config(const std::string& name, std::string_view contents) {
    ASSERT_TRUE(fault->create_dirs(dir()).has_value());
    ASSERT_TRUE(util::atomic_write_file(*fault, dir() + "/" + name, contents).has_value());
  }
  void open_directory() {
    db.reset();
    auto r = DbImpl::open_directory(dir(), fault);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    db = std::move(*r);
  }
};

TEST_F(DbOptionsFileOpenTest, NoFileOpensWithDefaults) {
  open_directory();
  const DbOptions defaults;
  EXPECT_EQ(db->options().write_buffer_size, defaults.write_buffer_size);
  EXPECT_EQ(db->options().max_level_sizes, defaults.max_level_sizes);
  EXPECT_FALSE(db->options().universal_compaction_style);
  // The file defaults leave the log off: the Raft log is the log.
  EXPECT_EQ(db->wal(), nullptr);
}

TEST_F(DbOptionsFileOpenTest, FileSettingsReachTheDatabase) {
  write_config("config.yaml",
               "wal_dir: " + root + "/elsewhere-wal\n"
               "options:\n"
               "  write_buffer_size: 65536\n"
               "  level0_file_num_compaction_trigger: 5\n"
               "  max_subcompactions: 3\n"
               "  enable_write_ahead_log: true\n"
               "compaction_style:\n"
               "  Level:\n"
               "    max_level_sizes: [1000, 20000]\n");
  open_directory();
  const auto& o = db->options();
  EXPECT_EQ(o.write_buffer_size, 65536u);
  EXPECT_EQ(o.level0_file_num_compaction_trigger, 5u);
  EXPECT_EQ(o.max_subcompactions, 3u);
  EXPECT_EQ(o.max_level_sizes, (std::vector<uint64_t>{1000, 20000}));
  ASSERT_NE(db->wal(), nullptr);
  EXPECT_EQ(db->paths().wal_dir, root + "/elsewhere-wal");
  EXPECT_TRUE(fault->exists(root + "/elsewhere-wal").value_or(false));

  // The rows written through the configured log come back after a restart.
  auto cf = db->create_column_family("items", nullptr, ColumnFamilyType::User);
  ASSERT_TRUE(cf.has_value()) << cf.error().to_string();
  const ColumnFamilyId id = (*cf)->id;
  ASSERT_TRUE(db->put(id, "k", "v"));
  ASSERT_TRUE(db->close());
  open_directory();
  EXPECT_EQ(get(id, "k"), "v");
}

// Graph table compaction settings of the file reach the context graph
// compactions are given.
TEST_F(DbOptionsFileOpenTest, GraphCompactionSettingsReachTheCompactionContext) {
  write_config("config.yaml",
               "options:\n"
               "  graph_sst_file_num_compaction_trigger: 11\n"
               "  graph_sst_tombstone_ratio_compaction_trigger: 0.5\n"
               "  graph_sst_l0_min_merge: 5\n");
  open_directory();
  auto cf = db->create_column_family("g:web", nullptr, ColumnFamilyType::Graph);
  ASSERT_TRUE(cf.has_value()) << cf.error().to_string();
  const ColumnFamilyId id = (*cf)->id;
  EXPECT_EQ(db->graph_compaction_context(id), std::nullopt) << "no settings registered for the graph yet";
  db->register_graph_flush_config("web", {.dim = 3});
  auto ctx = db->graph_compaction_context(id);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->config.dim, 3u);
  EXPECT_EQ(ctx->settings.graph_sst_file_num_compaction_trigger, 11u);
  EXPECT_EQ(ctx->settings.graph_sst_tombstone_ratio_compaction_trigger, 0.5);
  EXPECT_EQ(ctx->settings.graph_sst_l0_min_merge, 5u);
  EXPECT_EQ(ctx->settings.graph_sst_max_compaction_inputs, GraphCompactionSettings{}.graph_sst_max_compaction_inputs);
}

TEST_F(DbOptionsFileOpenTest, UniversalStyleTurnsKeyValueCompactionOff) {
  write_config("config.json", R"({"compaction_style": {"Universal": {"max_file_count": 8, "max_total_size": 1024}}})");
  open_directory();
  EXPECT_TRUE(db->options().universal_compaction_style);
  EXPECT_TRUE(db->universal_compaction_style());
}

TEST_F(DbOptionsFileOpenTest, BrokenFileRefusesTheOpenNamingTheFile) {
  struct Case {
    const char* name;
    const char* contents;
  };
  const Case cases[] = {
      {"config.yaml", "options:\n  write_buffer_size: lots\n"},
      {"config.json", "{\"options\": {"},
      {"config.ini", "[compaction_style.Tiered]\nx = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)util::default_file_system()->remove_dir_all(dir());
    write_config(c.name, c.contents);
    auto r = DbImpl::open_directory(dir(), fault);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DbErrorKind::Config);
    EXPECT_NE(r.error().message.find(dir() + "/" + c.name), std::string::npos) << r.error().message;
    // Refused before the database was laid out.
    EXPECT_FALSE(fault->exists(dir() + "/CURRENT").value_or(true));
    EXPECT_FALSE(fault->exists(dir() + "/manifest").value_or(true));
  }
}

}  // namespace
}  // namespace quorvane::db
