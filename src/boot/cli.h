// The command line of the executable and the process entry.
//
//   quorvane-vusk [data_dir]     -h/--help, -V/--version
//
// The option scan looks at the arguments after the program name in order:
// empty arguments and non-options are skipped; the first of -h/--help,
// -V/--version or any other argument beginning with "-" decides. An unknown
// option prints "error: unknown option '{}'", a blank line and the help text
// to standard error and ends the process with status 2. The data directory
// itself is taken later, by the start-up (the first argument after the
// program name, whatever it is).
//
// Arguments are text: one that is not valid UTF-8 (for example a data
// directory named in another encoding) is refused before anything else with
// "error: argument is not valid UTF-8: {}" (the bytes, escaped) and status 2,
// rather than used as a path.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "boot/boot_error.h"

namespace quorvane::boot {

inline constexpr std::string_view kVersion = "0.1.7";

// The usage text, 1,913 bytes of UTF-8, ending in a line feed.
std::string_view help_text();

struct OptionScan {
  enum class Outcome { run, help, version, unknown_option, not_utf8 };
  Outcome outcome = Outcome::run;
  std::string option;  // the unknown option, or the argument that is not UTF-8
};

// Scans the arguments (args[0] is the program name).
OptionScan scan_options(const std::vector<std::string>& args);

// The whole command: option scan, model loading, runtime, run_single_node.
// Returns the process exit status (0 success, 1 error, 2 unknown option);
// writes the help, the version or "Error: ..." as the command line requires.
int run_cli(const std::vector<std::string>& args);

}  // namespace quorvane::boot
