// The newest version of every key under a prefix of a graph family, over its
// memtables and key-value table files, as the graph engine reads its rows.
//
// Unlike the database's merged reads, a graph read does not fold merge
// operands: an adjacency row merged in a memtable is only resolved by the
// graph flush, so until then the key reads as deleted (the graph engine
// overlays such keys as tombstones). Values are the stored values exactly as
// written (a Merge or PutWithTTL value keeps its 8-byte prefix); expiry is
// not judged.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "engine/format/db_error.h"
#include "engine/mem/memtable_set.h"
#include "engine/version/version.h"

namespace quorvane::db {

struct GraphPrefixRow {
  bool deleted = false;
  std::string value;  // the stored value when not deleted
};

// Memtables newest first (active, then frozen and flushing from the newest),
// entries above visible_sequence ignored; the first entry met for a key
// decides it: Delete or Merge deleted, Put or PutWithTTL its value. Then the
// table files in ascending file-number order for keys no memtable decided: a
// file's newest entry of a key decides it (Delete deleted, else its value)
// and a later file replaces an earlier one's decision. A table key that does
// not parse ends that file's scan. Errors: a table that cannot be opened or
// a block that cannot be read fails the whole collection.
[[nodiscard]] engine::DbResult<std::map<std::string, GraphPrefixRow>> collect_graph_prefix(
    const engine::mem::CfMemTables* memtables, uint64_t visible_sequence, const engine::version::Version* version,
    std::string_view prefix);

}  // namespace quorvane::db
