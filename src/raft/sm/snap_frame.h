// SnapFrame: one frame of a shard snapshot stream, its MessagePack form, and
// the spool file that holds a received stream (one record per frame: a
// 4-byte little-endian length, then the encoded frame; no header, no
// trailer). The byte layout is written out in docs/formats/shard_snapshot.md.
//
// Encoding: a variant with fields is a one-pair map {name: {field: value..}};
// CfEnd is the bare string "CfEnd". Header keys are arrays of integers; the
// keys and values of Entries are bin values (arrays of integers while
// QUORVANE_SNAPFRAME_LEGACY_ENCODING is on, read once per process).
//
// Decoding accepts both encodings, a body as a map or as a positional array,
// an identifier as name (str or bin) or index, and ignores trailing bytes.
//
// Pure apart from SpoolReader's file; safe on any thread for distinct objects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::raft::sm {

struct SnapHeader {
  uint32_t version = 0;
  uint64_t shard_id = 0;
  std::string start_key;
  std::string end_key;
  bool operator==(const SnapHeader&) const = default;
};
struct SnapCfBegin {
  std::string name;
  bool operator==(const SnapCfBegin&) const = default;
};
struct SnapEntries {
  std::vector<std::pair<std::string, std::string>> entries;
  bool operator==(const SnapEntries&) const = default;
};
struct SnapCfEnd {
  bool operator==(const SnapCfEnd&) const = default;
};
struct SnapEnd {
  uint64_t total_entries = 0;
  bool operator==(const SnapEnd&) const = default;
};

// Variant index = position: Header 0, CfBegin 1, Entries 2, CfEnd 3, End 4.
using SnapFrame = std::variant<SnapHeader, SnapCfBegin, SnapEntries, SnapCfEnd, SnapEnd>;

inline constexpr uint32_t kSnapshotStreamVersion = 2;
// Largest spool record the reader accepts (64 MiB).
inline constexpr uint64_t kSpoolFrameLimit = 67'108'864;

// The frame's encoding in a fresh buffer. legacy: keys and values of
// Entries as integer arrays; unset means the process-wide switch.
std::string encode_snap_frame(const SnapFrame& frame, std::optional<bool> legacy = std::nullopt);
// One frame from the bytes of one record; the error is the reader's text.
std::expected<SnapFrame, std::string> decode_snap_frame(std::string_view bytes);

// The spool record of one encoded frame.
std::string spool_record(std::string_view frame);

// Reads a spool file record by record through an 8 KiB buffer.
class SpoolReader {
 public:
  struct Error {
    enum class Kind { Read, TooLong, Truncated } kind;
    std::string message;  // Read: the I/O error; TooLong: the length; Truncated: detail
    uint64_t length = 0;
  };
  // None when the file cannot be opened (errno's text in *error).
  static std::optional<SpoolReader> open(const std::string& path, std::string* error);
  SpoolReader(SpoolReader&& other) noexcept;
  SpoolReader& operator=(SpoolReader&&) = delete;
  ~SpoolReader();

  // The next record's frame bytes; none at the end of the file on a record
  // boundary (one to three stray bytes included).
  std::expected<std::optional<std::string>, Error> next();

 private:
  explicit SpoolReader(std::FILE* f) : file(f) {}
  std::FILE* file = nullptr;
};

}  // namespace quorvane::raft::sm
