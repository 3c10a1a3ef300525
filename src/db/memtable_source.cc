#include "db/memtable_source.h"

namespace quorvane::db {

using engine::ValueType;

void MemTableSource::settle() {
  key_buf.clear();
  if (node == nullptr) return;
  // Scans walk level 0 in key order, which is arena order only by chance:
  // fetch the next node's header and first tower slot while this entry is
  // being used, so the following step does not wait on memory.
  if (const engine::mem::SkipNode* ahead = node->next(0)) {
    __builtin_prefetch(ahead);
    __builtin_prefetch(reinterpret_cast<const char*>(ahead) + sizeof(engine::mem::SkipNode));
  }
  engine::append_internal_key(&key_buf, node->user_key(), node->sequence, static_cast<ValueType>(node->value_type));
}

void MemTableSource::seek_to_first() {
  node = memtable->first();
  settle();
}

void MemTableSource::seek(std::string_view target) {
  engine::mem::SearchKey search{target, engine::kMaxSequenceNumber, 0};
  if (auto parsed = engine::parse_internal_key(target)) {
    search = {parsed->user_key, parsed->sequence, static_cast<uint8_t>(parsed->type)};
  }
  node = memtable->skiplist().find_greater_or_equal(search);
  settle();
}

void MemTableSource::next() {
  if (node == nullptr) return;
  node = node->next(0);
  settle();
}

}  // namespace quorvane::db
