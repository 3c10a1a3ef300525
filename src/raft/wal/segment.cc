#include "raft/wal/segment.h"

#include "engine/wal/log_reader.h"
#include "util/coding.h"

namespace quorvane::raft::wal {

using engine::DbError;

namespace {

engine::DbResult<std::unique_ptr<engine::wal::LogReader>> open_reader(util::FileSystem& fs, const std::string& path) {
  auto file = fs.new_sequential_file(path);
  if (!file) {
    if (util::is_not_found(file.error())) return nullptr;
    return std::unexpected(DbError::io(file.error()));
  }
  return std::make_unique<engine::wal::LogReader>(std::move(*file));
}

}  // namespace

engine::DbResult<SegmentSummary> read_records(util::FileSystem& fs, const std::string& path) {
  SegmentSummary out;
  auto reader = open_reader(fs, path);
  if (!reader) return std::unexpected(reader.error());
  if (!*reader) return out;
  std::map<uint64_t, bool> gapped;
  while (true) {
    auto rec = (*reader)->read_record();
    if (!rec) return std::unexpected(DbError::corruption(rec.error().debug_string()));
    if (!*rec) break;
    std::string_view r = **rec;
    if (r.size() <= kRecordHeaderBytes - 1) continue;
    auto tag = static_cast<uint8_t>(r[0]);
    uint64_t shard = util::decode_fixed64(r.data() + 1);
    std::string_view payload = r.substr(kRecordHeaderBytes);
    switch (tag) {
      case 1:
        if (auto hs = decode_hard_state(payload); hs) out.hard_states[shard] = *hs;
        break;
      case 3:
        if (r.size() >= kTruncateBytes) {
          uint64_t index = util::decode_fixed64(payload.data());
          auto it = out.truncated_index.find(shard);
          if (it == out.truncated_index.end() || index >= it->second) {
            out.truncated_index[shard] = index;
            out.truncated_term[shard] = util::decode_fixed64(payload.data() + 8);
          }
        }
        break;
      case 2:
      case 4:
      case 5: {
        if (gapped[shard]) break;
        auto es = decode_entries_record(payload);
        if (!es || es->empty()) break;
        uint64_t first = es->front().index;
        uint64_t lx = es->back().index;
        uint64_t lt = es->back().term;
        auto it = out.last_index.find(shard);
        if (it != out.last_index.end()) {
          uint64_t x = it->second;
          if (x + 1 < first) {
            gapped[shard] = true;
            break;
          }
          if (first <= x) {
            out.last_index[shard] = lx;
            out.last_term[shard] = lt;
            break;
          }
        }
        if (it == out.last_index.end() || lx >= it->second) {
          out.last_index[shard] = lx;
          out.last_term[shard] = lt;
        }
        break;
      }
      default:
        break;
    }
  }
  return out;
}

engine::DbResult<ValidLength> scan_valid_length(util::FileSystem& fs, const std::string& path) {
  auto reader = open_reader(fs, path);
  if (!reader) return std::unexpected(reader.error());
  if (!*reader) return ValidLength{};
  while (true) {
    auto rec = (*reader)->read_record();
    if (!rec) return std::unexpected(DbError::corruption(rec.error().debug_string()));
    if (!*rec) break;
  }
  return ValidLength{(*reader)->last_record_end(), (*reader)->stopped()};
}

}  // namespace quorvane::raft::wal
