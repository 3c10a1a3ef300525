// TableBuilder: writes one table file from keys added in table order
// (compare_table_keys). Layout: see table_format.h.
//
// The caller hands in the writer of a "<name>.tmp" file (atomic_write_tmp_path),
// and after finish() completes the file with atomic_write, so a table is
// visible under its final name only complete and synced.
//
// A builder belongs to one thread from construction to finish. After a write
// or compression failure the builder is dead: every later call returns the
// same error and the caller abandons the temporary file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <xxhash.h>

#include "engine/format/db_error.h"
#include "engine/sst/block.h"
#include "engine/sst/compression.h"
#include "engine/sst/file_metadata.h"
#include "engine/sst/filter.h"
#include "util/fs.h"

namespace quorvane::engine::sst {

struct TableBuildResult {
  FileMetaData meta;
  std::unique_ptr<util::WritableFile> writer;
};

class TableBuilder {
 public:
  // filter may be null (no filter block). Graph writers pass block size 4096,
  // restart interval 16 and Lz4Compression; key-value writers pass their
  // column family's settings.
  TableBuilder(uint64_t file_number, std::unique_ptr<util::WritableFile> writer, uint64_t block_size,
               uint32_t restart_interval, FilterPolicyPtr filter, CompressionType compression);
  ~TableBuilder();
  TableBuilder(const TableBuilder&) = delete;
  TableBuilder& operator=(const TableBuilder&) = delete;

  // With order checks: a key equal to the previous one (same user key,
  // sequence and type) is dropped (debug log) and succeeds; a smaller one
  // fails with InvalidKeyOrder("Keys must be added in order") and leaves the
  // builder unchanged.
  [[nodiscard]] DbResult<void> add(std::string_view key, std::string_view value);
  // For input ordered by construction (flushes). Fails only with the error of
  // writing a full data block.
  [[nodiscard]] DbResult<void> add_unchecked(std::string_view key, std::string_view value);

  // Writes the tail (last data block, filter, properties, metaindex, index,
  // hash record, footer) and returns the file's metadata and the writer; the
  // caller flushes it and completes the file. EmptyTable("smallest key is
  // none") when nothing was added (after the bytes were written).
  [[nodiscard]] DbResult<TableBuildResult> finish();

  // Bytes written so far and entries in the blocks written so far.
  uint64_t file_size() const { return offset; }
  uint64_t entries_written() const { return num_entries; }

 private:
  [[nodiscard]] DbResult<void> flush_data_block(std::string_view last_key);
  [[nodiscard]] DbResult<BlockHandle> write_block(std::string_view contents, CompressionType compression);
  [[nodiscard]] DbResult<void> write_raw(std::string_view bytes);
  void add_index_entry(std::string_view key, const BlockHandle& handle);

  XXH3_state_t* hash_state;
  BlockBuilder data_block;
  BlockBuilder index_block;
  uint64_t num_entries = 0;
  std::optional<FilterBlockBuilder> filter;
  uint64_t file_number;
  uint64_t offset = 0;
  uint64_t block_size;
  std::optional<std::string> pending_index_key;
  std::optional<BlockHandle> pending_handle;
  std::optional<std::string> smallest_key;
  std::optional<std::string> last_added_key;
  BlockBuilder metaindex_block;
  std::unique_ptr<util::WritableFile> writer;
  std::string scratch;
  std::optional<BlockHandle> last_data_handle;
  CompressionType compression;
  std::optional<DbError> failed;
};

// The properties block contents for a table of num_entries entries.
std::string encode_properties_block(uint64_t num_entries);

}  // namespace quorvane::engine::sst
