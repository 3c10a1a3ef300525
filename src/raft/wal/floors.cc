#include "raft/wal/floors.h"

#include "raft/wal/files.h"
#include "util/coding.h"
#include "util/crc32c.h"
#include "util/log.h"

namespace quorvane::raft::wal {

using engine::DbError;

std::string encode_floor_record(uint64_t shard, uint64_t index, uint64_t term) {
  std::string out;
  out.reserve(kFloorRecordBytes);
  util::put_fixed64(&out, shard);
  util::put_fixed64(&out, index);
  util::put_fixed64(&out, term);
  util::put_fixed32(&out, util::crc32c::value(out));
  return out;
}

FloorManifest::FloorManifest(std::shared_ptr<util::FileSystem> fs, const std::string& dir)
    : fs(std::move(fs)), dir(dir), file_path(join_path(dir, kFloorsName)), tmp_path(join_path(dir, kFloorsTmpName)) {}

std::unique_ptr<FloorManifest> FloorManifest::load(std::shared_ptr<util::FileSystem> fs, const std::string& dir) {
  std::unique_ptr<FloorManifest> m(new FloorManifest(std::move(fs), dir));
  auto content = util::read_file(*m->fs, m->file_path);
  if (!content) {
    if (!util::is_not_found(content.error())) {
      QV_LOG_WARN(kWalTarget, "[raft-wal] failed to read {}: {} — starting with empty floor manifest", kFloorsName,
                  content.error().message());
    }
    return m;
  }
  const std::string& data = *content;
  uint64_t pos = 0;
  while (data.size() - pos >= kFloorRecordBytes) {
    const char* rec = data.data() + pos;
    if (util::crc32c::value(rec, 24) != util::decode_fixed32(rec + 24)) break;
    uint64_t shard = util::decode_fixed64(rec);
    Floor f{util::decode_fixed64(rec + 8), util::decode_fixed64(rec + 16)};
    auto it = m->floors.find(shard);
    if (it == m->floors.end() || f.index >= it->second.index) m->floors[shard] = f;
    pos += kFloorRecordBytes;
  }
  m->length = pos;
  if (pos < data.size()) {
    QV_LOG_WARN(kWalTarget, "[raft-wal] {} has a torn tail: truncating {} -> {} bytes", kFloorsName, data.size(), pos);
    // The cut is best effort; if it fails, the next append cuts again first.
    if (m->fs->truncate(m->file_path, pos)) {
      if (auto f = m->fs->new_appendable_file(m->file_path); f) (void)(*f)->sync();
    } else {
      m->tail_dirty = true;
    }
  }
  return m;
}

engine::DbResult<void> FloorManifest::prepare_append() {
  if (tail_dirty) {
    append_file.reset();
    if (fs->truncate(file_path, length)) {
      tail_dirty = false;
    } else if (!compact()) {
      return std::unexpected(DbError::io(fmt::format("{} has a damaged tail that could not be removed", kFloorsName)));
    }
  }
  if (!append_file) {
    auto f = fs->new_appendable_file(file_path);
    if (!f) return std::unexpected(DbError::io(f.error()));
    append_file = std::move(*f);
    sync_wal_dir(*fs, dir);
  }
  return {};
}

void FloorManifest::after_failed_write() {
  // The file may now end in part of a record: a later load would stop there
  // and lose every floor appended after it. Cut it back now, or before the
  // next append.
  append_file.reset();
  tail_dirty = !fs->truncate(file_path, length);
}

engine::DbResult<void> FloorManifest::record_floor(uint64_t shard, uint64_t index, uint64_t term) {
  std::lock_guard lock(mu);
  if (auto it = floors.find(shard); it != floors.end() && it->second.index >= index) return {};
  if (auto st = prepare_append(); !st) return st;
  std::string rec = encode_floor_record(shard, index, term);
  auto st = append_file->append(rec);
  if (st) st = append_file->sync();
  if (!st) {
    after_failed_write();
    return std::unexpected(DbError::io(st.error()));
  }
  floors[shard] = Floor{index, term};
  length += kFloorRecordBytes;
  if (length > kFloorsCompactBytes) compact();
  return {};
}

engine::DbResult<uint64_t> FloorManifest::migrate_legacy_floors(const FloorMap& candidates) {
  std::lock_guard lock(mu);
  std::string records;
  uint64_t count = 0;
  for (const auto& [shard, f] : candidates) {
    auto it = floors.find(shard);
    if (it != floors.end() && it->second.index >= f.index) continue;
    records += encode_floor_record(shard, f.index, f.term);
    ++count;
  }
  if (count == 0) return uint64_t{0};
  if (auto st = prepare_append(); !st) return std::unexpected(st.error());
  util::IoStatus st;
  for (uint64_t i = 0; i < count && st; ++i) {
    st = append_file->append(std::string_view(records).substr(i * kFloorRecordBytes, kFloorRecordBytes));
  }
  if (st) st = append_file->sync();
  if (!st) {
    after_failed_write();
    return std::unexpected(DbError::io(st.error()));
  }
  for (const auto& [shard, f] : candidates) {
    auto it = floors.find(shard);
    if (it == floors.end() || f.index >= it->second.index) floors[shard] = f;
  }
  length += kFloorRecordBytes * count;
  if (length > kFloorsCompactBytes) compact();
  return count;
}

bool FloorManifest::compact() {
  std::string buf;
  buf.reserve(floors.size() * kFloorRecordBytes);
  for (const auto& [shard, f] : floors) buf += encode_floor_record(shard, f.index, f.term);
  auto fail = [&](const std::error_code& ec) {
    QV_LOG_WARN(kWalTarget, "[raft-wal] {} compaction failed (keeping append log): {}", kFloorsName, ec.message());
    return false;
  };
  {
    auto tmp = fs->new_writable_file(tmp_path);
    if (!tmp) return fail(tmp.error());
    auto st = (*tmp)->append(buf);
    if (st) st = (*tmp)->sync();
    if (st) st = fs->rename(tmp_path, file_path);
    if (!st) return fail(st.error());
    (void)(*tmp)->close();
  }
  sync_wal_dir(*fs, dir);
  append_file.reset();
  if (auto f = fs->new_appendable_file(file_path); f) append_file = std::move(*f);
  length = buf.size();
  tail_dirty = false;
  QV_LOG_INFO(kWalTarget, "[raft-wal] compacted {} to {} floor record(s)", kFloorsName, floors.size());
  return true;
}

FloorMap FloorManifest::snapshot() const {
  std::lock_guard lock(mu);
  return floors;
}

uint64_t FloorManifest::floor_index(uint64_t shard) const {
  std::lock_guard lock(mu);
  auto it = floors.find(shard);
  return it == floors.end() ? 0 : it->second.index;
}

uint64_t FloorManifest::bytes() const {
  std::lock_guard lock(mu);
  return length;
}

}  // namespace quorvane::raft::wal
