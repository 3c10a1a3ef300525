// SkipList: the insert-only concurrent skiplist under every memtable.
//
// Invariants:
//  1. Nodes are never removed or changed after they are linked; a newer
//     version of a key is a new node. The order is the stored compare
//     function's; equal nodes are linked newest in front.
//  2. Node and byte storage comes from the list's arena and lives until the
//     list is destroyed, so node pointers and the views they give stay valid
//     while the owner (the memtable) is held.
//  3. Height is 1..12; a node is fully written, all next pointers set, before
//     the compare-and-swap that links it at level 0 publishes it.
//  4. approximate_bytes and entry_count only grow.
//
// Thread safety: insert() and the batch inserts may run concurrently with
// each other and with every read; readers take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mem/arena.h"

namespace quorvane::engine::mem {

inline constexpr uint64_t kSkipListMaxHeight = 12;

// The search key of a node: user key, sequence, value type.
struct SearchKey {
  std::string_view key;
  uint64_t sequence = 0;
  uint8_t value_type = 0;
};

// < 0, 0, > 0 as a is ordered before, equal to or after b.
using SkipCompareFn = int (*)(const SearchKey& a, const SearchKey& b);
// Visibility of a node for a point lookup of (key, read sequence).
using SkipMatchesFn = bool (*)(const SearchKey& node, std::string_view key, uint64_t read_sequence);

// One entry. Laid out as a 64-byte header followed by the tower of next
// pointers and then the key and value bytes, in one arena block, so a search
// step touches the header, the link it follows and the key in two adjacent
// cache lines for the usual short keys and low towers; next() finds the
// tower from the node's own address rather than loading a pointer first.
struct SkipNode {
  const char* value;
  uint64_t value_len;
  uint64_t height;
  std::atomic<SkipNode*>* tower;
  const char* key;
  uint64_t key_len;
  uint64_t sequence;
  uint8_t value_type;

  std::string_view user_key() const { return {key, key_len}; }
  std::string_view value_bytes() const { return {value, value_len}; }
  SearchKey search_key() const { return {user_key(), sequence, value_type}; }
  SkipNode* next(uint64_t level) const {
    return reinterpret_cast<const std::atomic<SkipNode*>*>(this + 1)[level].load(std::memory_order_acquire);
  }
};
static_assert(sizeof(SkipNode) == 64);

class SkipList {
 public:
  // seed 0 is replaced by 1.
  SkipList(SkipCompareFn compare, SkipMatchesFn matches, uint32_t seed);
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // Copies key and value (two blocks) and links a node; charges
  // key + value + 89 bytes and one entry before linking.
  void insert(uint64_t sequence, std::string_view key, std::string_view value, uint8_t value_type);

  // The batch-apply insert: key, the optional 8-byte little-endian prefix and
  // the value in one block followed by the node. Charges nothing; returns the
  // charge of the entry, round8(key + stored value) + 8 * height + 64, for
  // the caller to add with add_charge().
  uint64_t insert_prefixed(uint64_t sequence, std::string_view key, std::optional<uint64_t> prefix,
                           std::string_view value, uint8_t value_type);
  void add_charge(uint64_t bytes, uint64_t entries);

  // First node whose user key is not less than key (user-key bytes only).
  const SkipNode* seek_user_key(std::string_view key) const;
  // First node not ordered before the search key.
  const SkipNode* find_greater_or_equal(const SearchKey& target) const;
  const SkipNode* first() const { return head->next(0); }
  // Empty when the list is empty. last_key() walks level 0 (linear).
  std::string first_key() const;
  std::string last_key() const;

  uint64_t approximate_bytes() const { return bytes.load(std::memory_order_relaxed); }
  uint64_t entry_count() const { return entries.load(std::memory_order_relaxed); }
  uint64_t max_height() const { return list_height.load(std::memory_order_acquire); }
  SkipCompareFn compare_fn() const { return compare; }
  SkipMatchesFn matches_fn() const { return matches; }

  // The height the generator would draw next, advancing its state; exposed
  // for tests of the generator.
  uint64_t random_height();
  void set_random_state(uint32_t state) { random_state.store(state, std::memory_order_relaxed); }
  uint32_t get_random_state() const { return random_state.load(std::memory_order_relaxed); }

 private:
  SkipNode* new_node(char* block, uint64_t height, uint64_t sequence, const char* key, uint64_t key_len,
                     const char* value, uint64_t value_len, uint8_t value_type);
  void link(SkipNode* node);
  bool less(const SkipNode* a, const SkipNode* b) const { return compare(a->search_key(), b->search_key()) < 0; }

  SkipCompareFn compare;
  SkipMatchesFn matches;
  Arena arena;
  SkipNode* head;
  std::atomic<uint64_t> list_height{1};
  std::atomic<SkipNode*> hints[kSkipListMaxHeight + 1];
  std::atomic<uint32_t> random_state;
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> entries{0};
};

}  // namespace quorvane::engine::mem
