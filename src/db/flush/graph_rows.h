// Sorting of a graph column family's memtable rows for the graph flush.
//
// Row keys (the graph engine's layout; the flush only reads it):
//   plain      role byte r (1..10), payload              main index group
//   sub-index  0xFE, u32 sub-index id (big-endian), r, payload
// Empty keys, keys starting with another byte, 0xFE keys shorter than 6
// bytes and role bytes outside 1..10 are ignored.
//
// Where each row goes, by role:
//   1   role bucket 0 of its index group: with a merge operator resolved per
//       key (Put sets the base, Delete clears it, Merge adds an operand
//       without its 8-byte prefix, PutWithTTL is ignored; the newest Put or
//       Delete ends the key); without one the newest version alone
//   3   role bucket 2 of its index group: the newest version alone
//   A bucket holds one row per key; a key whose newest version is a Delete
//   is left out (the graph table would otherwise bring an older row back).
//   6   key-value rows, only 8-byte payloads (a big-endian node id); a Delete
//       adds the node to the deleted ids and becomes a Delete row with an
//       empty value, anything else a Put row with the stored value
//   2, 4, 5, 7..10  key-value rows with their own type and stored value
// For key-value rows the first occurrence of a key wins.
//
// Order: memtables must be given newest first, so the first occurrence of a
// key is its newest version (entries of one memtable come newest first).
// Taking the oldest memtable first would let a stale row win.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/flush/graph_table_writer.h"
#include "engine/format/internal_key.h"
#include "engine/mem/memtable.h"

namespace quorvane::db {
class MergeOperator;
}

namespace quorvane::db::flush {

// The main group is (false, 0); sub-index n is (true, n). Ordered main first,
// then sub-indexes by id.
struct IndexGroup {
  bool is_sub = false;
  uint32_t sub = 0;
  auto operator<=>(const IndexGroup&) const = default;
  std::optional<uint32_t> sub_index() const { return is_sub ? std::optional<uint32_t>(sub) : std::nullopt; }
};

struct ParsedGraphKey {
  IndexGroup group;
  uint8_t role = 0;
  std::string_view payload;
};

// None for a key the flush ignores.
std::optional<ParsedGraphKey> parse_graph_key(std::string_view key);

struct GraphKvRow {
  engine::ValueType type = engine::ValueType::Put;
  std::string value;  // stored value
  bool operator==(const GraphKvRow&) const = default;
};

struct DeletedNode {
  IndexGroup group;
  uint64_t node_id = 0;
  auto operator<=>(const DeletedNode&) const = default;
};

struct GraphRows {
  std::map<IndexGroup, RoleBuckets> buckets;  // only groups that received a row
  std::map<std::string, GraphKvRow> kv_rows;  // full user key -> row
  std::vector<DeletedNode> deleted;           // ascending, no repeats

  bool empty() const { return buckets.empty() && kv_rows.empty() && deleted.empty(); }
};

// Sorts every entry of the memtables (newest first). merge may be null.
// While QUORVANE_DEBUG_ADJ_FLUSH is set (read per row), one line
// "ADJDBG base_len={} ops={} resolved_len={}" per resolved adjacency row goes
// to standard error.
GraphRows collect_graph_rows(std::span<const engine::mem::MemTablePtr> newest_first, const MergeOperator* merge);

}  // namespace quorvane::db::flush
