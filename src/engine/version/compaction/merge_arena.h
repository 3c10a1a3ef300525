// MergeArena: the bump arena of one compaction merge, for scratch bytes that
// must outlive a single step of the merge. It is never reset during a merge
// and is freed by its owner, so bulk data (keys read, entries written) is not
// copied here: the table builder copies what it keeps.
//
// Thread safety: copy() may be called from any thread; a one-byte spin lock
// guards each copy. Views stay valid until the arena is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvane::engine::version::compaction {

class MergeArena {
 public:
  explicit MergeArena(size_t block_size = 64 * 1024) : block_size(block_size) {}
  MergeArena(const MergeArena&) = delete;
  MergeArena& operator=(const MergeArena&) = delete;

  std::string_view copy(std::string_view bytes);
  // Concatenation of two byte strings in one allocation (key ++ trailer, prefix ++ payload).
  std::string_view copy2(std::string_view a, std::string_view b);

  size_t bytes_allocated() const { return allocated; }

 private:
  char* allocate_locked(size_t n);

  std::atomic_flag lock = ATOMIC_FLAG_INIT;
  std::vector<std::unique_ptr<char[]>> blocks;
  char* cursor = nullptr;
  size_t remaining = 0;
  size_t block_size;
  size_t allocated = 0;
};

}  // namespace quorvane::engine::version::compaction
