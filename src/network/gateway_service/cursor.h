// The continuation cursor of a sharded scan: where every shard of the
// scanned column family stopped, and which shards have ended.
//
// Encoded form: the byte 0x01, then compact JSON
//   {"cf":1,"prefix":[97,98],"shard_cursors":{"3":[1,2]},"exhausted":[5]}
// (prefix and continuation bytes as arrays of numbers 0-255, shard ids in
// ascending numeric order). Callers treat it as opaque bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace quorvane::network::gateway_service {

struct CompositeCursor {
  uint32_t cf = 0;
  std::string prefix;
  std::map<uint64_t, std::string> shard_cursors;  // shard id -> continuation bytes
  std::set<uint64_t> exhausted;

  std::string encode() const;
  // Errors (INVALID_ARGUMENT): "invalid composite cursor" (empty, or not
  // version 0x01); "corrupt composite cursor: {reader's message}".
  [[nodiscard]] static std::expected<CompositeCursor, ::grpc::Status> decode(std::string_view bytes);

  bool operator==(const CompositeCursor&) const = default;
};

// decode, then the match with the receiving scan: cf and prefix equal, and
// every shard's continuation inside the prefix; otherwise INVALID_ARGUMENT
// "composite cursor does not match this scan's cf/prefix".
[[nodiscard]] std::expected<CompositeCursor, ::grpc::Status> decode_cursor_for_scan(std::string_view bytes, uint32_t cf,
                                                                                     std::string_view prefix);

}  // namespace quorvane::network::gateway_service
