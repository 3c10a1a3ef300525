// SstReader: an open key-value table file. Verifies the footer at open and
// keeps the index block and the filter block in memory; reads data blocks on
// demand through the shared block cache, keyed by (file number, offset) and
// charged with the decompressed length. Blocks read at open never enter the
// block cache.
//
// Thread safety: immutable after open; any number of threads may call get,
// multi_get, read_block and read_block_readahead at once (reads are
// positioned). A ReadaheadState belongs to one iterator and one thread.
//
// Errors: Io for file failures (a short read is "failed to fill whole buffer
// in positioned read"); Corruption for bounds, checksum, block, footer and
// filter damage (texts in table_format.h, block.h, filter.h). A failed open
// leaves nothing behind; a failed block read caches nothing and leaves the
// reader usable.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format/db_error.h"
#include "engine/sst/block.h"
#include "engine/sst/block_cache.h"
#include "engine/sst/filter.h"
#include "util/fs.h"

namespace quorvane::engine::sst {

// Sequential read-ahead of one iterator: in a run of consecutive blocks the
// first two are read alone, the third opens a window of twice its size, and
// each later block outside the window opens one of n * 2^(run-1) bytes
// (at most 2^20 * n), limited by max_window and the end of the file and never
// smaller than the block itself.
struct ReadaheadState {
  explicit ReadaheadState(uint64_t max_window) : max_window(max_window) {}

  std::string buffer;
  uint64_t window_offset = 0;
  uint64_t window_len = 0;  // 0: no window
  uint64_t next_offset = std::numeric_limits<uint64_t>::max();
  uint64_t max_window;
  uint64_t unserved = 0;
  uint8_t run = 0;
};

class SstReader {
 public:
  [[nodiscard]] static DbResult<std::shared_ptr<SstReader>> open(util::FileSystem& fs, uint64_t file_number,
                                                                 std::string path, BlockCachePtr block_cache,
                                                                 FilterPolicyPtr filter_policy);

  [[nodiscard]] DbResult<BlockPtr> read_block(const BlockHandle& handle) const;
  [[nodiscard]] DbResult<BlockPtr> read_block_readahead(const BlockHandle& handle, ReadaheadState& state) const;

  // The newest entry of user_key in this table (stored value as written).
  [[nodiscard]] DbResult<std::optional<TableEntry>> get(std::string_view user_key) const;
  // One result per key, in input order; each data block is read once.
  [[nodiscard]] DbResult<std::vector<std::optional<TableEntry>>> multi_get(
      const std::vector<std::string_view>& user_keys) const;

  const BlockPtr& index_block() const { return index; }
  uint64_t file_number() const { return number; }
  const std::string& path() const { return file_path; }
  uint64_t file_len() const { return length; }
  bool has_filter() const { return filter != nullptr; }

 private:
  SstReader() = default;
  [[nodiscard]] DbResult<BlockPtr> parse_and_cache(const BlockHandle& handle, std::string contents) const;
  bool filter_may_match(const BlockHandle& handle, std::string_view user_key) const;

  std::string file_path;
  BlockPtr index;
  std::shared_ptr<util::RandomAccessFile> file;
  BlockCachePtr block_cache;
  uint64_t number = 0;
  std::shared_ptr<const FilterBlockReader> filter;
  FilterPolicyPtr filter_policy;
  uint64_t length = 0;
};

using SstReaderPtr = std::shared_ptr<SstReader>;

}  // namespace quorvane::engine::sst
