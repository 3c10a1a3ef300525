#include "raft/wal/record.h"

#include <algorithm>

#include "util/coding.h"

namespace quorvane::raft::wal {

using util::decode_fixed32;
using util::decode_fixed64;
using util::put_fixed32;
using util::put_fixed64;

EntryClass entry_class(std::string_view data) {
  if (data.empty()) return EntryClass::Empty;
  auto first = static_cast<uint8_t>(data[0]);
  return (first == 1 || first == 2) ? EntryClass::Marked : EntryClass::Plain;
}

namespace {

std::string header(RaftWalRecordTag tag, uint64_t shard, size_t total) {
  std::string out;
  out.reserve(total);
  out.push_back(static_cast<char>(tag));
  put_fixed64(&out, shard);
  return out;
}

}  // namespace

std::string encode_hard_state_record(uint64_t shard, const HardState& hs) {
  std::string out = header(RaftWalRecordTag::HardState, shard, hs.voted_for ? kHardStateVoteBytes : kHardStateBytes);
  put_fixed64(&out, hs.term);
  out.push_back(hs.voted_for ? 1 : 0);
  if (hs.voted_for) put_fixed64(&out, *hs.voted_for);
  return out;
}

std::string encode_truncate_record(uint64_t shard, uint64_t index, uint64_t term) {
  std::string out = header(RaftWalRecordTag::Truncate, shard, kTruncateBytes);
  put_fixed64(&out, index);
  put_fixed64(&out, term);
  return out;
}

std::string encode_commit_index_record(uint64_t shard, uint64_t commit_index) {
  std::string out = header(RaftWalRecordTag::CommitIndex, shard, kCommitIndexBytes);
  put_fixed64(&out, commit_index);
  return out;
}

std::string encode_entries_record(RaftWalRecordTag tag, uint64_t shard, std::span<const LogEntry> entries) {
  size_t total = kRecordHeaderBytes + 4 + kEntryFrameBytes * entries.size();
  for (const auto& e : entries) total += e.data.size();
  std::string out = header(tag, shard, total);
  put_fixed32(&out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put_fixed64(&out, e.term);
    put_fixed64(&out, e.index);
    put_fixed32(&out, static_cast<uint32_t>(e.data.size()));
    out.append(e.data);
  }
  return out;
}

std::vector<std::string> encode_entry_runs(uint64_t shard, std::span<const LogEntry> entries) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < entries.size()) {
    EntryClass cls = entry_class(entries[start].data);
    size_t end = start + 1;
    while (end < entries.size() && entry_class(entries[end].data) == cls) ++end;
    auto tag = cls == EntryClass::Marked ? RaftWalRecordTag::MarkedEntries : RaftWalRecordTag::Entries;
    out.push_back(encode_entries_record(tag, shard, entries.subspan(start, end - start)));
    start = end;
  }
  return out;
}

DbResult<std::vector<LogEntry>> decode_entries_record(std::string_view payload) {
  size_t len = payload.size();
  if (len < 4) return std::unexpected(DbError::corruption(corrupt::kEntriesTooShort));
  uint32_t count = decode_fixed32(payload.data());
  std::vector<LogEntry> out;
  out.reserve(std::min<size_t>(count, (len - 4) / kEntryFrameBytes));
  size_t p = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (len - p < kEntryFrameBytes) return std::unexpected(DbError::corruption(corrupt::kEntryHeaderTruncated));
    uint64_t term = decode_fixed64(payload.data() + p);
    uint64_t index = decode_fixed64(payload.data() + p + 8);
    uint32_t n = decode_fixed32(payload.data() + p + 16);
    if (len - p - kEntryFrameBytes < n) return std::unexpected(DbError::corruption(corrupt::kEntryDataTruncated));
    out.push_back(LogEntry{index, term, std::string(payload.substr(p + kEntryFrameBytes, n))});
    p += kEntryFrameBytes + n;
  }
  return out;
}

DbResult<HardState> decode_hard_state(std::string_view payload) {
  if (payload.size() <= 8) return std::unexpected(DbError::corruption(corrupt::kHardStateTooShort));
  HardState hs;
  hs.term = decode_fixed64(payload.data());
  if (payload[8] == 0) return hs;
  if (payload.size() <= 16) return std::unexpected(DbError::corruption(corrupt::kVotedForTruncated));
  hs.voted_for = decode_fixed64(payload.data() + 9);
  return hs;
}

}  // namespace quorvane::raft::wal
