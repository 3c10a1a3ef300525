#include "engine/mem/skiplist.h"

#include <cstring>

#include "engine/mem/memtable.h"
#include "util/coding.h"

namespace quorvane::engine::mem {
namespace {

constexpr uint32_t kPromoteBelow = 0x3FFFFFFF;  // promote while state <= 0x3FFFFFFE

uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

}  // namespace

SkipList::SkipList(SkipCompareFn compare, SkipMatchesFn matches, uint32_t seed)
    : compare(compare), matches(matches), random_state(seed == 0 ? 1 : seed) {
  char* block = arena.allocate(sizeof(SkipNode) + 8 * kSkipListMaxHeight, 8);
  head = new_node(block, kSkipListMaxHeight, 0, nullptr, 0, nullptr, 0, 0);
  for (auto& h : hints) h.store(head, std::memory_order_relaxed);
}

SkipNode* SkipList::new_node(char* block, uint64_t height, uint64_t sequence, const char* key, uint64_t key_len,
                             const char* value, uint64_t value_len, uint8_t value_type) {
  auto* node = reinterpret_cast<SkipNode*>(block);
  node->value = value;
  node->value_len = value_len;
  node->height = height;
  node->tower = reinterpret_cast<std::atomic<SkipNode*>*>(block + sizeof(SkipNode));
  node->key = key;
  node->key_len = key_len;
  node->sequence = sequence;
  node->value_type = value_type;
  for (uint64_t i = 0; i < height; ++i) new (&node->tower[i]) std::atomic<SkipNode*>(nullptr);
  return node;
}

uint64_t SkipList::random_height() {
  uint32_t x = random_state.load(std::memory_order_relaxed);
  if (x == 0) x = 1;
  uint64_t height = 1;
  while (true) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (height >= kSkipListMaxHeight || x >= kPromoteBelow) break;
    ++height;
  }
  random_state.store(x, std::memory_order_relaxed);
  return height;
}

void SkipList::insert(uint64_t sequence, std::string_view key, std::string_view value, uint8_t value_type) {
  const uint64_t height = random_height();
  const uint64_t node_len = sizeof(SkipNode) + 8 * height;
  char* block = arena.allocate(node_len + key.size() + value.size(), 8);
  char* k = block + node_len;
  if (!key.empty()) std::memcpy(k, key.data(), key.size());
  char* v = k + key.size();
  if (!value.empty()) std::memcpy(v, value.data(), value.size());
  SkipNode* node = new_node(block, height, sequence, k, key.size(), v, value.size(), value_type);
  add_charge(key.size() + value.size() + 89, 1);
  link(node);
}

uint64_t SkipList::insert_prefixed(uint64_t sequence, std::string_view key, std::optional<uint64_t> prefix,
                                   std::string_view value, uint8_t value_type) {
  const uint64_t height = random_height();
  const uint64_t stored_len = value.size() + (prefix ? 8 : 0);
  const uint64_t data_len = round8(key.size() + stored_len);
  const uint64_t node_len = sizeof(SkipNode) + 8 * height;
  char* block = arena.allocate(node_len + data_len, 8);
  char* k = block + node_len;
  std::memcpy(k, key.data(), key.size());
  char* v = k + key.size();
  char* w = v;
  if (prefix) {
    util::encode_fixed64(w, *prefix);
    w += 8;
  }
  if (!value.empty()) std::memcpy(w, value.data(), value.size());
  SkipNode* node = new_node(block, height, sequence, k, key.size(), v, stored_len, value_type);
  link(node);
  return data_len + 8 * height + 64;
}

void SkipList::add_charge(uint64_t b, uint64_t n) {
  bytes.fetch_add(b, std::memory_order_relaxed);
  entries.fetch_add(n, std::memory_order_relaxed);
}

void SkipList::link(SkipNode* node) {
  const uint64_t height = node->height;
  if (height == 1) {
    SkipNode* e = hints[1].load(std::memory_order_acquire);
    if (less(e, node)) {
      SkipNode* succ = e->next(0);
      if (succ == nullptr || !less(succ, node)) {
        node->tower[0].store(succ, std::memory_order_relaxed);
        if (e->tower[0].compare_exchange_strong(succ, node)) {
          hints[1].store(node, std::memory_order_release);
          return;
        }
      }
    }
  }

  uint64_t top = list_height.load(std::memory_order_relaxed);
  while (top < height && !list_height.compare_exchange_weak(top, height)) {
  }
  const uint64_t levels = std::max(top, height);

  SkipNode* x = head;
  SkipNode* hint = hints[levels].load(std::memory_order_acquire);
  if (hint != nullptr && hint != head && hint->height >= levels && less(hint, node)) x = hint;

  SkipNode* pred[kSkipListMaxHeight];
  for (uint64_t level = levels; level-- > 0;) {
    while (true) {
      SkipNode* n = x->next(level);
      if (n == nullptr || !less(n, node)) break;
      x = n;
    }
    pred[level] = x;
  }

  for (uint64_t k = 0; k < height; ++k) {
    SkipNode* p = pred[k];
    while (true) {
      SkipNode* n = p->next(k);
      while (n != nullptr && less(n, node)) {
        p = n;
        n = p->next(k);
      }
      node->tower[k].store(n, std::memory_order_relaxed);
      if (p->tower[k].compare_exchange_strong(n, node)) break;
    }
  }
  for (uint64_t k = 1; k <= height; ++k) hints[k].store(node, std::memory_order_release);
}

// Both searches return the level-0 successor they compared, never a fresh
// load of x->next(0): a node linked after x meanwhile may sort before the
// target.
const SkipNode* SkipList::seek_user_key(std::string_view key) const {
  const SkipNode* x = head;
  const SkipNode* n = nullptr;
  for (uint64_t level = max_height(); level-- > 0;) {
    while (true) {
      n = x->next(level);
      if (n == nullptr || n->user_key() >= key) break;
      x = n;
    }
  }
  return n;
}

namespace {

// compare_search_keys(node, target) < 0, without the call through a pointer
// and with the bytes compared in place.
inline bool node_before(const SkipNode* n, const SearchKey& t) {
  const size_t len = std::min<size_t>(n->key_len, t.key.size());
  const int c = len == 0 ? 0 : std::memcmp(n->key, t.key.data(), len);
  if (c != 0) return c < 0;
  if (n->key_len != t.key.size()) return n->key_len < t.key.size();
  if (n->sequence != t.sequence) return n->sequence > t.sequence;
  return n->value_type > t.value_type;
}

}  // namespace

const SkipNode* SkipList::find_greater_or_equal(const SearchKey& target) const {
  const SkipNode* x = head;
  const SkipNode* n = nullptr;
  if (compare == &compare_search_keys) {
    for (uint64_t level = max_height(); level-- > 0;) {
      while (true) {
        n = x->next(level);
        if (n == nullptr) break;
        __builtin_prefetch(n->next(level));
        if (!node_before(n, target)) break;
        x = n;
      }
    }
    return n;
  }
  for (uint64_t level = max_height(); level-- > 0;) {
    while (true) {
      n = x->next(level);
      if (n == nullptr || compare(n->search_key(), target) >= 0) break;
      x = n;
    }
  }
  return n;
}

std::string SkipList::first_key() const {
  const SkipNode* n = first();
  return n ? std::string(n->user_key()) : std::string();
}

std::string SkipList::last_key() const {
  const SkipNode* n = first();
  if (n == nullptr) return {};
  while (const SkipNode* next = n->next(0)) n = next;
  return std::string(n->user_key());
}

}  // namespace quorvane::engine::mem
