// Reads of a column family's table files shared by the database's point
// reads, iterators and scans.
//
// Errors: a table of the live version that cannot be opened fails the read
// (skipping it would bring back deleted keys or stale values); block read
// errors met while iterating are returned, never dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/point_read.h"
#include "engine/sst/iterator/source_iterator.h"
#include "engine/version/version.h"

namespace quorvane::db {

// One key-value table file of a version.
struct TableFileEntry {
  std::string path;
  uint64_t file_number = 0;
  engine::sst::FileMetaDataPtr meta;
};

// Every key-value table file of the version (graph tables left out), in
// ascending file-number order; empty for a null version.
std::vector<TableFileEntry> version_table_files(const engine::version::Version* version);

// Io("scan aborted: SST file {} in the live version failed to open ({});
// skipping it would resurrect deleted keys or return stale values").
DbError table_open_aborted(uint64_t file_number, const DbError& cause);

// Appends a table iterator for each key-value table of the version for which
// keep(file) holds: levels 0 to 6, each level in the version's order (the
// merge tie-break order). The first open failure is returned as
// table_open_aborted; children already added stay in *out.
using FileFilter = std::function<bool(const engine::sst::FileMetaData&)>;
[[nodiscard]] DbResult<void> add_table_sources(const engine::version::Version& version, const FileFilter& keep,
                                               std::vector<engine::sst::iterator::SourceIteratorPtr>* out);

// The table-file stage of a folded point read: the versions of key at or
// below snapshot, newest first over every level, pushed into acc until it
// settles. Files whose range cannot hold the key are not opened. Open and
// block-read errors are returned.
[[nodiscard]] DbResult<void> collect_table_versions(const engine::version::Version& version, std::string_view key,
                                                    uint64_t snapshot, PointReadAccumulator& acc, uint64_t now_ms);

// The highest sequence of any entry of key in the version's key-value tables,
// whatever its type; none when no table holds it. A key that does not parse
// is Corruption.
[[nodiscard]] DbResult<std::optional<uint64_t>> table_latest_seq(const engine::version::Version& version,
                                                                  std::string_view key);

}  // namespace quorvane::db
