// VersionEdit: one change of the version set (table files added or removed,
// a column family added or dropped, counters), the payload of one MANIFEST
// record.
//
// Record form: a sequence of tagged fields, one tag byte then the field's
// bytes, to the end of the record; any order is accepted. Integers are
// little-endian; a byte field is a u32 length and the bytes; a string field
// is a byte field holding valid UTF-8.
//
//   tag  bytes after the tag                                  effect
//    1   u32 cf id, u8 cf_type                                header
//    2   u32 cf id, u8 cf_type, string name                   header, add
//    3   u32 cf id, u8 cf_type                                header, drop
//    4   u8 level, u64 file_number, u64 file_size,            new file
//        u64 num_entries, bytes smallest, bytes largest
//    5   u8 level, u64 file_number                            deleted file
//    6/7/8  u64                                  next_file / last_seq / min_log
//    9   u8   file_type of the last new file (1 = GraphSst, else Sst)
//   10   u64  covered_raft_index of the last new file
//   11   string graph_group
//   12   u64  extra_u64
//   13   u32  graph_sub of the last new file
//   14   u64 shard_id, u64 raft_index                          flush evidence
//   15   u64 shard_id, u64 anchor, u64 covers, 16-byte digest  op-stream checkpoint
//
// Tags 9, 10 and 13 before any tag 4 of the record are consumed and ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/format/column_family.h"
#include "engine/format/db_error.h"
#include "engine/sst/file_metadata.h"

namespace quorvane::engine::version {

struct FlushEvidence {
  uint64_t shard_id = 0;
  uint64_t raft_index = 0;
  bool operator==(const FlushEvidence&) const = default;
};

struct OpStreamCheckpoint {
  uint64_t shard_id = 0;
  uint64_t anchor = 0;
  uint64_t covers = 0;
  std::array<uint8_t, 16> digest{};
  bool operator==(const OpStreamCheckpoint&) const = default;
};

struct VersionEdit {
  ColumnFamilyId cf_id = 0;
  ColumnFamilyType cf_type = ColumnFamilyType::User;
  bool is_cf_add = false;
  bool is_cf_drop = false;
  std::optional<std::string> cf_name;
  std::optional<std::string> graph_group;
  std::vector<std::pair<uint8_t, sst::FileMetaData>> add_files;
  std::vector<std::pair<uint8_t, uint64_t>> del_files;
  std::optional<uint64_t> next_file;
  std::optional<uint64_t> last_seq;
  std::optional<uint64_t> min_log;
  std::optional<uint64_t> extra_u64;
  std::vector<FlushEvidence> flush_evidence;
  std::optional<OpStreamCheckpoint> op_stream_checkpoint;
  // In memory only, never encoded: a flush's install edit carries the
  // creation sequence of the memtable whose rows its table holds, plus one,
  // so the version knows which memtables readers must no longer visit.
  uint64_t flushed_memtables_below = 0;

  // The record bytes, fields in this order: header (tag 2 with the name and,
  // when graph_group is set, tag 11; else tag 3; else tag 1), per new file
  // tag 4 then tag 9 (GraphSst only), tag 10 (non-zero covered index only)
  // and tag 13 (graph_sub only); per deleted file tag 5; tags 6, 7, 8, 12
  // when present; per flush-evidence pair tag 14; tag 15. An add edit without
  // cf_name is a broken invariant. Pure; safe on any thread.
  //
  // graph_group (tag 11) is the column family's own directory below the
  // table-file directory ("cf-" and the id, six digits); extra_u64 (tag 12)
  // is the generation of its newest delete-source file.
  [[nodiscard]] std::string encode() const;

  // Appends a new key-value table (file_type Sst, no graph_sub, covered index
  // 0, a fresh being_compacted flag, the initial seek allowance).
  void add_file(uint8_t level, uint64_t file_number, uint64_t file_size, uint64_t num_entries,
                std::string_view smallest_key, std::string_view largest_key);
  void delete_file(uint8_t level, uint64_t file_number) { del_files.emplace_back(level, file_number); }

  // Decodes one MANIFEST record. Errors (the edit is discarded):
  //   Corruption("unexpected eof")                  a field runs past the end
  //   Corruption("invalid UTF-8 in string field")
  //   Corruption("unknown VersionEdit tag {}")      tag outside 1..15
  //   InvalidColumnFamily("Invalid column family type {}")  cf_type >= 3
  // Pure; safe on any thread.
  [[nodiscard]] static DbResult<VersionEdit> decode(std::string_view record);
};

// Read a byte field / string field at *pos and move *pos past it.
[[nodiscard]] DbResult<std::string> read_bytes_field(std::string_view record, size_t* pos);
[[nodiscard]] DbResult<std::string> read_string_field(std::string_view record, size_t* pos);

}  // namespace quorvane::engine::version
