// The error of start-up and of the roles: a message and the chain of its
// underlying causes, reported by the entry point as
//
//   Error: <message>
//
//   Caused by:
//       <the one cause>
//
// or, with two or more causes, one line each numbered from 0 and
// right-aligned in five columns ("    0: ...").
#pragma once

#include <string>
#include <vector>

namespace quorvane::boot {

struct BootError {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  BootError() = default;
  explicit BootError(std::string message, std::vector<std::string> causes = {})
      : message(std::move(message)), causes(std::move(causes)) {}

  // The message and every cause joined by ": " (the form role failures log).
  std::string chain() const;
  // The full report written to standard error, ending in a line feed.
  std::string report() const;
};

}  // namespace quorvane::boot
