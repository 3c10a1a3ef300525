#include "db/open/numbered_file.h"

#include <gtest/gtest.h>

#include "db/open/open_test_util.h"
#include "util/test_temp_dir.h"

namespace quorvane::db::open {
namespace {

using testing::write_bytes;

TEST(NumberedFile, ParsesUnsignedDecimalNamesWithOneOptionalPlus) {
  struct Case {
    const char* name;
    const char* suffix;
    std::optional<uint64_t> number;
  };
  const Case cases[] = {
      {"000042.sst", ".sst", 42},
      {"+000007.sst", ".sst", 7},
      {"7.wal", ".wal", 7},
      {"18446744073709551615.sst", ".sst", UINT64_MAX},
      {"18446744073709551616.sst", ".sst", std::nullopt},
      {"-7.sst", ".sst", std::nullopt},
      {"x7.sst", ".sst", std::nullopt},
      {".sst", ".sst", std::nullopt},
      {"+.sst", ".sst", std::nullopt},
      {"++7.sst", ".sst", std::nullopt},
      {"12a.sst", ".sst", std::nullopt},
      {"wal.wal", ".wal", std::nullopt},
      {"000042.sst", ".gsst", std::nullopt},
      {"000042.sst.tmp", ".sst", std::nullopt},
      {"000042.sst.tmp", ".sst.tmp", 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_numbered_name(c.name, c.suffix), c.number) << c.name;
  }
}

TEST(NumberedFile, MaxScanLooksOneLevelDownButNotIntoQuarantine) {
  quorvane::testing::TempDir dir("numbered");
  const std::string sst = dir.file("sst");
  write_bytes(sst + "/000120.sst", "t");
  write_bytes(sst + "/+000007.sst", "t");
  write_bytes(sst + "/cf-000001/000200.gsst", "g");
  write_bytes(sst + "/cf-000001/000150.sst", "t");
  write_bytes(sst + "/cf-000001/deeper/000999.sst", "t");
  write_bytes(sst + "/quarantine/000900.sst", "q");
  write_bytes(sst + "/000300.del", "d");
  std::filesystem::create_directories(dir.file("elsewhere"));
  write_bytes(dir.file("elsewhere/000777.sst"), "t");
  std::filesystem::create_directory_symlink(dir.file("elsewhere"), sst + "/linked");

  auto& fs = *util::default_file_system();
  EXPECT_EQ(max_numbered_file(fs, sst, ".sst"), 150u);
  EXPECT_EQ(max_numbered_file(fs, sst, ".gsst"), 200u);
  EXPECT_EQ(max_numbered_file(fs, sst, ".del"), 300u);
  EXPECT_EQ(max_numbered_file(fs, sst, ".wal"), 0u);
  EXPECT_EQ(max_numbered_file(fs, dir.file("missing"), ".sst"), 0u);
}

}  // namespace
}  // namespace quorvane::db::open
