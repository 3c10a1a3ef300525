#include "engine/sst/table_reader.h"

#include <algorithm>
#include <unordered_map>

#include "engine/sst/file_io.h"
#include "engine/sst/sst_metrics.h"
#include "engine/sst/table_format.h"

namespace quorvane::engine::sst {

namespace {

DbResult<BlockPtr> read_and_parse(const util::RandomAccessFile& file, const BlockHandle& handle) {
  auto contents = read_block_contents(file, handle);
  if (!contents) return std::unexpected(contents.error());
  auto block = Block::parse(std::move(*contents));
  if (!block) return std::unexpected(block.error());
  return std::make_shared<const Block>(std::move(*block));
}

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void drop_window(ReadaheadState& st) {
  if (st.unserved > 0) sst_metrics().readahead_bytes_wasted.inc(st.unserved);
  st.run = 0;
  st.window_len = 0;
  st.unserved = 0;
}

}  // namespace

DbResult<std::shared_ptr<SstReader>> SstReader::open(util::FileSystem& fs, uint64_t file_number, std::string path,
                                                     BlockCachePtr block_cache, FilterPolicyPtr filter_policy) {
  auto opened = fs.new_random_access_file(path);
  if (!opened) return std::unexpected(DbError::io(opened.error()));
  std::shared_ptr<util::RandomAccessFile> file = std::move(*opened);
  auto len = file->size();
  if (!len) return std::unexpected(DbError::io(len.error()));
  auto footer = read_footer(*file, *len);
  if (!footer) return std::unexpected(footer.error());
  auto index = read_and_parse(*file, footer->index);
  if (!index) return std::unexpected(index.error());

  std::shared_ptr<const FilterBlockReader> filter;
  if (filter_policy) {
    auto metaindex = read_and_parse(*file, footer->metaindex);
    if (!metaindex) return std::unexpected(metaindex.error());
    auto handle = find_filter_handle(*metaindex, filter_policy->name());
    if (!handle) return std::unexpected(handle.error());
    if (!*handle && DataBlock::seek_plain(**metaindex, kLegacyFilterBlockName)) {
      if (auto value = DataBlock::get_plain(**metaindex, kLegacyFilterBlockName)) {
        auto legacy = BlockHandle::decode(*value);
        if (!legacy) return std::unexpected(legacy.error());
        *handle = *legacy;
      }
    }
    if (*handle) {
      auto contents = read_block_contents(*file, **handle);
      if (!contents) return std::unexpected(contents.error());
      auto reader = FilterBlockReader::create(std::move(*contents));
      if (!reader) return std::unexpected(reader.error());
      filter = std::make_shared<const FilterBlockReader>(std::move(*reader));
    }
  }

  std::shared_ptr<SstReader> reader(new SstReader());
  reader->file_path = std::move(path);
  reader->index = std::move(*index);
  reader->file = std::move(file);
  reader->block_cache = std::move(block_cache);
  reader->number = file_number;
  reader->filter = std::move(filter);
  reader->filter_policy = std::move(filter_policy);
  reader->length = *len;
  return reader;
}

DbResult<BlockPtr> SstReader::parse_and_cache(const BlockHandle& handle, std::string contents) const {
  auto parsed = Block::parse(std::move(contents));
  if (!parsed) return std::unexpected(parsed.error());
  auto block = std::make_shared<const Block>(std::move(*parsed));
  block_cache->insert(number, handle.offset, block, block->size());
  return block;
}

DbResult<BlockPtr> SstReader::read_block(const BlockHandle& handle) const {
  if (auto cached = block_cache->get(number, handle.offset)) return cached;
  auto contents = read_block_contents(*file, handle, length);
  if (!contents) return std::unexpected(contents.error());
  return parse_and_cache(handle, std::move(*contents));
}

DbResult<BlockPtr> SstReader::read_block_readahead(const BlockHandle& handle, ReadaheadState& st) const {
  const uint64_t offset = handle.offset;
  if (auto cached = block_cache->get(number, offset)) {
    if (offset == st.next_offset) {
      st.run = static_cast<uint8_t>(std::min<int>(st.run + 1, 255));
    } else {
      drop_window(st);
    }
    uint64_t extent = handle.size + kBlockTrailerSize;
    if (st.window_len > 0 && offset >= st.window_offset && offset + extent <= st.window_offset + st.window_len) {
      st.unserved = sat_sub(st.unserved, extent);
    }
    st.next_offset = offset + extent;
    return cached;
  }

  auto checked = check_block_handle(handle, length, kBlockTrailerSize, "data");
  if (!checked) return std::unexpected(checked.error());
  const uint64_t n = *checked;

  if (offset != st.next_offset) {
    drop_window(st);
    st.next_offset = offset + n;
    return read_block(handle);
  }

  uint8_t prev = st.run;
  st.run = static_cast<uint8_t>(std::min<int>(st.run + 1, 255));
  st.next_offset = offset + n;
  if (prev == 0) return read_block(handle);

  if (st.window_len > 0 && st.window_offset <= offset && offset + n <= st.window_offset + st.window_len) {
    std::string_view bytes = std::string_view(st.buffer).substr(offset - st.window_offset, n);
    auto contents = verify_block_trailer(bytes, handle.size, offset);
    if (!contents) return std::unexpected(contents.error());
    st.unserved = sat_sub(st.unserved, n);
    sst_metrics().readahead_blocks_served.inc(1);
    return parse_and_cache(handle, std::move(*contents));
  }

  if (st.unserved > 0) sst_metrics().readahead_bytes_wasted.inc(st.unserved);
  unsigned e = st.run <= 20 ? st.run - 1u : 20u;
  uint64_t w = n > (std::numeric_limits<uint64_t>::max() >> e) ? std::numeric_limits<uint64_t>::max() : n << e;
  w = std::min(w, st.max_window);
  w = std::max(w, n);
  w = std::min(w, length - offset);
  // No window until the read has filled the buffer: a failed read must leave
  // nothing that a later block could be served from.
  st.window_len = 0;
  st.unserved = 0;
  st.buffer.resize(w);
  if (auto r = read_exact_at(*file, offset, w, st.buffer.data()); !r) return std::unexpected(r.error());
  st.window_offset = offset;
  st.window_len = w;
  st.unserved = w;
  sst_metrics().readahead_window_reads.inc(1);
  auto contents = verify_block_trailer(std::string_view(st.buffer).substr(0, n), handle.size, offset);
  if (!contents) return std::unexpected(contents.error());
  st.unserved = sat_sub(st.unserved, n);
  return parse_and_cache(handle, std::move(*contents));
}

bool SstReader::filter_may_match(const BlockHandle& handle, std::string_view user_key) const {
  if (!filter || !filter_policy) return true;
  return filter->key_may_match(handle.offset, user_key, *filter_policy);
}

DbResult<std::optional<TableEntry>> SstReader::get(std::string_view user_key) const {
  auto handle = IndexBlock::find(*index, user_key);
  if (!handle) return std::unexpected(handle.error());
  if (!*handle || !filter_may_match(**handle, user_key)) return std::optional<TableEntry>{};
  auto block = read_block(**handle);
  if (!block) return std::unexpected(block.error());
  return DataBlock::get_user_key(**block, user_key);
}

DbResult<std::vector<std::optional<TableEntry>>> SstReader::multi_get(
    const std::vector<std::string_view>& user_keys) const {
  std::vector<std::optional<TableEntry>> results(user_keys.size());
  struct Group {
    BlockHandle handle;
    std::vector<size_t> keys;
  };
  std::unordered_map<uint64_t, Group> groups;
  for (size_t i = 0; i < user_keys.size(); ++i) {
    auto handle = IndexBlock::find(*index, user_keys[i]);
    if (!handle) return std::unexpected(handle.error());
    if (!*handle || !filter_may_match(**handle, user_keys[i])) continue;
    auto& g = groups[(*handle)->offset];
    g.handle = **handle;
    g.keys.push_back(i);
  }
  for (auto& [offset, g] : groups) {
    auto block = read_block(g.handle);
    if (!block) return std::unexpected(block.error());
    for (size_t i : g.keys) results[i] = DataBlock::get_user_key(**block, user_keys[i]);
  }
  return results;
}

}  // namespace quorvane::engine::sst
