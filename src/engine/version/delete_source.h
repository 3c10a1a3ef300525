// DeleteSource: the durable list of graph node ids deleted in a column family
// (the tombstones handed to the graph engine). Each family has at most one
// current file, named by a generation that the MANIFEST records.
//
// File (little-endian):
//   "ADEL" | u32 version (1 or 2) | u32 count | entries | u32 CRC-32 (IEEE)
//   of every byte before it.
//   version 1 entry (9 bytes):  u64 node_id, u8 flags (partition 0)
//   version 2 entry (13 bytes): u32 stored_partition, u64 node_id, u8 flags
// Writers use version 2 when any entry has a stored partition, else 1.
// Entries are strictly ascending by (stored_partition, node_id).
//
// Not thread safe by itself: the owning column family guards it with its
// delete-source lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/db_error.h"
#include "util/fs.h"

namespace quorvane::engine::version {

struct DeleteSourceEntry {
  uint64_t node_id = 0;
  uint32_t stored_partition = 0;  // 0: no partition, else partition + 1
  uint8_t flags = 0;
  bool operator==(const DeleteSourceEntry&) const = default;
};

struct DeleteSource {
  std::vector<DeleteSourceEntry> entries;
  // Not stored in the file: set for graph families at creation and load.
  bool graph_flag = false;

  [[nodiscard]] std::string encode() const;
  // Corruption: "delete source too short: {} bytes", "delete source bad
  // magic", "delete source unsupported version {}", "delete source length
  // mismatch: count={} buf={}", "delete source crc mismatch", "delete source
  // ids not strictly ascending". The flag of the result is clear.
  [[nodiscard]] static DbResult<DeleteSource> decode(std::string_view bytes);

  // Inserts (partition, node) in order with flags 0; an existing entry is
  // left unchanged.
  void insert(std::optional<uint32_t> partition, uint64_t node_id);
};

// "<generation, at least six digits>.del": in the table-file directory for a
// family without a directory; else in sst_dir/cf_dir, falling back to a file
// of that name directly in sst_dir (older layouts) when only that exists.
std::string delete_source_file_name(uint64_t generation);
std::string delete_source_path(util::FileSystem& fs, const std::string& sst_dir, uint64_t generation,
                               const std::optional<std::string>& cf_dir);

}  // namespace quorvane::engine::version
