#include "engine/sst/table_builder.h"

#include "engine/format/internal_key.h"
#include "engine/sst/table_format.h"
#include "util/coding.h"
#include "util/error.h"
#include "util/log.h"

namespace quorvane::engine::sst {

namespace {

constexpr std::string_view kTarget = "quorvane::engine::sst::table_builder";

std::string lossy(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD
    }
  }
  return out;
}

// Debug form of a parsed key: Ok(("user", 5, Put)) or Err(Corruption("...")).
std::string key_debug(std::string_view key) {
  auto parsed = parse_internal_key(key);
  if (!parsed) return fmt::format("Err({})", parsed.error().debug_string());
  return fmt::format("Ok((\"{}\", {}, {}))", lossy(parsed->user_key), parsed->sequence,
                     value_type_name(parsed->type));
}

}  // namespace

std::string encode_properties_block(uint64_t num_entries) {
  std::string out;
  util::put_fixed32(&out, 0);
  util::put_varint64(&out, num_entries);
  for (int i = 0; i < 4; ++i) util::put_varint64(&out, 0);
  for (int i = 0; i < 2; ++i) util::put_varint32(&out, 0);
  return out;
}

TableBuilder::TableBuilder(uint64_t file_number, std::unique_ptr<util::WritableFile> writer, uint64_t block_size,
                           uint32_t restart_interval, FilterPolicyPtr filter_policy, CompressionType compression)
    : hash_state(XXH3_createState()),
      data_block(restart_interval),
      index_block(1),
      file_number(file_number),
      block_size(block_size),
      metaindex_block(1),
      writer(std::move(writer)),
      compression(compression) {
  QV_INVARIANT(hash_state != nullptr, "XXH3 state allocation failed");
  XXH3_64bits_reset(hash_state);
  scratch.reserve(kMaxBlockHandleLength);
  if (filter_policy) filter.emplace(std::move(filter_policy));
}

TableBuilder::~TableBuilder() { XXH3_freeState(hash_state); }

DbResult<void> TableBuilder::add(std::string_view key, std::string_view value) {
  if (failed) return std::unexpected(*failed);
  if (last_added_key) {
    int c = compare_table_keys(key, *last_added_key);
    if (c == 0) {
      if (util::log_enabled(util::LogLevel::Debug, kTarget)) {
        auto parsed = parse_internal_key(key);
        std::string user_key = parsed ? fmt::format("Ok(\"{}\")", lossy(parsed->user_key))
                                      : fmt::format("Err({})", parsed.error().debug_string());
        std::string type = parsed ? fmt::format("Ok({})", value_type_name(parsed->type))
                                  : fmt::format("Err({})", parsed.error().debug_string());
        QV_LOG_DEBUG(kTarget, "[TableBuilder] dedup duplicate entry user_key={} seq={} type={}", user_key,
                     parsed ? parsed->sequence : 0, type);
      }
      return {};
    }
    if (c < 0) {
      QV_LOG_ERROR(kTarget, "[TableBuilder] InvalidKeyOrder: prev={} (raw {} bytes) cur={} (raw {} bytes)",
                   key_debug(*last_added_key), last_added_key->size(), key_debug(key), key.size());
      return std::unexpected(DbError::invalid_key_order("Keys must be added in order"));
    }
  }
  return add_unchecked(key, value);
}

DbResult<void> TableBuilder::add_unchecked(std::string_view key, std::string_view value) {
  if (failed) return std::unexpected(*failed);
  if (filter) {
    if (data_block.empty()) filter->start_block(offset);
    filter->add_key(extract_user_key(key));
  }
  data_block.add(key, value);
  if (!smallest_key) smallest_key.emplace(key);
  if (last_added_key) {
    last_added_key->assign(key);
  } else {
    last_added_key.emplace(key);
  }
  if (data_block.estimated_size() < block_size) return {};
  return flush_data_block(key);
}

void TableBuilder::add_index_entry(std::string_view key, const BlockHandle& handle) {
  scratch.clear();
  handle.encode_to(&scratch);
  index_block.add(key, scratch);
}

