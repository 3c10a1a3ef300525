// Settings of the Raft transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::raft::transport {

// QUORVANE_RPC_TIMEOUT_MS: per-call timeout of ordinary Raft calls; read once
// per process; unset, unparsable or 0 gives 120000.
uint64_t rpc_timeout_ms();
// QUORVANE_SNAPSHOT_RPC_TIMEOUT_SECS: timeout of snapshot calls; read each
// time a snapshot client is built; unset, unparsable or 0 gives 1800.
uint64_t snapshot_rpc_timeout_secs();
// QUORVANE_SNAPSHOT_CHUNK_BYTES: chunk size of image streams; read once per
// process (parse_chunk_bytes).
uint64_t snapshot_chunk_bytes();
// QUORVANE_SNAPSHOT_STREAM_IDLE_SECS: idle limit of a streamed export; read
// at the start of every streamed export; unset, unparsable or 0 gives 120.
uint64_t snapshot_stream_idle_secs();

// Surrounding white space trimmed, an unsigned decimal with at most one
// leading "+"; absent, unparsable, overflowing or 0 gives 1048576.
uint64_t parse_chunk_bytes(std::optional<std::string_view> text);

}  // namespace quorvane::raft::transport
