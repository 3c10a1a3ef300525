// Error conventions shared by every area.
//
// Fallible operations return std::expected<T, E> where E is the area's own
// error type carrying its exact English message texts. A broken internal
// invariant is not an error value: it throws InvariantViolation, which ends
// the current operation; background pools catch it per job, log it and carry
// on. Never continue on corrupted state.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace quorvane::util {

class InvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void fail_invariant(std::string message);

}  // namespace quorvane::util

// QV_INVARIANT(cond, "format {}", args...): throws InvariantViolation with the
// formatted text (and the source location) when cond is false.
#define QV_INVARIANT(cond, ...)                                                   \
  do {                                                                            \
    if (!(cond)) [[unlikely]] {                                                   \
      ::quorvane::util::fail_invariant(fmt::format("{} ({}:{})",                  \
                                                   fmt::format(__VA_ARGS__),      \
                                                   __FILE__, __LINE__));          \
    }                                                                             \
  } while (0)

// QV_FATAL("format", args...): a broken invariant with no condition to test.
#define QV_FATAL(...) ::quorvane::util::fail_invariant(fmt::format(__VA_ARGS__))
