#include "raft/transport/settings.h"

#include <limits>

#include "util/env.h"
#include "util/text.h"

namespace quorvane::raft::transport {

uint64_t rpc_timeout_ms() {
  static const uint64_t value = util::env_u64("QUORVANE_RPC_TIMEOUT_MS", 120000);
  return value;
}

uint64_t snapshot_rpc_timeout_secs() { return util::env_u64("QUORVANE_SNAPSHOT_RPC_TIMEOUT_SECS", 1800); }

uint64_t parse_chunk_bytes(std::optional<std::string_view> text) {
  constexpr uint64_t kDefault = 1048576;
  if (!text) return kDefault;
  auto value = util::parse_unsigned_decimal(util::trim_unicode_whitespace(*text), std::numeric_limits<uint64_t>::max());
  return (value && *value != 0) ? *value : kDefault;
}

uint64_t snapshot_chunk_bytes() {
  static const uint64_t value = [] {
    auto text = util::env_text("QUORVANE_SNAPSHOT_CHUNK_BYTES");
    return text ? parse_chunk_bytes(std::string_view(*text)) : parse_chunk_bytes(std::nullopt);
  }();
  return value;
}

uint64_t snapshot_stream_idle_secs() { return util::env_u64("QUORVANE_SNAPSHOT_STREAM_IDLE_SECS", 120); }

}  // namespace quorvane::raft::transport
