// MemTableSource: a SourceIterator over one memtable's skiplist, read in
// place (no copy). Keys are presented as internal keys (user key ++ 8-byte
// trailer), values as stored (Merge and PutWithTTL keep their prefix).
//
// Inserts may run while the source is read; entries inserted after the
// reader chose its sequence carry higher sequences, and the reader's
// snapshot filter (MergedDbIterator, point reads) hides them.
//
// Lifetime: holds the memtable. One thread at a time. Never fails.
#pragma once

#include <string>

#include "engine/mem/memtable.h"
#include "engine/sst/iterator/source_iterator.h"

namespace quorvane::db {

class MemTableSource final : public engine::sst::iterator::SourceIterator {
 public:
  explicit MemTableSource(engine::mem::MemTablePtr memtable) : memtable(std::move(memtable)) {}

  bool valid() const override { return node != nullptr; }
  void seek_to_first() override;
  void seek(std::string_view target) override;
  void next() override;
  std::string_view key() const override { return key_buf; }
  std::string_view value() const override { return node->value_bytes(); }

 private:
  void settle();

  engine::mem::MemTablePtr memtable;
  const engine::mem::SkipNode* node = nullptr;
  std::string key_buf;
};

}  // namespace quorvane::db
