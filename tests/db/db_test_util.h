// A temporary database directory and an opened DbImpl for the database tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/db_impl.h"
#include "util/fault_fs.h"

namespace quorvane::db::testing {

// Appends operands newest last: full_merge(base, [n1, n2]) = base + n2 + n1.
class ConcatMerge final : public MergeOperator {
 public:
  std::optional<std::string> full_merge(std::string_view, std::optional<std::string_view> base,
                                        const std::vector<std::string>& operands) const override {
    std::string out(base.value_or(std::string_view()));
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) out += *it;
    return out;
  }
  std::optional<std::string> partial_merge(std::string_view, std::string_view newer,
                                           std::string_view older) const override {
    return std::string(older) + std::string(newer);
  }
};

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-db-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    fault = std::make_shared<util::FaultFileSystem>(util::default_file_system());
    options.path = root + "/db";
    options.column_families = {{1, "default", ColumnFamilyType::User, nullptr},
                               {2, "merged", ColumnFamilyType::User, std::make_shared<ConcatMerge>()},
                               {3, "g:social", ColumnFamilyType::Graph, nullptr}};
  }
  void TearDown() override {
    release_db();
    (void)util::default_file_system()->remove_dir_all(root);
  }
  // Closes before letting go: a background job may hold the last reference
  // for a moment, and the database's threads must be joined from here, not
  // from one of their own.
  void release_db() {
    if (db) (void)db->close();
    db.reset();
  }
  void open() {
    release_db();
    auto r = DbImpl::open(options, fault);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    db = std::move(*r);
  }
  std::optional<std::string> get(ColumnFamilyId cf, std::string_view key) {
    auto r = db->get(cf, key);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : std::nullopt;
  }

  std::string root;
  std::shared_ptr<util::FaultFileSystem> fault;
  DbOptions options;
  std::shared_ptr<DbImpl> db;
};

}  // namespace quorvane::db::testing
