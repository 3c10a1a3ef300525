#include "util/scoped_name.h"

namespace quorvane::util {

ScopedName split_scoped_name(std::string_view name) {
  const size_t first = name.find(kScopeSeparator);
  if (first != std::string_view::npos) {
    const size_t second = name.find(kScopeSeparator, first + 1);
    if (second != std::string_view::npos) {
      return ScopedName{std::string(name.substr(0, first)),
                        std::string(name.substr(first + 1, second - first - 1)),
                        std::string(name.substr(second + 1))};
    }
  }
  return ScopedName{"default", "default", std::string(name)};
}

}  // namespace quorvane::util
