// The registry records and MetadataState in their MessagePack form.
//
// Written form: each record a map of every field, keyed by field name, in
// declaration order; maps of the registry in key order (ours are ordered).
// Read form: a record as such a map (keys by name as str or bin, or by
// position as an unsigned integer; unknown keys skipped with their value),
// as an array of fields in order (trailing defaulted fields may be left out),
// or as a binary read as an array of its bytes. See msgpack.h for the texts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "metadata/state/decode_error.h"

namespace quorvane::metadata::state {

// Defined for CfOptions, CfMetadata, NamespaceOptions, NamespaceMeta,
// DatabaseOptions, DatabaseMeta, ShardInfo, NodeInfo, AgentTeamGrant,
// BranchMeta, VectorIndexMeta, GraphIndexMeta, WatchMeta and MetadataState.
template <class R>
std::vector<uint8_t> encode_msgpack(const R& record);

// Reads one value from the front of `data`; trailing bytes are ignored.
template <class R>
[[nodiscard]] DecodeResult<R> decode_msgpack(std::span<const uint8_t> data);

}  // namespace quorvane::metadata::state
