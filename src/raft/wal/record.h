// The records of the shared Raft write-ahead log. Every change to a group's
// persistent Raft state is one record, framed by the block log framing
// (which supplies length and checksum). All integers are little-endian.
//
//   offset 0  u8   tag (RaftWalRecordTag)
//   offset 1  u64  shard: the Raft group the record belongs to
//   offset 9  ...  payload, by tag:
//
//   1 HardState      u64 term, u8 vote flag, [u64 voted_for when flag != 0]  18 / 26 bytes
//   2 (legacy)       entries payload, read exactly like tag 4, never written
//   3 Truncate       u64 snapshot index, u64 snapshot term                    25 bytes
//   4 Entries        entries payload, all entries Plain or all Empty
//   5 MarkedEntries  entries payload, all entries Marked
//   6 CommitIndex    u64 commit index                                         17 bytes
//
//   entries payload: u32 count, then count frames of
//                    u64 term, u64 index, u32 n, n data bytes
//
// Records of 8 bytes or fewer name no shard and are skipped by readers.
// See docs/formats/raft_wal.md for the whole file layout.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/db_error.h"
#include "raft/log/raft_log.h"

namespace quorvane::raft::wal {

using engine::DbError;
using engine::DbResult;
using log::LogEntry;

enum class RaftWalRecordTag : uint8_t {
  HardState = 1,
  LegacyEntries = 2,
  Truncate = 3,
  Entries = 4,
  MarkedEntries = 5,
  CommitIndex = 6,
};

// Decided by an entry's data alone.
enum class EntryClass : uint8_t {
  Plain = 0,   // non-empty, first byte neither 1 nor 2
  Marked = 1,  // non-empty, first byte 1 or 2
  Empty = 2,   // empty data (a leader's no-op)
};

EntryClass entry_class(std::string_view data);

inline constexpr size_t kRecordHeaderBytes = 9;
inline constexpr size_t kHardStateBytes = 18;
inline constexpr size_t kHardStateVoteBytes = 26;
inline constexpr size_t kTruncateBytes = 25;
inline constexpr size_t kCommitIndexBytes = 17;
inline constexpr size_t kEntryFrameBytes = 20;

// The durable part of a node's Raft state.
struct HardState {
  uint64_t term = 0;
  std::optional<uint64_t> voted_for;
  friend bool operator==(const HardState&, const HardState&) = default;
};

std::string encode_hard_state_record(uint64_t shard, const HardState& hs);
std::string encode_truncate_record(uint64_t shard, uint64_t index, uint64_t term);
std::string encode_commit_index_record(uint64_t shard, uint64_t commit_index);
// tag must be Entries or MarkedEntries and entries non-empty, already split by
// class by the caller. One allocation of exactly the record's length.
std::string encode_entries_record(RaftWalRecordTag tag, uint64_t shard, std::span<const LogEntry> entries);

// Splits entries (in order) into maximal runs of one EntryClass and encodes
// each run as one record: tag MarkedEntries for a Marked run, Entries for a
// Plain or an Empty run (so a Plain run followed by an Empty run makes two
// tag-4 records).
std::vector<std::string> encode_entry_runs(uint64_t shard, std::span<const LogEntry> entries);

// The decoders take the payload (the record without its first 9 bytes),
// never read outside it, ignore trailing bytes, and fail with
// DbError::Corruption carrying one of the fixed texts below.
[[nodiscard]] DbResult<std::vector<LogEntry>> decode_entries_record(std::string_view payload);
[[nodiscard]] DbResult<HardState> decode_hard_state(std::string_view payload);

// The seven corruption texts of the record format.
namespace corrupt {
inline constexpr const char* kEntriesTooShort = "entries record too short";
inline constexpr const char* kEntryHeaderTruncated = "entry header truncated";
inline constexpr const char* kEntryDataTruncated = "entry data truncated";
inline constexpr const char* kHardStateTooShort = "hard state too short";
inline constexpr const char* kVotedForTruncated = "hard state voted_for truncated";
inline constexpr const char* kTruncateTooShort = "truncate record too short";
inline constexpr const char* kCommitIndexTooShort = "commit index record too short";
}  // namespace corrupt

}  // namespace quorvane::raft::wal
