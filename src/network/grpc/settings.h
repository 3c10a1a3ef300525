// Process-wide settings of the gRPC layer.
//
// `grpc_message_cap` is the largest message, in bytes, that the servers and
// clients of the cluster accept or send (QUORVANE_GRPC_MAX_MESSAGE_SIZE). It
// is read from the environment on the first call and fixed for the life of
// the process; concurrent first callers wait for the first read, later calls
// read without locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::network::grpc {

inline constexpr const char* kMessageCapVariable = "QUORVANE_GRPC_MAX_MESSAGE_SIZE";
inline constexpr uint64_t kDefaultMessageCap = 67108864;  // 64 MiB
// The gRPC layer's default decoding limit, kept by the metadata service.
inline constexpr uint64_t kDefaultDecodeLimit = 4194304;  // 4 MiB
// "No encoding limit": only the 4 GiB frame bound applies.
inline constexpr uint64_t kNoEncodeLimit = UINT64_MAX;

// The process-wide message size limit (see above).
uint64_t grpc_message_cap();

// Decoding and encoding limits of the servers and clients of the cluster.
struct MessageLimits {
  uint64_t decode_limit;
  uint64_t encode_limit;  // kNoEncodeLimit: only the 4 GiB frame bound
};

// Both limits at grpc_message_cap: the Quorvane, AgentStateService, RaftService
// and MetadataRaftService servers, and the clients of the gateway, the data
// nodes, the Raft transport and the metadata client.
MessageLimits cluster_message_limits();
// The gRPC layer's defaults (4 MiB decoding, no encoding limit): the
// MetadataService server and the clients its vector-index training opens.
MessageLimits default_message_limits();

// The parse behind grpc_message_cap: Unicode white space trimmed at both ends,
// an unsigned decimal with at most one leading "+"; absent, unparsable,
// overflowing or 0 yield kDefaultMessageCap.
uint64_t parse_message_cap(std::optional<std::string_view> text);

}  // namespace quorvane::network::grpc
