#include "engine/version/version_edit.h"

#include "util/coding.h"
#include "util/error.h"

namespace quorvane::engine::version {

namespace {

void put_string(std::string* out, std::string_view s) {
  util::put_fixed32(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}

}  // namespace

std::string VersionEdit::encode() const {
  std::string out;
  const auto type_byte = static_cast<char>(cf_type);
  if (is_cf_add) {
    QV_INVARIANT(cf_name.has_value(), "version edit adds column family {} without a name", cf_id);
    out.push_back(2);
    util::put_fixed32(&out, cf_id);
    out.push_back(type_byte);
    put_string(&out, *cf_name);
    if (graph_group) {
      out.push_back(11);
      put_string(&out, *graph_group);
    }
  } else {
    out.push_back(is_cf_drop ? 3 : 1);
    util::put_fixed32(&out, cf_id);
    out.push_back(type_byte);
  }
  for (const auto& [level, f] : add_files) {
    out.push_back(4);
    out.push_back(static_cast<char>(level));
    util::put_fixed64(&out, f.file_number);
    util::put_fixed64(&out, f.file_size);
    util::put_fixed64(&out, f.num_entries);
    put_string(&out, f.smallest_key);
    put_string(&out, f.largest_key);
    if (f.file_type == sst::FileType::GraphSst) {
      out.push_back(9);
      out.push_back(1);
    }
    if (f.covered_raft_index != 0) {
      out.push_back(10);
      util::put_fixed64(&out, f.covered_raft_index);
    }
    if (f.graph_sub) {
      out.push_back(13);
      util::put_fixed32(&out, *f.graph_sub);
    }
  }
  for (const auto& [level, number] : del_files) {
    out.push_back(5);
    out.push_back(static_cast<char>(level));
    util::put_fixed64(&out, number);
  }
  auto put_u64_tag = [&](uint8_t tag, const std::optional<uint64_t>& v) {
    if (!v) return;
    out.push_back(static_cast<char>(tag));
    util::put_fixed64(&out, *v);
  };
  put_u64_tag(6, next_file);
  put_u64_tag(7, last_seq);
  put_u64_tag(8, min_log);
  put_u64_tag(12, extra_u64);
  for (const auto& e : flush_evidence) {
    out.push_back(14);
    util::put_fixed64(&out, e.shard_id);
    util::put_fixed64(&out, e.raft_index);
  }
  if (op_stream_checkpoint) {
    out.push_back(15);
    util::put_fixed64(&out, op_stream_checkpoint->shard_id);
    util::put_fixed64(&out, op_stream_checkpoint->anchor);
    util::put_fixed64(&out, op_stream_checkpoint->covers);
    out.append(reinterpret_cast<const char*>(op_stream_checkpoint->digest.data()), op_stream_checkpoint->digest.size());
  }
  return out;
}

void VersionEdit::add_file(uint8_t level, uint64_t file_number, uint64_t file_size, uint64_t num_entries,
                           std::string_view smallest_key, std::string_view largest_key) {
  sst::FileMetaData f;
  f.file_number = file_number;
  f.file_size = file_size;
  f.num_entries = num_entries;
  f.smallest_key.assign(smallest_key);
  f.largest_key.assign(largest_key);
  add_files.emplace_back(level, std::move(f));
}

}  // namespace quorvane::engine::version
