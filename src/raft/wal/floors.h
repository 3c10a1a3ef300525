// FloorManifest: the FLOORS file of a Raft WAL directory, which keeps every
// shard's durable floor (the index, and its term, up to which the shard's log
// is truncated) independently of the segments that carried the truncation.
//
// File format: 28-byte records back to back, no header, little-endian:
//
//   offset 0   u64  shard id
//   offset 8   u64  floor index
//   offset 16  u64  floor term
//   offset 24  u32  CRC-32C of bytes 0..23
//
// A shard's floor is its record with the highest index (the later one on a
// tie). Loading stops at the first partial record or bad checksum and cuts
// the file there. The file is rewritten compactly (FLOORS.tmp, flush, rename,
// directory sync) once it grows past 4 MiB.
//
// Floors only rise. A failed append is cut back off the file (or the file is
// rewritten) before the next append, so a load never stops short of floors
// written after the failure.
//
// Thread safety: every operation runs under one mutex, file I/O included.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine/format/db_error.h"
#include "util/fs.h"

namespace quorvane::raft::wal {

struct Floor {
  uint64_t index = 0;
  uint64_t term = 0;
  friend bool operator==(const Floor&, const Floor&) = default;
};

using FloorMap = std::map<uint64_t, Floor>;

inline constexpr uint64_t kFloorRecordBytes = 28;
inline constexpr uint64_t kFloorsCompactBytes = 4194304;

// The 28 bytes of one record.
std::string encode_floor_record(uint64_t shard, uint64_t index, uint64_t term);

class FloorManifest {
 public:
  // Never fails: a missing file is an empty manifest; an unreadable one is
  // logged and treated as empty.
  static std::unique_ptr<FloorManifest> load(std::shared_ptr<util::FileSystem> fs, const std::string& dir);

  // Appends (shard, index, term) and flushes it to disk, unless the shard's
  // floor is already index or higher. Errors: DbError::Io, floors unchanged.
  [[nodiscard]] engine::DbResult<void> record_floor(uint64_t shard, uint64_t index, uint64_t term);

  // Writes the candidates that raise a floor; returns how many records were
  // written. Errors: DbError::Io, floors unchanged.
  [[nodiscard]] engine::DbResult<uint64_t> migrate_legacy_floors(const FloorMap& candidates);

  FloorMap snapshot() const;
  uint64_t floor_index(uint64_t shard) const;
  // FLOORS's length as this manifest knows it.
  uint64_t bytes() const;

  const std::string& path() const { return file_path; }

 private:
  FloorManifest(std::shared_ptr<util::FileSystem> fs, const std::string& dir);
  // Under mu: makes sure the file ends at `length` and append_file is open.
  [[nodiscard]] engine::DbResult<void> prepare_append();
  // Under mu: after a failed write, the file may end in a partial record.
  void after_failed_write();
  // Under mu: rewrites the file with one record per shard. False on failure.
  bool compact();

  std::shared_ptr<util::FileSystem> fs;
  std::string dir;
  std::string file_path;
  std::string tmp_path;

  mutable std::mutex mu;
  FloorMap floors;
  std::unique_ptr<util::WritableFile> append_file;
  uint64_t length = 0;
  // A write failed part-way: bytes past `length` must go before the next append.
  bool tail_dirty = false;
};

}  // namespace quorvane::raft::wal
