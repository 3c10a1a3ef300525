// ShardSnapshotPayload: the older single-record form of a shard snapshot
// (the range and every family's entries in one MessagePack value). Nothing
// writes it any more; a node still reads and restores it.
//
// Accepted forms: a map keyed by field names (str or bin) or positions,
// unknown keys skipped; or an array of exactly the fields in order. Byte
// strings are bin or arrays of integers 0..255.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::raft::sm {

struct CfRangeExport {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;
  bool operator==(const CfRangeExport&) const = default;
};

struct ShardSnapshotPayload {
  uint32_t version = 0;
  uint64_t shard_id = 0;
  std::string start_key;
  std::string end_key;
  std::vector<CfRangeExport> cfs;
  bool operator==(const ShardSnapshotPayload&) const = default;

  // One value from the start of bytes (nesting limit 1,024); trailing bytes
  // are ignored. The error is the reader's text.
  static std::expected<ShardSnapshotPayload, std::string> decode(std::string_view bytes);
};

}  // namespace quorvane::raft::sm
