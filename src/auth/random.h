// Bytes from the operating system's random source (getrandom). A failing
// source is a broken invariant: nothing here may fall back to weak bytes.
#pragma once

#include <cstddef>

namespace quorvane::auth {

void fill_random(void* out, size_t size);

}  // namespace quorvane::auth
