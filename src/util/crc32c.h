// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), as used by every log
// framing and table block of the system.
//
// extend() uses the SSE4.2 crc32 instruction when the processor has it and a
// slicing-by-8 table otherwise; both give identical values. Thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvane::util::crc32c {

// CRC-32C of data appended to a message whose CRC-32C is init_crc.
uint32_t extend(uint32_t init_crc, const char* data, size_t n);
inline uint32_t value(const char* data, size_t n) { return extend(0, data, n); }
inline uint32_t value(std::string_view data) { return extend(0, data.data(), data.size()); }

// The two implementations, exposed for tests and benchmarks.
uint32_t extend_table(uint32_t init_crc, const char* data, size_t n);
uint32_t extend_hardware(uint32_t init_crc, const char* data, size_t n);  // requires has_hardware()
bool has_hardware();

}  // namespace quorvane::util::crc32c
