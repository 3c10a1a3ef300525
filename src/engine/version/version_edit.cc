#include "engine/version/version_edit.h"

#include <fmt/format.h>

#include "util/coding.h"
#include "util/text.h"

namespace quorvane::engine::version {
namespace {

std::unexpected<DbError> eof() { return std::unexpected(DbError::corruption("unexpected eof")); }

// Fixed-width little-endian reads that fail with "unexpected eof".
struct Reader {
  std::string_view data;
  size_t* pos;

  DbResult<uint8_t> u8() {
    if (data.size() - *pos < 1) return eof();
    return static_cast<uint8_t>(data[(*pos)++]);
  }
  DbResult<uint32_t> u32() {
    if (data.size() - *pos < 4) return eof();
    uint32_t v = util::decode_fixed32(data.data() + *pos);
    *pos += 4;
    return v;
  }
  DbResult<uint64_t> u64() {
    if (data.size() - *pos < 8) return eof();
    uint64_t v = util::decode_fixed64(data.data() + *pos);
    *pos += 8;
    return v;
  }
};

DbResult<ColumnFamilyType> cf_type_from(uint8_t b) {
  if (b > 2) return std::unexpected(DbError::invalid_column_family(fmt::format("Invalid column family type {}", b)));
  return static_cast<ColumnFamilyType>(b);
}

}  // namespace

DbResult<std::string> read_bytes_field(std::string_view record, size_t* pos) {
  Reader r{record, pos};
  auto n = r.u32();
  if (!n) return std::unexpected(n.error());
  if (record.size() - *pos < *n) return eof();
  std::string out(record.substr(*pos, *n));
  *pos += *n;
  return out;
}

DbResult<std::string> read_string_field(std::string_view record, size_t* pos) {
  auto bytes = read_bytes_field(record, pos);
  if (!bytes) return bytes;
  if (!util::is_valid_utf8(*bytes)) return std::unexpected(DbError::corruption("invalid UTF-8 in string field"));
  return bytes;
}

#define QV_TRY_ASSIGN(var, expr)                   \
  auto var##_result = (expr);                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

DbResult<VersionEdit> VersionEdit::decode(std::string_view record) {
  VersionEdit edit;
  size_t pos = 0;
  Reader r{record, &pos};
  while (pos < record.size()) {
    const uint8_t tag = static_cast<uint8_t>(record[pos++]);
    switch (tag) {
      case 1:
      case 3: {
        QV_TRY_ASSIGN(id, r.u32());
        QV_TRY_ASSIGN(type_byte, r.u8());
        QV_TRY_ASSIGN(type, cf_type_from(type_byte));
        edit.cf_id = id;
        edit.cf_type = type;
        if (tag == 3) edit.is_cf_drop = true;
        break;
      }
      case 2: {
        QV_TRY_ASSIGN(id, r.u32());
        QV_TRY_ASSIGN(type_byte, r.u8());
        QV_TRY_ASSIGN(name, read_string_field(record, &pos));
        QV_TRY_ASSIGN(type, cf_type_from(type_byte));
        edit.cf_id = id;
        edit.cf_type = type;
        edit.cf_name = std::move(name);
        edit.is_cf_add = true;
        break;
      }
      case 4: {
        QV_TRY_ASSIGN(level, r.u8());
        QV_TRY_ASSIGN(number, r.u64());
        QV_TRY_ASSIGN(size, r.u64());
        QV_TRY_ASSIGN(entries, r.u64());
        QV_TRY_ASSIGN(smallest, read_bytes_field(record, &pos));
        QV_TRY_ASSIGN(largest, read_bytes_field(record, &pos));
        sst::FileMetaData meta;
        meta.file_number = number;
        meta.file_size = size;
        meta.num_entries = entries;
        meta.smallest_key = std::move(smallest);
        meta.largest_key = std::move(largest);
        edit.add_files.emplace_back(level, std::move(meta));
        break;
      }
      case 5: {
        QV_TRY_ASSIGN(level, r.u8());
        QV_TRY_ASSIGN(number, r.u64());
        edit.del_files.emplace_back(level, number);
        break;
      }
      case 6:
      case 7:
      case 8:
      case 12: {
        QV_TRY_ASSIGN(v, r.u64());
        (tag == 6 ? edit.next_file : tag == 7 ? edit.last_seq : tag == 8 ? edit.min_log : edit.extra_u64) = v;
        break;
      }
      case 9: {
        QV_TRY_ASSIGN(b, r.u8());
        if (!edit.add_files.empty()) {
          edit.add_files.back().second.file_type = b == 1 ? sst::FileType::GraphSst : sst::FileType::Sst;
        }
        break;
      }
      case 10: {
        QV_TRY_ASSIGN(v, r.u64());
        if (!edit.add_files.empty()) edit.add_files.back().second.covered_raft_index = v;
        break;
      }
      case 11: {
        QV_TRY_ASSIGN(group, read_string_field(record, &pos));
        edit.graph_group = std::move(group);
        break;
      }
      case 13: {
        QV_TRY_ASSIGN(v, r.u32());
        if (!edit.add_files.empty()) edit.add_files.back().second.graph_sub = v;
        break;
      }
      case 14: {
        QV_TRY_ASSIGN(shard, r.u64());
        QV_TRY_ASSIGN(index, r.u64());
        edit.flush_evidence.push_back({shard, index});
        break;
      }
      case 15: {
        OpStreamCheckpoint cp;
        QV_TRY_ASSIGN(shard, r.u64());
        QV_TRY_ASSIGN(anchor, r.u64());
        QV_TRY_ASSIGN(covers, r.u64());
        if (record.size() - pos < 16) return eof();
        cp.shard_id = shard;
        cp.anchor = anchor;
        cp.covers = covers;
        for (size_t i = 0; i < 16; ++i) cp.digest[i] = static_cast<uint8_t>(record[pos + i]);
        pos += 16;
        edit.op_stream_checkpoint = cp;
        break;
      }
      default:
        return std::unexpected(DbError::corruption(fmt::format("unknown VersionEdit tag {}", tag)));
    }
  }
  return edit;
}

#undef QV_TRY_ASSIGN

}  // namespace quorvane::engine::version
