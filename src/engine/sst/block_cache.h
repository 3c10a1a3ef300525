// BlockCache: the database's one cache of parsed data blocks, keyed by
// (table file number, block offset), within a byte budget split over
// independently locked LRU shards.
//
// A block is pinned while anyone besides the cache holds it (its shared count
// is 2 or more); pinned blocks are never evicted, so a shard may stay above
// its budget until its blocks are released and a later insert evicts them.
//
// Thread safety: every method may be called from any thread; only the key's
// shard is locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/sst/block.h"

namespace quorvane::engine::sst {

class BlockCache {
 public:
  // The shard count is rounded up to a power of two and each shard gets
  // capacity / count bytes (the remainder is unused); one shard gets all of
  // it. A shard count of 0 is taken as 1.
  BlockCache(uint64_t capacity, uint64_t shards);
  ~BlockCache();

  // A hit marks the block most recently used.
  BlockPtr get(uint64_t file_number, uint64_t offset);
  // Inserts or replaces; charge is the block's decompressed length.
  void insert(uint64_t file_number, uint64_t offset, BlockPtr block, uint64_t charge);

  // ((offset rotl 17) XOR file_number) AND mask.
  size_t shard_index(uint64_t file_number, uint64_t offset) const;
  size_t shard_count() const { return shards.size(); }
  uint64_t shard_capacity(size_t shard) const;
  uint64_t shard_usage(size_t shard) const;
  size_t shard_entries(size_t shard) const;

 private:
  struct Key {
    uint64_t file_number;
    uint64_t offset;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Node {
    Key key;
    BlockPtr block;
    uint64_t charge;
  };
  struct LruShard {
    mutable std::mutex mutex;
    std::list<Node> lru;  // front = most recently used
    std::unordered_map<Key, std::list<Node>::iterator, KeyHash> map;
    uint64_t usage = 0;
    uint64_t capacity = 0;

    void evict();
  };

  std::vector<std::unique_ptr<LruShard>> shards;
  std::vector<std::atomic<uint64_t>> last_warn;
  uint64_t mask;
};

using BlockCachePtr = std::shared_ptr<BlockCache>;

}  // namespace quorvane::engine::sst
