// Flushed tables of the database are built with the table options of their
// family's type: System families with the system set, every other family
// with the general one; the filter switch turns filters off for both.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/sst/block_cache.h"
#include "engine/sst/table_reader.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

constexpr ColumnFamilyId kSystem = 7;
constexpr ColumnFamilyId kUser = 1;

class DbCfFlushOptionsTest : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    options.column_families.push_back({kSystem, "sys", ColumnFamilyType::System, nullptr});
  }

  // Whether the family's only level-0 table carries a filter block.
  bool flushed_table_has_filter(ColumnFamilyId cf) {
    EXPECT_TRUE(db->put(cf, "key", "value"));
    EXPECT_TRUE(db->flush(cf));
    auto version = db->durable_versions()->cf_handle(cf);
    EXPECT_NE(version, nullptr);
    if (!version || version->files(0).size() != 1) {
      ADD_FAILURE() << "cf " << cf << ": expected one level-0 table";
      return false;
    }
    const uint64_t number = version->files(0).front()->file_number;
    auto blocks = std::make_shared<engine::sst::BlockCache>(1 << 20, 1);
    auto reader = engine::sst::SstReader::open(*fault, number, fmt::format("{}/sst/{:06}.sst", options.path, number),
                                               blocks, engine::sst::BloomFilterPolicy::default_policy());
    EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
    return reader && (*reader)->has_filter();
  }
};

TEST_F(DbCfFlushOptionsTest, EachFamilyTypeTakesItsOwnTableOptions) {
  struct Case {
    std::string what;
    bool system_filter;
    bool general_filter;
    bool skip_filters;
  };
  const Case cases[] = {
      {"defaults: both filtered", true, true, false},
      {"system set without a filter", false, true, false},
      {"general set without a filter", true, false, false},
      {"filter switch on", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db.reset();
    (void)util::default_file_system()->remove_dir_all(options.path);
    if (!c.system_filter) options.system_table_options.filter_policy = nullptr;
    if (!c.general_filter) options.table_options.filter_policy = nullptr;
    options.skip_filter_blocks = c.skip_filters;
    open();
    EXPECT_EQ(flushed_table_has_filter(kSystem), c.system_filter && !c.skip_filters);
    EXPECT_EQ(flushed_table_has_filter(kUser), c.general_filter && !c.skip_filters);
    options.system_table_options = {};
    options.table_options = {};
  }
}

}  // namespace
}  // namespace quorvane::db
