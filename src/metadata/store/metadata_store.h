// MetadataStore: the metadata registry persisted as self-checking snapshot
// files ("MQSN") in one directory, so that the metadata plane restarts from
// its newest readable snapshot instead of an empty registry.
//
// File "snapshot_" + index as 20 decimal digits + ".bin", little-endian:
//
//   0   u32 magic 0x4E53514D ("MQSN")
//   4   u32 version (1 or 2; written as 2)
//   8   u64 index   Raft index of the last operation in the registry
//   16  u64 term    its term
//   24  u64 payload_len
//   32  payload     version 2: MessagePack registry; version 1: the older
//                   fixed-width form (read only)
//   32+payload_len  u32 CRC-32 (zlib) of every byte before it
//
// Saving writes "snapshot_<index>.tmp", syncs it, renames it onto the final
// name and syncs the directory, so a crash leaves either the old set of
// files or the new one (plus at most an ignored temporary file); then it
// keeps only the two newest snapshots. Loading tries the newest file first
// and falls back to older ones when a file cannot be read, fails its checks
// or cannot be decoded; it never deletes or renames a bad file.
//
// Errors are texts (the exact messages logged and shown at start-up).
//
// Thread safety: the store keeps no state besides its directory path and
// takes no lock; concurrent saves of different indexes are safe, callers
// keep the registry they hand to save_snapshot unchanged for the call. All
// file operations block the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "metadata/state/metadata_state.h"
#include "util/fs.h"

namespace quorvane::metadata::store {

inline constexpr uint32_t kSnapshotMagic = 0x4E53514D;
inline constexpr uint32_t kSnapshotVersion = 2;
inline constexpr size_t kSnapshotHeaderBytes = 32;
// Header plus the trailing checksum.
inline constexpr size_t kSnapshotFrameBytes = 36;

template <class T>
using StoreResult = std::expected<T, std::string>;

// A decoded file; `payload` views the bytes that were decoded.
struct DecodedSnapshot {
  uint64_t index = 0;
  uint64_t term = 0;
  uint32_t version = 0;
  std::span<const uint8_t> payload;
};

struct SnapshotListing {
  uint64_t index = 0;
  std::string path;
  bool operator==(const SnapshotListing&) const = default;
};

struct LoadedSnapshot {
  uint64_t index = 0;
  uint64_t term = 0;
  state::MetadataState state;
};

struct RawSnapshot {
  uint64_t index = 0;
  uint64_t term = 0;
  std::vector<uint8_t> payload;
};

// "snapshot_" + 20-digit index + ".bin".
std::string snapshot_file_name(uint64_t index);

// The version-2 payload of a registry (MessagePack, records as maps keyed by
// field name). Writing into memory cannot fail. Also the data of the
// metadata group's Raft snapshots.
std::vector<uint8_t> serialize_state(const state::MetadataState& s);

// A whole snapshot file: header, payload, checksum.
std::vector<uint8_t> encode_snapshot_file(uint64_t index, uint64_t term, uint32_t version,
                                          std::span<const uint8_t> payload);

// The snapshot store as the metadata state machine reaches it.
class MetadataSnapshotStore {
 public:
  virtual ~MetadataSnapshotStore() = default;
  [[nodiscard]] virtual StoreResult<void> save_snapshot(uint64_t index, uint64_t term,
                                                        const state::MetadataState& s) = 0;
  // None when there is no snapshot file; an error when every file failed.
  [[nodiscard]] virtual StoreResult<std::optional<LoadedSnapshot>> load_snapshot() = 0;
  // The newest file's payload, undecoded; no fallback.
  [[nodiscard]] virtual StoreResult<std::optional<RawSnapshot>> read_latest_snapshot() = 0;
  // Deletes every snapshot below `index`; stops at the first deletion error.
  [[nodiscard]] virtual StoreResult<void> purge_snapshots_before(uint64_t index) = 0;
};

class MetadataStore final : public MetadataSnapshotStore {
 public:
  // Uses (and creates, with missing parents) the subdirectory "metadata" of
  // base_dir.
  [[nodiscard]] static StoreResult<std::shared_ptr<MetadataStore>> open(
      const std::string& base_dir, std::shared_ptr<util::FileSystem> fs = nullptr);

  StoreResult<void> save_snapshot(uint64_t index, uint64_t term, const state::MetadataState& s) override;
  StoreResult<std::optional<LoadedSnapshot>> load_snapshot() override;
  StoreResult<std::optional<RawSnapshot>> read_latest_snapshot() override;
  StoreResult<void> purge_snapshots_before(uint64_t index) override;

  // Checks a file's frame; the first failing check wins: too small, magic,
  // version, size, checksum. Pure.
  [[nodiscard]] static StoreResult<DecodedSnapshot> decode_snapshot(std::span<const uint8_t> bytes);

  // Every directory entry named "snapshot_<u64>.bin" ("+" and missing leading
  // zeros allowed), sorted by index (stable). Never fails: an unreadable
  // directory lists empty.
  std::vector<SnapshotListing> list_snapshots() const;

  const std::string& dir() const { return directory; }

  MetadataStore(std::string directory, std::shared_ptr<util::FileSystem> fs);

 private:
  std::string directory;
  std::shared_ptr<util::FileSystem> fs;
};

}  // namespace quorvane::metadata::store
