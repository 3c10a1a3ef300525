#include "util/error.h"

#include "util/log.h"

namespace quorvane::util {

void fail_invariant(std::string message) {
  QV_LOG_ERROR("quorvane::util::error", "broken invariant: {}", message);
  throw InvariantViolation(std::move(message));
}

}  // namespace quorvane::util
