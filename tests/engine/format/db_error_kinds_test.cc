#include <gtest/gtest.h>

#include "engine/format/db_error.h"

namespace quorvane::engine {
namespace {

TEST(DbErrorKinds, DisplayAndDebugFormsOfTextVariants) {
  const std::string text = "shard 5 is already being opened";
  const DbError e = DbError::invalid_argument(text);
  EXPECT_EQ(e.to_string(), "Invalid argument: " + text);
  EXPECT_EQ(e.debug_string(), "InvalidArgument(\"" + text + "\")");
  EXPECT_EQ(DbError::file_not_found("a\"b").debug_string(), "FileNotFound(\"a\\\"b\")");
  EXPECT_EQ(DbError::memtable_busy("x").to_string(), "MemTable busy: x");
}

TEST(DbErrorKinds, MetadataTypeBytesAboveGraphCreateUserFamilies) {
  struct Case {
    uint8_t byte;
    ColumnFamilyType type;
  };
  const Case cases[] = {{0, ColumnFamilyType::System},
                        {1, ColumnFamilyType::User},
                        {2, ColumnFamilyType::Graph},
                        {3, ColumnFamilyType::User},
                        {7, ColumnFamilyType::User},
                        {255, ColumnFamilyType::User}};
  for (const auto& c : cases) EXPECT_EQ(column_family_type_from_metadata(c.byte), c.type) << int(c.byte);
}

}  // namespace
}  // namespace quorvane::engine
