#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/boot_error.h"
#include "boot/cli.h"
#include "util/hash.h"

namespace quorvane::boot {
namespace {

TEST(HelpText, IsTheExactUsageText) {
  std::string_view help = help_text();
  EXPECT_EQ(help.size(), 1913u);
  EXPECT_TRUE(help.starts_with("quorvane-vusk \xE2\x80\x94 single-process Quorvane (metadata + data node + gateway)\n\n"
                               "USAGE:\n"));
  EXPECT_TRUE(help.ends_with("    QUORVANE_VUSK_METRICS_ADDR   127.0.0.1:19091 Prometheus metrics\n"));
  EXPECT_NE(help.find("    -h, --help       Print this help and exit\n"), std::string_view::npos);
  EXPECT_NE(help.find("then ~/.quorvane/models \xE2\x80\x94 where\n"), std::string_view::npos);
  // A digest of the whole text pins every column.
  auto digest = util::sha256(help);
  EXPECT_EQ(util::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
            "4ef3e48f1b3849e346378fb37e8f20fa4d34caa1b9ce4d99c3d34098805ffc1d");
}

TEST(OptionScan, FirstDecidingArgumentWins) {
  using O = OptionScan::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string option;
  };
  const Case cases[] = {
      {{"qv"}, O::run, ""},
      {{"qv", "dir"}, O::run, ""},
      {{"qv", ""}, O::run, ""},
      {{"qv", "a", "b"}, O::run, ""},
      {{"qv", "-V"}, O::version, ""},
      {{"qv", "--version"}, O::version, ""},
      {{"qv", "-h"}, O::help, ""},
      {{"qv", "--help"}, O::help, ""},
      {{"qv", "dir", "-h"}, O::help, ""},
      {{"qv", "-V", "-x"}, O::version, ""},
      {{"qv", "-x", "-V"}, O::unknown_option, "-x"},
      {{"qv", "-v"}, O::unknown_option, "-v"},
      {{"qv", "-"}, O::unknown_option, "-"},
      {{"qv", "--"}, O::unknown_option, "--"},
      {{"qv", "--fetch-models"}, O::unknown_option, "--fetch-models"},
      {{"qv", "--no-auth"}, O::unknown_option, "--no-auth"},
      {{"qv", "-H"}, O::unknown_option, "-H"},
      {{"qv", "", "--HELP"}, O::unknown_option, "--HELP"},
      // An argument that is not UTF-8 is refused before any option decides.
      {{"qv", "dir\xff"}, O::not_utf8, "dir\xff"},
      {{"qv", "-h", "\xc3("}, O::not_utf8, "\xc3("},
      {{"qv", "caf\xc3\xa9"}, O::run, ""},
  };
  for (const auto& c : cases) {
    OptionScan scan = scan_options(c.args);
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "]";
    EXPECT_EQ(scan.outcome, c.outcome) << line;
    EXPECT_EQ(scan.option, c.option) << line;
  }
}

TEST(BootError, ReportWithCausedByChains) {
  EXPECT_EQ(BootError("boom").report(), "Error: boom\n");
  EXPECT_EQ(BootError("open", {"disk"}).report(), "Error: open\n\nCaused by:\n    disk\n");
  EXPECT_EQ(BootError("open", {"io", "disk", "sector"}).report(),
            "Error: open\n\nCaused by:\n    0: io\n    1: disk\n    2: sector\n");
  EXPECT_EQ(BootError("open", {"io", "disk"}).chain(), "open: io: disk");
}

}  // namespace
}  // namespace quorvane::boot
