// Facts read back out of a data node's routing refusals:
//   "shard moved: shard {id} epoch {current} != request epoch {sent}"
//   "not leader, hint: {address} (shard=.. term=.. role=.. leader_id=..)"
// The markers are found without regard to ASCII case; what follows is read
// with its case kept. Anything unexpected is "absent"; neither reader fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace quorvane::network::gateway_service {

// The current epoch the refusal reports for `shard_id`.
std::optional<uint64_t> parse_shard_moved(std::string_view message, uint64_t shard_id);
inline std::optional<uint64_t> parse_shard_moved(const ::grpc::Status& status, uint64_t shard_id) {
  return parse_shard_moved(status.error_message(), shard_id);
}

// The leader address the refusal names.
std::optional<std::string> parse_leader_hint(std::string_view message);
inline std::optional<std::string> parse_leader_hint(const ::grpc::Status& status) {
  return parse_leader_hint(status.error_message());
}

}  // namespace quorvane::network::gateway_service
