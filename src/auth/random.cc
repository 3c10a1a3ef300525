#include "auth/random.h"

#include <sys/random.h>

#include <cerrno>

#include "util/error.h"

namespace quorvane::auth {

void fill_random(void* out, size_t size) {
  auto* bytes = static_cast<char*>(out);
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = getrandom(bytes + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      QV_FATAL("the operating system's random source failed (errno {})", errno);
    }
    filled += static_cast<size_t>(n);
  }
}

}  // namespace quorvane::auth
