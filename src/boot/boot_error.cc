#include "boot/boot_error.h"

#include <fmt/format.h>

namespace quorvane::boot {

std::string BootError::chain() const {
  std::string out = message;
  for (const auto& c : causes) out += ": " + c;
  return out;
}

std::string BootError::report() const {
  std::string out = fmt::format("Error: {}\n", message);
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) return out + fmt::format("    {}\n", causes[0]);
  for (size_t i = 0; i < causes.size(); ++i) out += fmt::format("{:>5}: {}\n", i, causes[i]);
  return out;
}

}  // namespace quorvane::boot
