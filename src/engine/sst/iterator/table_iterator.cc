#include "engine/sst/iterator/table_iterator.h"

#include "engine/sst/block_handle.h"

namespace quorvane::engine::sst::iterator {

TableIterator::TableIterator(SstReaderPtr reader, std::optional<uint64_t> readahead_limit)
    : reader(std::move(reader)), index(this->reader->index_block()) {
  if (readahead_limit && *readahead_limit > 0) readahead.emplace(*readahead_limit);
}

void TableIterator::fail(DbError error) {
  if (!failure) failure = std::move(error);
  data.reset();
  is_valid = false;
}

bool TableIterator::index_failed() {
  if (!index.error()) return false;
  fail(*index.error());
  return true;
}

void TableIterator::init_data_block() {
  data.reset();
  is_valid = false;
  if (index_failed() || !index.valid()) return;
  auto handle = BlockHandle::decode(index.value());
  if (!handle) return fail(handle.error());
  auto block = readahead ? reader->read_block_readahead(*handle, *readahead) : reader->read_block(*handle);
  if (!block) return fail(block.error());
  data.emplace(std::move(*block));
  data->seek_to_first();
  if (data->error()) return fail(*data->error());
  is_valid = data->valid();
}

void TableIterator::skip_empty_blocks() {
  while (!failure) {
    if (data && data->valid()) {
      is_valid = true;
      return;
    }
    if (data && data->error()) return fail(*data->error());
    index.next();
    if (index_failed()) return;
    if (!index.valid()) {
      data.reset();
      is_valid = false;
      return;
    }
    init_data_block();
  }
}

void TableIterator::seek_to_first() {
  if (failure) return;
  index.seek_to_first();
  if (index_failed()) return;
  if (!index.valid()) {
    data.reset();
    is_valid = false;
    return;
  }
  init_data_block();
  if (!is_valid) skip_empty_blocks();
}

void TableIterator::seek(std::string_view target) {
  if (failure) return;
  // The index holds each block's last key: this finds the first block whose
  // last key is not smaller than the target.
  index.seek(target);
  if (index_failed()) return;
  if (!index.valid()) {
    data.reset();
    is_valid = false;
    return;
  }
  init_data_block();
  if (data && data->valid()) {
    data->seek(target);
    if (data->valid()) {
      is_valid = true;
      return;
    }
  }
  skip_empty_blocks();
}

void TableIterator::next() {
  if (!is_valid) return;
  data->next();
  if (data->valid()) return;
  skip_empty_blocks();
}

DbResult<void> TableIterator::status() const {
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace quorvane::engine::sst::iterator
