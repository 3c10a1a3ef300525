// MessagePack field readers shared by the snapshot frame and payload
// decoders (on top of the registry's reader).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "metadata/state/msgpack.h"

namespace quorvane::raft::sm::mp_fields {

namespace mp = metadata::state::mp;

std::expected<mp::Token, std::string> next_token(mp::Reader& r);
// Any integer form whose value is in [0, max]; what names the width ("u32").
std::expected<uint64_t, std::string> read_uint(mp::Reader& r, uint64_t max, std::string_view what);
// bin, or an array of integers each at most 255.
std::expected<std::string, std::string> read_bytes(mp::Reader& r);
// A UTF-8 string.
std::expected<std::string, std::string> read_name(mp::Reader& r);

// The pairs of a map whose header has been read: keys are field names (str
// or bin) or positions; unknown keys are skipped with their value; a field
// twice or missing fails ("duplicate field `x`", "missing field `x`").
// field(i) reads the value of field i.
std::expected<void, std::string> read_field_map(mp::Reader& r, uint32_t pairs, std::span<const std::string_view> fields,
                                                const std::function<std::expected<void, std::string>(size_t)>& field);

}  // namespace quorvane::raft::sm::mp_fields