DbResult<void> TableBuilder::flush_data_block(std::string_view last_key) {
  if (data_block.empty()) return {};
  uint64_t entries = data_block.entry_count();
  std::string contents = data_block.finish();
  auto handle = write_block(contents, compression);
  if (!handle) return std::unexpected(handle.error());
  num_entries += entries;
  if (pending_index_key) {
    if (!pending_handle) QV_FATAL("pending_index_key without pending_index_handle");
    add_index_entry(*pending_index_key, *pending_handle);
  }
  pending_index_key.emplace(last_key);
  pending_handle = *handle;
  last_data_handle = *handle;
  return {};
}

DbResult<void> TableBuilder::write_raw(std::string_view bytes) {
  if (auto st = writer->append(bytes); !st) {
    failed = DbError::io(st.error());
    return std::unexpected(*failed);
  }
  XXH3_64bits_update(hash_state, bytes.data(), bytes.size());
  return {};
}

DbResult<BlockHandle> TableBuilder::write_block(std::string_view contents, CompressionType type) {
  auto compressed = compress_block(contents, type);
  if (!compressed) {
    failed = compressed.error();
    return std::unexpected(*failed);
  }
  char trailer[kBlockTrailerSize];
  trailer[0] = static_cast<char>(compressed->type_byte);
  util::encode_fixed32(trailer + 1, block_checksum(compressed->data, compressed->type_byte));
  if (auto st = write_raw(compressed->data); !st) return std::unexpected(st.error());
  if (auto st = write_raw(std::string_view(trailer, kBlockTrailerSize)); !st) return std::unexpected(st.error());
  BlockHandle handle{offset, compressed->data.size()};
  offset += compressed->data.size() + kBlockTrailerSize;
  return handle;
}

DbResult<TableBuildResult> TableBuilder::finish() {
  if (failed) return std::unexpected(*failed);
  if (pending_index_key) {
    if (!pending_handle) QV_FATAL("pending_index_key without pending_index_handle");
    add_index_entry(*pending_index_key, *pending_handle);
    pending_index_key.reset();
    pending_handle.reset();
  }
  if (!data_block.empty()) {
    uint64_t entries = data_block.entry_count();
    std::string contents = data_block.finish();
    auto handle = write_block(contents, compression);
    if (!handle) return std::unexpected(handle.error());
    num_entries += entries;
    last_data_handle = *handle;
    add_index_entry(*last_added_key, *handle);
  }
  std::optional<BlockHandle> filter_handle;
  if (filter) {
    std::string contents = filter->finish();
    auto handle = write_block(contents, CompressionType::NoCompression);
    if (!handle) return std::unexpected(handle.error());
    filter_handle = *handle;
  }
  auto props = write_block(encode_properties_block(num_entries), CompressionType::NoCompression);
  if (!props) return std::unexpected(props.error());
  if (filter_handle) {
    std::string name(kFilterBlockPrefix);
    name.append(filter->filter_policy().name());
    scratch.clear();
    filter_handle->encode_to(&scratch);
    metaindex_block.add(name, scratch);
  }
  scratch.clear();
  props->encode_to(&scratch);
  metaindex_block.add(kPropertiesBlockName, scratch);
  auto metaindex = write_block(metaindex_block.finish(), CompressionType::NoCompression);
  if (!metaindex) return std::unexpected(metaindex.error());
  auto index = write_block(index_block.finish(), CompressionType::NoCompression);
  if (!index) return std::unexpected(index.error());

  std::string tail;
  util::put_fixed64(&tail, XXH3_64bits_digest(hash_state));
  tail.append(kFileHashMagic);
  tail.append(Footer{*metaindex, *index}.encode());
  if (auto st = writer->append(tail); !st) {
    failed = DbError::io(st.error());
    return std::unexpected(*failed);
  }
  offset += tail.size();

  if (!smallest_key) return std::unexpected(DbError::empty_table("smallest key is none"));
  if (!last_added_key) return std::unexpected(DbError::empty_table("last_added_key key is none"));
  TableBuildResult result;
  result.meta.file_number = file_number;
  result.meta.file_size = offset;
  result.meta.num_entries = num_entries;
  result.meta.smallest_key = std::move(*smallest_key);
  result.meta.largest_key = std::move(*last_added_key);
  result.writer = std::move(writer);
  failed = DbError::other("table builder already finished");
  return result;
}

}  // namespace quorvane::engine::sst
