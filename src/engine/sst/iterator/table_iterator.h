// TableIterator: the entries of one key-value table file in table order. An
// index cursor over the table's index block names the data blocks one after
// the other; a data cursor walks the current block. Empty blocks are passed
// over. No backward movement.
//
// Errors: a block handle that does not decode, a block that cannot be read
// (I/O, checksum, decompression, parse) or a damaged entry ends the
// iteration: the first such error is kept and returned by status(), the
// iterator is not valid and stays so (see source_iterator.h). Compaction
// copies tables through this iterator and deletes them afterwards, so a
// silent early end would lose data.
//
// Lifetime: holds a share of the reader and of the current block, so a table
// dropped from the live version stays readable. One thread at a time; the
// read-ahead state belongs to the iterator.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/sst/iterator/block_cursor.h"
#include "engine/sst/iterator/source_iterator.h"
#include "engine/sst/table_reader.h"

namespace quorvane::engine::sst::iterator {

class TableIterator final : public SourceIterator {
 public:
  // A read-ahead limit of 0 or none reads every block alone.
  explicit TableIterator(SstReaderPtr reader, std::optional<uint64_t> readahead_limit = std::nullopt);

  bool valid() const override { return is_valid; }
  void seek_to_first() override;
  void seek(std::string_view target) override;
  void next() override;
  std::string_view key() const override { return data->key(); }
  std::string_view value() const override { return data->value(); }
  [[nodiscard]] DbResult<void> status() const override;

  const SstReaderPtr& table() const { return reader; }

 private:
  // Opens the block the index cursor names and positions on its first entry.
  void init_data_block();
  // Moves to the first entry of the following non-empty blocks.
  void skip_empty_blocks();
  void fail(DbError error);
  // Records the index cursor's error, if any; true when one is recorded.
  bool index_failed();

  std::optional<ReadaheadState> readahead;
  SstReaderPtr reader;
  BlockCursor index;
  std::optional<BlockCursor> data;
  bool is_valid = false;
  std::optional<DbError> failure;
};

}  // namespace quorvane::engine::sst::iterator
