// MemTable: the recent writes of one column family, held in a skiplist in
// internal-key order until the memtable is frozen and flushed.
//
// Order of entries: user key bytewise (unsigned, shorter first on a common
// prefix), then higher sequence first, then higher value type first, so the
// newest entry of a key comes first.
//
// Values returned by get_raw() and seek() are stored values: Merge and
// PutWithTTL entries still carry their 8-byte prefix; readers judge expiry.
//
// Sharing: memtables are held by std::shared_ptr (the memtable set, readers,
// iterators, flush jobs). Node pointers and views returned by a memtable stay
// valid while the caller holds it.
//
// Thread safety: inserts may run concurrently with each other and with reads.
// log_number and mark are atomics; the position index has its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/format/column_family.h"
#include "engine/format/internal_key.h"
#include "engine/mem/skiplist.h"

namespace quorvane::engine::mem {

// The node comparator of every memtable list.
int compare_search_keys(const SearchKey& a, const SearchKey& b);
// Same user key, sequence <= read sequence, not a Delete.
bool search_key_matches(const SearchKey& node, std::string_view key, uint64_t read_sequence);

struct VersionRef {
  SearchKey search_key;
  std::string_view value;  // stored value, in the memtable's arena
};

// The 18 operations through which iterators and flush jobs reach a memtable.
class MemTableOps {
 public:
  virtual ~MemTableOps() = default;
  virtual ColumnFamilyId cf_id() const = 0;
  virtual void insert(uint64_t sequence, std::string_view key, std::string_view value, uint8_t value_type) = 0;
  virtual const SkipNode* seek_user_key(std::string_view key) const = 0;
  virtual std::optional<std::string> get_raw(uint64_t read_sequence, std::string_view key) const = 0;
  virtual std::vector<VersionRef> seek(uint64_t read_sequence, std::string_view key) const = 0;
  virtual uint64_t approximate_bytes() const = 0;
  virtual uint64_t entry_count() const = 0;
  virtual void set_mark() = 0;
  virtual bool is_marked() const = 0;
  virtual const SkipNode* first() const = 0;
  virtual std::string first_key() const = 0;
  virtual std::string last_key() const = 0;
  virtual uint64_t log_number() const = 0;
  virtual void set_log_number(uint64_t n) = 0;
  virtual void note_position(uint64_t origin, uint64_t position) = 0;
  virtual std::pair<bool, uint64_t> lowest_position(uint64_t origin) const = 0;
  virtual bool has_entries() const = 0;
  virtual std::vector<std::pair<uint64_t, uint64_t>> highest_positions() const = 0;
};

class MemTable final : public MemTableOps {
 public:
  MemTable(ColumnFamilyId cf_id, uint64_t creation_sequence);

  ColumnFamilyId cf_id() const override { return cf; }
  void insert(uint64_t sequence, std::string_view key, std::string_view value, uint8_t value_type) override {
    list.insert(sequence, key, value, value_type);
  }
  const SkipNode* seek_user_key(std::string_view key) const override { return list.seek_user_key(key); }
  // The stored value of the newest entry of key with sequence <= read
  // sequence; none for a Delete, no entry, or a read sequence below the
  // creation sequence.
  std::optional<std::string> get_raw(uint64_t read_sequence, std::string_view key) const override;
  // Every version of key with sequence <= read sequence, newest first,
  // Deletes included.
  std::vector<VersionRef> seek(uint64_t read_sequence, std::string_view key) const override;
  uint64_t approximate_bytes() const override { return list.approximate_bytes(); }
  uint64_t entry_count() const override { return list.entry_count(); }
  void set_mark() override { mark.store(true, std::memory_order_relaxed); }
  bool is_marked() const override { return mark.load(std::memory_order_relaxed); }
  const SkipNode* first() const override { return list.first(); }
  std::string first_key() const override { return list.first_key(); }
  std::string last_key() const override { return list.last_key(); }
  uint64_t log_number() const override { return log.load(std::memory_order_relaxed); }
  void set_log_number(uint64_t n) override { log.store(n, std::memory_order_relaxed); }
  // Widens the (lowest, highest) range recorded for origin.
  void note_position(uint64_t origin, uint64_t position) override;
  std::pair<bool, uint64_t> lowest_position(uint64_t origin) const override;
  bool has_entries() const override;
  std::vector<std::pair<uint64_t, uint64_t>> highest_positions() const override;

  uint64_t creation_sequence() const { return created_at; }
  SkipList& skiplist() { return list; }
  const SkipList& skiplist() const { return list; }

 private:
  SkipList list;
  const uint64_t created_at;
  std::atomic<uint64_t> log{0};
  mutable std::mutex index_lock;
  std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> index_ranges;
  const ColumnFamilyId cf;
  std::atomic<bool> mark{false};
};

using MemTablePtr = std::shared_ptr<MemTable>;

// Times MemTable::seek landed before its search key (process-wide).
uint64_t memtable_seek_landed_before_count();

}  // namespace quorvane::engine::mem
