#include "util/scoped_name.h"

#include <gtest/gtest.h>

namespace quorvane::util {
namespace {

TEST(SplitScopedName, Table) {
  struct Case {
    std::string name;
    ScopedName want;
  };
  const Case cases[] = {
      {"ns\x1f" "db\x1f" "cf", {"ns", "db", "cf"}},
      {"ns\x1f" "db\x1f" "a\x1f" "b", {"ns", "db", "a\x1f" "b"}},  // rest keeps further separators
      {"\x1f\x1f", {"", "", ""}},                                 // empty parts are parts
      {"ns\x1f" "db", {"default", "default", "ns\x1f" "db"}},     // only two parts
      {"plain", {"default", "default", "plain"}},
      {"", {"default", "default", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_scoped_name(c.name), c.want) << testing::PrintToString(c.name);
  }
}

}  // namespace
}  // namespace quorvane::util
