#include "engine/sst/block_cache.h"

#include <bit>
#include <chrono>

#include "engine/sst/sst_metrics.h"
#include "util/log.h"

namespace quorvane::engine::sst {

namespace {
constexpr std::string_view kTarget = "quorvane::engine::sst::block::block_cache";
}

size_t BlockCache::KeyHash::operator()(const Key& k) const noexcept {
  uint64_t h = k.file_number * 0x9E3779B97F4A7C15ull ^ std::rotl(k.offset, 29) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<size_t>(h ^ (h >> 31));
}

BlockCache::BlockCache(uint64_t capacity, uint64_t shard_count) {
  if (shard_count <= 1) {
    mask = 0;
    shards.push_back(std::make_unique<LruShard>());
    shards[0]->capacity = capacity;
  } else {
    uint64_t n = std::bit_ceil(shard_count);
    mask = n - 1;
    for (uint64_t i = 0; i < n; ++i) {
      shards.push_back(std::make_unique<LruShard>());
      shards.back()->capacity = capacity / n;
    }
  }
  last_warn = std::vector<std::atomic<uint64_t>>(shards.size());
}

BlockCache::~BlockCache() = default;

size_t BlockCache::shard_index(uint64_t file_number, uint64_t offset) const {
  return static_cast<size_t>((std::rotl(offset, 17) ^ file_number) & mask);
}

BlockPtr BlockCache::get(uint64_t file_number, uint64_t offset) {
  LruShard& s = *shards[shard_index(file_number, offset)];
  std::lock_guard lock(s.mutex);
  auto it = s.map.find(Key{file_number, offset});
  if (it == s.map.end()) return nullptr;
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->block;
}

void BlockCache::LruShard::evict() {
  if (usage <= capacity) return;
  size_t steps = std::max<size_t>(8, lru.size());
  for (size_t i = 0; i < steps && !lru.empty(); ++i) {
    auto tail = std::prev(lru.end());
    if (tail->block.use_count() >= 2) {
      lru.splice(lru.begin(), lru, tail);  // pinned: stays cached
    } else {
      usage = usage >= tail->charge ? usage - tail->charge : 0;
      map.erase(tail->key);
      lru.erase(tail);
      sst_metrics().block_cache_evictions.inc(1);
    }
    if (usage <= capacity) return;
  }
}

void BlockCache::insert(uint64_t file_number, uint64_t offset, BlockPtr block, uint64_t charge) {
  size_t index = shard_index(file_number, offset);
  LruShard& s = *shards[index];
  uint64_t usage;
  uint64_t capacity;
  {
    std::lock_guard lock(s.mutex);
    Key key{file_number, offset};
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      Node& node = *it->second;
      uint64_t old = node.charge;
      node.block = std::move(block);
      node.charge = charge;
      s.usage = (s.usage >= old ? s.usage - old : 0) + charge;
      s.lru.splice(s.lru.begin(), s.lru, it->second);
    } else {
      s.lru.push_front(Node{key, std::move(block), charge});
      s.map.emplace(key, s.lru.begin());
      s.usage += charge;
    }
    s.evict();
    usage = s.usage;
    capacity = s.capacity;
  }
  if (usage > static_cast<uint64_t>(0.9 * static_cast<double>(capacity))) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    uint64_t now = secs > 0 ? static_cast<uint64_t>(secs) : 0;
    uint64_t prev = last_warn[index].load(std::memory_order_relaxed);
    if ((now > prev ? now - prev : 0) > 59 && last_warn[index].compare_exchange_strong(prev, now) &&
        util::log_enabled(util::LogLevel::Debug, kTarget)) {
      double pct = capacity == 0 ? 100.0 : static_cast<double>(usage) / static_cast<double>(capacity) * 100.0;
      QV_LOG_DEBUG(kTarget, "[BlockCache] shard {} usage {:.1f}% of capacity ({}/{})", index, pct, usage, capacity);
    }
  }
}

uint64_t BlockCache::shard_capacity(size_t shard) const { return shards.at(shard)->capacity; }

uint64_t BlockCache::shard_usage(size_t shard) const {
  std::lock_guard lock(shards.at(shard)->mutex);
  return shards[shard]->usage;
}

size_t BlockCache::shard_entries(size_t shard) const {
  std::lock_guard lock(shards.at(shard)->mutex);
  return shards[shard]->map.size();
}

}  // namespace quorvane::engine::sst
