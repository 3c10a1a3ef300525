// Bounds on untrusted or caller-chosen sizes of the vector structures.
#pragma once

#include <cstdint>

namespace quorvane::engine::vector {

// Largest dimension a quantizer is created with.
inline constexpr uint64_t kMaxQuantizerDim = 65536;
// Largest dimension of the bit-level quantizer, whose rotation holds
// dim * dim floats (4096: 64 MiB).
inline constexpr uint64_t kMaxRabitqDim = 4096;

}  // namespace quorvane::engine::vector
